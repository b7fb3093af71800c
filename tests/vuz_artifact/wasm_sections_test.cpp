#include "vuz_artifact/wasm_sections.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "support/tree_paths.h"

namespace talmo::vuz_artifact {
namespace {

std::string Hex(std::string_view s) { return base::encoding::HexEncode(s); }
std::string Bytes(std::string_view hex) { return *base::encoding::HexDecode(hex); }

const std::string kHeader = Bytes("0061736d01000000");
// A type section whose size is written in five bytes (not the shortest form), a custom section
// "keep", then two custom sections "x".
const std::string kTypes = Bytes("01818080800000");
const std::string kKeep = Bytes("0005046b656570");
const std::string kX1 = Bytes("000401786f6c");
const std::string kX2 = Bytes("00020178");
const std::string kModule = kHeader + kTypes + kKeep + kX1 + kX2;

TEST(WasmSectionsTest, PackGolden) {
  auto out = PackCustomSections(kModule, {{"x", "new"}, {"y", ""}});
  ASSERT_TRUE(out) << out.error().Text();
  // Header, the type section copied with its long size field, "keep", then x and y appended.
  EXPECT_EQ(Hex(*out), "0061736d01000000" "01818080800000" "0005046b656570" "000501786e6577" "00020179");
  // Packing the same sections again gives the same bytes.
  auto again = PackCustomSections(*out, {{"x", "new"}, {"y", ""}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *out);
  // A header alone takes the new sections right behind it.
  EXPECT_EQ(Hex(*PackCustomSections(kHeader, {{"ab", "c"}})), "0061736d01000000" "0004026162" "63");
}

TEST(WasmSectionsTest, LongSection) {
  // Sizes of two LEB128 bytes: a 200-byte content under a 3-byte name.
  const std::string data(200, 'd');
  auto out = PackCustomSections(kHeader, {{"abc", data}});
  ASSERT_TRUE(out);
  EXPECT_EQ(Hex(out->substr(8, 7)), "00cc0103616263");
  EXPECT_EQ(*ReadCustomSection(*out, "abc"), data);
}

TEST(WasmSectionsTest, ReadAndRemove) {
  EXPECT_EQ(*ReadCustomSection(kModule, "x"), "ol");  // the first of two
  EXPECT_EQ(*ReadCustomSection(kModule, "keep"), "");
  EXPECT_EQ(Hex(*RemoveCustomSections(kModule, {"x", "absent"})), Hex(kHeader + kTypes + kKeep));
  EXPECT_EQ(*RemoveCustomSections(kModule, {}), kModule);
  EXPECT_EQ(*RemoveCustomSections(kHeader, {"x"}), kHeader);
  // Names compare as raw bytes.
  auto upper = ReadCustomSection(kModule, "X");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Text(), "vuz artifact: custom section \"X\" not found");
  EXPECT_EQ(Hex(*RemoveCustomSections(kModule, {"KEEP"})), Hex(kModule));
  // Sections after the wanted one are not looked at.
  EXPECT_EQ(*ReadCustomSection(kHeader + kKeep + Bytes("0105"), "keep"), "");
}

TEST(WasmSectionsTest, Failures) {
  const std::string version2 = Bytes("0061736d02000000");
  struct Case {
    std::string name;
    std::string module;
    std::vector<CustomSection> pack;
    std::string pack_err, plain_err;
  } cases[] = {
      {"short", kHeader.substr(0, 7), {}, "vuz artifact: invalid WebAssembly header",
       "vuz artifact: invalid WebAssembly header"},
      {"version 2", version2, {}, "vuz artifact: invalid WebAssembly header",
       "vuz artifact: invalid WebAssembly header"},
      {"size cut off", kHeader + kKeep + Bytes("0180"), {},
       "vuz artifact: section at byte 15: truncated ULEB128 value", "truncated ULEB128 value"},
      {"id byte last", kHeader + Bytes("01"), {}, "vuz artifact: section at byte 8: truncated ULEB128 value",
       "truncated ULEB128 value"},
      {"size overflow", kHeader + Bytes("01ffffffff10"), {},
       "vuz artifact: section at byte 8: ULEB128 value overflows uint32", "ULEB128 value overflows uint32"},
      {"payload past end", kHeader + kKeep + Bytes("0105"), {},
       "vuz artifact: section at byte 15 exceeds module size", "vuz artifact: section exceeds module size"},
      {"name past payload", kHeader + Bytes("0002056162"), {},
       "vuz artifact: custom section at byte 8: invalid custom section name", "invalid custom section name"},
      {"name length cut off", kHeader + Bytes("000180"), {},
       "vuz artifact: custom section at byte 8: truncated ULEB128 value", "truncated ULEB128 value"},
  };
  for (const auto& c : cases) {
    auto p = PackCustomSections(c.module, c.pack);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Text(), c.pack_err) << c.name;
    auto r = ReadCustomSection(c.module, "absent");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.plain_err) << c.name;
    auto m = RemoveCustomSections(c.module, {});
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Text(), c.plain_err) << c.name;
  }
  // The new names are judged before the module past its header is read.
  const std::string broken = kHeader + Bytes("0105");
  EXPECT_EQ(PackCustomSections(broken, {{"", "a"}}).error().Text(),
            "vuz artifact: custom section name is required");
  EXPECT_EQ(PackCustomSections(broken, {{"a", ""}, {"b", ""}, {"a", "x"}}).error().Text(),
            "vuz artifact: duplicate custom section \"a\"");
  EXPECT_EQ(PackCustomSections(version2, {{"", "a"}}).error().Text(), "vuz artifact: invalid WebAssembly header");
  EXPECT_EQ(ReadCustomSection(kHeader, "a").error().Text(), "vuz artifact: custom section \"a\" not found");
}

TEST(WasmSectionsTest, LEB128) {
  struct Case {
    uint32_t v;
    std::string hex;
  } cases[] = {{0, "00"}, {127, "7f"}, {128, "8001"}, {16383, "ff7f"}, {16384, "808001"},
               {0xFFFFFFFF, "ffffffff0f"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(encodeULEB(c.v)), c.hex) << c.v;
    auto d = decodeULEB(Bytes(c.hex) + "rest");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, c.v);
    EXPECT_EQ(d->size, c.hex.size() / 2);
  }
  auto padded = decodeULEB(Bytes("8180808000"));  // 1 in five bytes
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->value, 1u);
  EXPECT_EQ(padded->size, 5u);
  EXPECT_EQ(decodeULEB("").error().Text(), "truncated ULEB128 value");
  EXPECT_EQ(decodeULEB(Bytes("80808080")).error().Text(), "truncated ULEB128 value");
  EXPECT_EQ(decodeULEB(Bytes("8080808080")).error().Text(), "ULEB128 value overflows uint32");
}

TEST(WasmSectionsTest, InterfaceOfARealModule) {
  // Built from interface.wat beside it: two imported functions and a table, memory 2..16 pages,
  // exports add (function 2), memory and run (function 3).
  auto bytes = base::fs::ReadFile(testsupport::SourceDir() / "tests/cmd/testdata/wasm/interface.wasm");
  ASSERT_TRUE(bytes);
  auto m = ReadModuleInterface(*bytes);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->Imports.size(), 3u);
  EXPECT_EQ(m->Imports[0].Module + "." + m->Imports[0].Name, "env.log");
  EXPECT_EQ(m->Imports[1].Module + "." + m->Imports[1].Name, "wasi_snapshot_preview1.fd_write");
  EXPECT_EQ(m->Imports[2].Name, "table");
  EXPECT_EQ(m->Imports[2].Kind, ExternalKind::kTable);
  ASSERT_EQ(m->Exports.size(), 3u);
  EXPECT_EQ(m->Exports[0].Name, "add");
  EXPECT_EQ(m->Exports[0].Index, 2u);
  EXPECT_EQ(m->Exports[1].Kind, ExternalKind::kMemory);
  EXPECT_EQ(m->Exports[2].Name, "run");
  EXPECT_EQ(m->Exports[2].Kind, ExternalKind::kFunction);
  ASSERT_EQ(m->Memories.size(), 1u);
  EXPECT_EQ(m->Memories[0].Min, 2u);
  EXPECT_EQ(m->Memories[0].Max, 16u);
  EXPECT_FALSE(m->Memories[0].Imported);
}

TEST(WasmSectionsTest, InterfaceSections) {
  // An imported shared memory (1..2 pages) and a global, a memory section of one 3-page memory,
  // an export of a tag; a custom section in between is skipped.
  const std::string imports = Bytes("0216" "02" "03656e76036d656d" "02" "030102" "03656e760167" "03" "7f00");
  const std::string memory = Bytes("0503" "01" "0003");
  const std::string exports = Bytes("0705" "01" "0174" "04" "00");
  auto m = ReadModuleInterface(kHeader + imports + kKeep + memory + exports);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->Memories.size(), 2u);
  EXPECT_TRUE(m->Memories[0].Imported);
  EXPECT_TRUE(m->Memories[0].Shared);
  EXPECT_EQ(m->Memories[0].Max, 2u);
  EXPECT_EQ(m->Memories[1].Min, 3u);
  EXPECT_FALSE(m->Memories[1].Max.has_value());
  EXPECT_EQ(m->Imports[1].Kind, ExternalKind::kGlobal);
  EXPECT_EQ(m->Exports[0].Kind, ExternalKind::kTag);
  // A module without those sections has none of them.
  auto empty = ReadModuleInterface(kModule);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Imports.empty() && empty->Exports.empty() && empty->Memories.empty());
}

TEST(WasmSectionsTest, InterfaceFailures) {
  struct Case {
    std::string module;
    std::string error;
  } cases[] = {
      {"not a module", "invalid WebAssembly header"},
      {kHeader + Bytes("0705" "01" "0174" "09" "00"), "export section at byte 8: unknown external kind 0x09"},
      {kHeader + Bytes("0704" "01" "0574" "00"), "export section at byte 8: name exceeds section size"},
      {kHeader + Bytes("0706" "01" "0174" "00" "00" "00"),
       "export section at byte 8: entries end before the section does"},
      // The count promises a second entry the payload does not hold.
      {kHeader + Bytes("0705" "02" "0174" "00" "00"), "export section at byte 8: truncated ULEB128 value"},
      {kHeader + Bytes("0503" "01" "0401"), "memory section at byte 8: 64-bit memory limits are not supported"},
      {kHeader + Bytes("0503" "01" "0901"), "memory section at byte 8: invalid limits flags 0x09"},
      {kHeader + Bytes("0202" "01" "00"), "import section at byte 8: truncated ULEB128 value"},
      {kHeader + Bytes("0206" "01" "0161" "0162" "00"), "import section at byte 8: truncated ULEB128 value"},
      {kHeader + Bytes("0509" "01"), "section at byte 8 exceeds module size"},
      {kHeader + Bytes("05ffffffff7f"), "section at byte 8: ULEB128 value overflows uint32"},
  };
  for (const auto& c : cases) {
    auto m = ReadModuleInterface(c.module);
    ASSERT_FALSE(m) << Hex(c.module);
    EXPECT_EQ(m.error().Text(), c.error) << Hex(c.module);
  }
}

}  // namespace
}  // namespace talmo::vuz_artifact
