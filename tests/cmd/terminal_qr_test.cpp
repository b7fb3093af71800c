// QR codes for the terminal: the encoder's module matrix and the half-block drawing.
#include "cmd/terminal_qr.h"

#include <gtest/gtest.h>

namespace talmo::cmd {
namespace {

QRMatrix FromRows(const std::vector<std::string>& rows) {
  QRMatrix m;
  m.width = static_cast<int>(rows.size());
  for (const auto& r : rows) {
    for (char c : r) m.dark.push_back(c == '#');
  }
  return m;
}

std::vector<std::string> Rows(const QRMatrix& m) {
  std::vector<std::string> out;
  for (int y = 0; y < m.width; ++y) {
    std::string row;
    for (int x = 0; x < m.width; ++x) row += m.Dark(x, y) ? '#' : '.';
    out.push_back(row);
  }
  return out;
}

TEST(TerminalQR, HalfBlocksDrawTwoRowsPerLineWithAQuietZone) {
  // 3 modules and a quiet zone of 2 on each side: 7 rows, so 4 lines; the last line's lower half
  // lies below the code and stays blank.
  const std::string text = RenderHalfBlocks(FromRows({"#.#", "..#", "##."}));
  EXPECT_EQ(text,
            "███████\n"
            "██▄█ ██\n"
            "██▄▄███\n"
            "▀▀▀▀▀▀▀\n");
}

TEST(TerminalQR, EncodesAtLevelLInTheSmallestVersion) {
  auto m = EncodeQR("hello");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(Rows(*m), (std::vector<std::string>{
                          "#######..#.##.#######", "#.....#.##.#..#.....#", "#.###.#.##..#.#.###.#",
                          "#.###.#..#.#..#.###.#", "#.###.#.#...#.#.###.#", "#.....#.#..##.#.....#",
                          "#######.#.#.#.#######", "........#####........", "##.#..##.##...###.##.",
                          ".#####.###....#....##", "..##.####.#.##...##.#", "...#.#..#..#.....#.##",
                          "....#.##.##.#.#.#....", "........####...##.#.#", "#######.###..#.#.###.",
                          "#.....#..#####.##....", "#.###.#..#.#..###...#", "#.###.#.#.##...#.####",
                          "#.###.#..##.#...#.#.#", "#.....#.###..##......", "#######.#.###..#.#.#.",
                      }));
  // 2953 bytes is the most any version holds at level L (level M holds at most 2331).
  auto largest = EncodeQR(std::string(2953, '{'));
  ASSERT_TRUE(largest.has_value()) << largest.error().Text();
  EXPECT_EQ(largest->width, 177);  // version 40
  EXPECT_EQ(EncodeQR(std::string(2954, '{')).error().Text(), "encode QR code: text too long for a QR code");
  EXPECT_EQ(EncodeQR(std::string("a\0b", 3)).error().Text(), "encode QR code: text holds a NUL byte");
}

}  // namespace
}  // namespace talmo::cmd
