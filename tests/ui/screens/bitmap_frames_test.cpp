/*
 * Checks how a shell slot whose terminal screen is larger than its area is drawn as a kitty
 * graphics image. Scheduling a slot yields a command, running it transmits the frame and returns a
 * ready message, and applying that message updates the slot and may yield the next command. The
 * slot's pending mark, generation, size and failure count link these steps. A fake terminal
 * records the writes, so the tests compare exact escape sequences and their order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bitmapgfx/kitty.h"
#include "support/fake_terminal.h"
#include "ui/screens/bitmap_frames.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace talmo::screens {
namespace {

namespace tui = pellix::tui;

const std::string kESC = "\x1b";

// Image ids follow from position, so two slots of the same model do not share an image in the
// terminal: workspace 3, slot 5 has 1000 + 18 + 5 = 1023. With the sync hook set, the model's own
// six slots use 900 to 905, below the workspace range.
TEST(BitmapFrameIDs, FixedPerWorkspaceSlot) {
  BruxShellModel local("dark", "", {true, 8, 16}, {});
  ASSERT_EQ(local.sessions.size(), 4u);
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(local.sessions[static_cast<size_t>(w)].ptySessions[static_cast<size_t>(i)]->gfxImageID,
                1000 + 6 * w + i);
    }
  }
  ShellHookSet hooks;
  hooks.SyncVUZSessionsHook = [](const base::Context&) -> base::Result<ShellSessionSync> { return ShellSessionSync{}; };
  BruxShellModel loose("dark", "", {true, 8, 16}, hooks);
  ASSERT_EQ(loose.ptySessions.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(loose.ptySessions[static_cast<size_t>(i)]->gfxImageID, 900 + i);
}

class BitmapFramesTest : public ::testing::Test {
 protected:
  // The fields are initialised before this body runs, so the output already wraps the fake
  // terminal when the model receives it. Slot 1 of the first workspace has image id 1001, which
  // the expected sequences repeat.
  BitmapFramesTest() {
    m.SetOutput(out);
    slot = m.ptySessions[1];
    slot->term->Resize(120, 40);  // larger than any tile or panel
    slot->term->Write("hello");
  }
  static bitmapFrameReadyMsg run(const tuiapp::Cmd& cmd) {
    auto msg = cmd(base::Context::Background());
    const auto* ready = msg.App<bitmapFrameReadyMsg>();
    EXPECT_NE(ready, nullptr);
    return ready ? *ready : bitmapFrameReadyMsg{};
  }
  // Writes that start a transmission (the first chunk of an image).
  size_t transmissions() {
    size_t n = 0;
    for (const auto& w : term.Writes()) n += w.starts_with(kESC + "_Ga=t,") ? 1 : 0;
    return n;
  }

  tui::testing::FakeTerminal term{200, 60};
  std::shared_ptr<tuiapp::Output> out = std::make_shared<tuiapp::Output>(term);
  BruxShellModel m{"dark", "", {true, 8, 16}, {}};
  ptySessionPtr slot;
};

// The job is filled in by hand with cells of one pixel, so two cells become a 2 by 1 image that
// fits in one chunk (m=0). The placeholder text carries the image id as its foreground colour:
// 1001 = 3 * 256 + 233 gives 0;3;233, and the combining marks number the row and column.
TEST_F(BitmapFramesTest, GoldenSequencesOfOneFrame) {
  const vteterm::StyledCell blank{' ', "#FFFFFF", "#102030", false};
  bitmapFrameJob job{0, 1, 1001, 7, 2, 1, {true, 1, 1}, {{blank, blank}}, out};
  const auto msg = renderBitmapFrame(job);
  EXPECT_FALSE(msg.err);
  EXPECT_EQ(msg.generation, 7u);
  EXPECT_EQ(term.Writes(), (std::vector<std::string>{
                               kESC + "_Ga=t,f=32,s=2,v=1,i=1001,q=2,m=0;ECAw/xAgMP8=" + kESC + "\\",
                               kESC + "_Ga=p,i=1001,U=1,c=2,r=1,C=1,q=2" + kESC + "\\",
                           }));
  // The rows the slot prints in place of its text while that frame is on screen.
  EXPECT_EQ(bitmapgfx::PlaceholderLines(1001, 2, 1, ""),
            std::vector<std::string>{kESC + "[38;2;0;3;233m" + "\U0010EEEE\u0305\u0305" + "\U0010EEEE\u0305\u030D" +
                                     kESC + "[39m"});

  // The slot's agent exits: its image leaves the terminal.
  term.ClearOutput();
  ASSERT_EQ(slot->gfxImageID, 1001);
  auto del = m.resetBitmapFrames(slot);
  ASSERT_TRUE(del);
  (void)del(base::Context::Background());
  EXPECT_EQ(term.Writes(), std::vector<std::string>{kESC + "_Ga=d,d=I,i=1001,q=2" + kESC + "\\"});
}

TEST_F(BitmapFramesTest, ChunksOfConcurrentFramesNeverInterleave) {
  const vteterm::StyledCell cell{'x', "#FFFFFF", "#000000", false};
  // 40 by 20 cells of 8 by 16 pixels make 320 by 320 pixels, or 409600 bytes at four per pixel, so
  // each image needs many chunks and the threads have room to collide.
  const std::vector<std::vector<vteterm::StyledCell>> screen(20, std::vector<vteterm::StyledCell>(40, cell));
  bitmapFrameJob a{0, 0, 1000, 1, 40, 20, {true, 8, 16}, screen, out};
  bitmapFrameJob b = a;
  b.slot = 1;
  b.imageID = 1001;
  {
    std::jthread ta([&] { EXPECT_FALSE(renderBitmapFrame(a).err); });
    std::jthread tb([&] { EXPECT_FALSE(renderBitmapFrame(b).err); });
  }
  // Every transmission is followed by its own continuation chunks and then its placement.
  const auto writes = term.Writes();
  // Two single-chunk images would make exactly four writes, two transmissions and two placements,
  // so a higher count shows that continuation chunks were sent.
  ASSERT_GT(writes.size(), 4u);
  std::string open;
  size_t placements = 0;
  for (const auto& w : writes) {
    if (w.starts_with(kESC + "_Ga=t,")) {
      EXPECT_EQ(open, "") << "a transmission started inside another";
      open = w.substr(w.find(",i=") + 3, 4);
    } else if (w.starts_with(kESC + "_Gm=")) {
      // A continuation chunk carries no image id, and the terminal adds it to whichever
      // transmission is open, so interleaving would mix the pixels of two images.
      EXPECT_NE(open, "");
    } else if (w.starts_with(kESC + "_Ga=p,i=")) {
      EXPECT_EQ(w.substr(9, 4), open);
      open.clear();
      ++placements;
    } else {
      ADD_FAILURE() << "unexpected write";
    }
  }
  EXPECT_EQ(placements, 2u);
}

TEST_F(BitmapFramesTest, OneFrameInFlightAndNoneWhileCurrent) {
  const auto [cols, rows] = m.bitmapFrameSize(1);
  auto cmd = m.scheduleBitmapFrame(0, 1);
  ASSERT_TRUE(cmd);
  EXPECT_TRUE(slot->gfxPending);
  EXPECT_FALSE(m.scheduleBitmapFrame(0, 1)) << "a second frame while one is in flight";
  slot->term->Write("more");
  EXPECT_FALSE(m.scheduleBitmapFrame(0, 1)) << "a second frame while one is in flight";

  // The frame made before "more" arrived is sent, but the next one starts at once.
  const auto first = run(cmd);
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.cols, cols);
  EXPECT_EQ(first.rows, rows);
  EXPECT_EQ(transmissions(), 1u);
  auto next = m.applyBitmapFrameReady(first);
  ASSERT_TRUE(next);
  // The applied frame shows an older generation than the terminal now has, so it is not recorded
  // as current, and the slot stays pending for the follow-up command.
  EXPECT_EQ(slot->gfxGeneration, 0u);
  EXPECT_TRUE(slot->gfxPending);

  EXPECT_FALSE(m.applyBitmapFrameReady(run(next)));
  EXPECT_FALSE(slot->gfxPending);
  EXPECT_EQ(slot->gfxGeneration, slot->term->Generation());
  EXPECT_EQ(std::pair(slot->gfxCols, slot->gfxRows), std::pair(cols, rows));
  EXPECT_FALSE(m.scheduleBitmapFrame(0, 1)) << "generation and size unchanged";
  EXPECT_EQ(transmissions(), 2u);

  // A new area (the slot takes the focus) or new output makes a new frame.
  m.focus = focusPTY;
  m.selectedSession = 1;
  if (m.bitmapFrameSize(1) != std::pair(cols, rows)) {
    auto moved = m.scheduleBitmapFrame(0, 1);
    ASSERT_TRUE(moved);
    EXPECT_FALSE(m.applyBitmapFrameReady(run(moved)));
  }
  slot->term->Write("!");
  EXPECT_TRUE(m.scheduleBitmapFrame(0, 1));
}

TEST_F(BitmapFramesTest, NoFramesWhenTheScreenFitsOrGraphicsAreOff) {
  // The focused slot whose console has the panel's size fits; its tile in the grid does not.
  m.focus = focusPTY;
  m.selectedSession = 1;
  // At exactly the panel's size the screen can be shown as text. Moving the focus away shrinks the
  // area to the tile, and the same unchanged content then needs an image.
  const auto [pc, pr] = m.ptySlotSize(1);
  slot->term->Resize(static_cast<int>(pc), static_cast<int>(pr));
  EXPECT_FALSE(m.scheduleBitmapFrame(0, 1));
  m.focus = focusConsole;
  EXPECT_TRUE(m.scheduleBitmapFrame(0, 1));

  // Every oversized slot of the workspace is batched; without support nothing is scheduled.
  m.ptySessions[3]->term->Resize(120, 40);
  auto batch = m.scheduleBitmapFrames();
  ASSERT_TRUE(batch);
  EXPECT_TRUE(m.ptySessions[3]->gfxPending);
  // Cleared by hand so that the refusals below come from the missing graphics support and not from
  // a frame in flight.
  m.ptySessions[3]->gfxPending = false;
  m.gfx.Supported = false;
  EXPECT_FALSE(m.scheduleBitmapFrames());
  EXPECT_FALSE(m.scheduleBitmapFrame(0, 3));
}

TEST_F(BitmapFramesTest, ThreeFailuresDisableUntilTheAgentExits) {
  m.gfxOut = nullptr;  // every transmission fails: no writer
  // Each round writes output first, because a slot whose generation and size are unchanged gets no
  // frame and there would be nothing to fail.
  const auto fail = [&] {
    slot->term->Write(".");
    auto cmd = m.scheduleBitmapFrame(0, 1);
    ASSERT_TRUE(cmd);
    const auto msg = run(cmd);
    ASSERT_TRUE(msg.err);
    EXPECT_FALSE(m.applyBitmapFrameReady(msg)) << "no new frame after a failure";
  };
  fail();
  fail();
  EXPECT_EQ(slot->gfxFailures, 2);
  m.gfxOut = out;
  slot->term->Write(".");
  // One success sets the count back to zero, so the limit applies to failures in a row and the log
  // below starts at 1/3.
  EXPECT_FALSE(m.applyBitmapFrameReady(run(m.scheduleBitmapFrame(0, 1))));
  EXPECT_EQ(slot->gfxFailures, 0);

  m.gfxOut = nullptr;
  m.logBuf.clear();
  fail();
  fail();
  fail();
  EXPECT_TRUE(slot->gfxDisabled);
  EXPECT_EQ(m.logBuf, (std::vector<std::string>{
                          "[PTY] slot=1 bitmap frame error (1/3): bitmapgfx: nil writer",
                          "[PTY] slot=1 bitmap frame error (2/3): bitmapgfx: nil writer",
                          "[PTY] slot=1 bitmap frame error (3/3): bitmapgfx: nil writer",
                          "[PTY] slot=1 bitmap rendering disabled after 3 failures",
                      }));
  slot->term->Write(".");
  EXPECT_FALSE(m.scheduleBitmapFrame(0, 1));

  // The agent's exit resets everything but the id and deletes the image.
  m.gfxOut = out;
  term.ClearOutput();
  auto del = m.resetBitmapFrames(slot);
  ASSERT_TRUE(del);
  EXPECT_FALSE(slot->gfxDisabled);
  EXPECT_EQ(slot->gfxFailures, 0);
  EXPECT_EQ(slot->gfxImageID, 1001);
  (void)del(base::Context::Background());
  EXPECT_EQ(term.Output(), kESC + "_Ga=d,d=I,i=1001,q=2" + kESC + "\\");
  EXPECT_TRUE(m.scheduleBitmapFrame(0, 1));

  // Without graphics support an exit deletes nothing.
  m.gfx.Supported = false;
  EXPECT_FALSE(m.resetBitmapFrames(slot));
}

TEST_F(BitmapFramesTest, ResultsForAnotherImageOrSlotAreIgnored) {
  auto cmd = m.scheduleBitmapFrame(0, 1);
  ASSERT_TRUE(cmd);
  auto msg = run(cmd);
  auto stranger = msg;
  stranger.imageID = 4242;
  EXPECT_FALSE(m.applyBitmapFrameReady(stranger));
  EXPECT_TRUE(slot->gfxPending);
  stranger = msg;
  // Index 99 lies beyond the six slots, so it has to be checked before the slot list is read.
  stranger.slot = 99;
  EXPECT_FALSE(m.applyBitmapFrameReady(stranger));
  stranger = msg;
  stranger.err = base::Error("late");
  // A failure reported for another image must not count towards the three that disable the slot,
  // which keeps waiting for its own result.
  stranger.imageID = 4242;
  EXPECT_FALSE(m.applyBitmapFrameReady(stranger));
  EXPECT_EQ(slot->gfxFailures, 0);
  EXPECT_TRUE(slot->gfxPending);
}

}  // namespace
}  // namespace talmo::screens
