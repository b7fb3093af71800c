/*
 * Sets terminal variables and checks what Detect reports: whether bitmap graphics are supported,
 * and the cell size in pixels. The three tests cover the terminal names, the switch that disables
 * graphics, and the cell size override. Detect reads the process environment, so each case first
 * clears the variables involved and then sets its own.
 */
#include "bitmapgfx/capability.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace talmo::bitmapgfx {
namespace {

using testsupport::ScopedEnv;
using Env = std::optional<std::string>;

// Every variable Detect reads, unset, so the machine's own terminal does not leak in.
void clearTerminalEnv(ScopedEnv& env) {
  // The list has to keep up with Detect: a variable missing here could be set on the developer's
  // machine and turn an expected false into true.
  for (const char* name : {"TALMO_DISABLE_BITMAP_GFX", "TALMO_BITMAP_CELL_PX", "KITTY_WINDOW_ID", "TERM",
                           "TERM_PROGRAM", "WEZTERM_EXECUTABLE", "KONSOLE_VERSION", "CONTOUR_VERSION"})
    env.Unset(name);
}

TEST(Detect, Support) {
  // Names match ignoring case but without trimming, so " ghostty" fails. A variable that is set
  // but empty, as in the second KITTY_WINDOW_ID row, counts as absent.
  struct Case {
    std::string name;
    Env value;
    bool want;
  } cases[] = {
      {"TERM", {}, false},
      {"TERM", "xterm-kitty", true},
      {"TERM", "XTERM-KITTY", true},
      {"TERM", "xterm-256color", false},
      {"TERM_PROGRAM", "iTerm.app", true},
      {"TERM_PROGRAM", "ITERM.APP", true},
      {"TERM_PROGRAM", "WezTerm", true},
      {"TERM_PROGRAM", "wezterm-nightly", false},
      {"TERM_PROGRAM", " ghostty", false},
      {"TERM_PROGRAM", "rio", true},
      {"TERM_PROGRAM", "vscode", true},
      {"TERM_PROGRAM", "Apple_Terminal", false},
      {"KITTY_WINDOW_ID", "3", true},
      {"KITTY_WINDOW_ID", "", false},
      {"WEZTERM_EXECUTABLE", "/usr/bin/wezterm-gui", true},
      {"KONSOLE_VERSION", "230805", true},
      {"CONTOUR_VERSION", "0.4", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    clearTerminalEnv(env);
    env.Set(c.name, c.value);
    // Unsupported terminals still get the cell size: only disabling zeroes it.
    EXPECT_EQ(Detect(), (Capability{c.want, 7, 13})) << c.name << "=" << c.value.value_or("(unset)");
  }
}

TEST(Detect, DisabledWinsOverEveryTerminal) {
  // The switch is trimmed and compared as a whole word, so " Yes " disables and "yes please" does
  // not.
  struct Case {
    Env disable;
    Capability want;
  } cases[] = {
      {" Yes ", {false, 0, 0}}, {"1", {false, 0, 0}}, {"TRUE", {false, 0, 0}}, {"t", {false, 0, 0}},
      {"on", {false, 0, 0}},    {"y", {false, 0, 0}}, {"enable", {true, 8, 16}}, {"0", {true, 8, 16}},
      {"", {true, 8, 16}},      {"yes please", {true, 8, 16}},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    clearTerminalEnv(env);
    // Support and an 8x16 cell are set up on purpose, so that a disabled result of {false, 0, 0}
    // differs in each field.
    env.Set("KITTY_WINDOW_ID", "1");
    env.Set("TALMO_BITMAP_CELL_PX", "8x16");
    env.Set("TALMO_DISABLE_BITMAP_GFX", c.disable);
    EXPECT_EQ(Detect(), c.want) << *c.disable;
  }
}

TEST(Detect, CellSizeFromEnvironment) {
  // Empty pieces between separators are skipped, so "x8::16," gives 8 and 16. Exactly two numbers
  // from 1 to 256 must remain. One bad number discards both: "8x0" gives 7x13, not 8x13.
  struct Case {
    Env value;
    int w, h;
  } cases[] = {
      {"8x16", 8, 16},       {"8,16", 8, 16},     {"8:16", 8, 16},        {"8X16", 8, 16},
      {"x8::16,", 8, 16},    {"+8x+16", 8, 16},   {"256x256", 256, 256},  {"8x16x2", 7, 13},
      {"0x16", 7, 13},       {"8x0", 7, 13},      {"-8x16", 7, 13},       {"8 x 16", 7, 13},
      {" 8x16", 7, 13},      {"abc", 7, 13},      {"8", 7, 13},           {"", 7, 13},
      {{}, 7, 13},           {"8.5x16", 7, 13},   {"+x16", 7, 13},        {"0x10x16", 7, 13},
      {"99999999999x16", 7, 13},  // beyond int
      {"257x16", 7, 13},          // beyond any real cell: frames would grow without bound
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    clearTerminalEnv(env);
    env.Set("TALMO_BITMAP_CELL_PX", c.value);
    EXPECT_EQ(Detect(), (Capability{false, c.w, c.h})) << c.value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace talmo::bitmapgfx
