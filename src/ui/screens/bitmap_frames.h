// One bitmap frame of an agent slot, made off the UI task: the slot's styled screen copy drawn,
// scaled to the cells it is shown in and sent to the terminal as a kitty image with a placement.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bitmapgfx/capability.h"
#include "tuiapp/program.h"
#include "ui/screens/shell.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

// What a frame command needs, all copied on the UI task.
struct bitmapFrameJob {
  int64_t workspace = 0, slot = 0;
  int64_t imageID = 0;
  uint64_t generation = 0;
  int64_t cols = 0, rows = 0;
  bitmapgfx::Capability gfx;
  std::vector<std::vector<vteterm::StyledCell>> screen;
  std::shared_ptr<tuiapp::Output> out;
};

// Rasterises and scales the screen copy without any lock, then transmits it holding the output,
// so no other graphics sequence lands between its chunks. The result carries the write's error.
bitmapFrameReadyMsg renderBitmapFrame(const bitmapFrameJob& job);

}  // namespace talmo::screens
