// Bitmap frames of agent slots: a slot whose screen is larger than the cells it is drawn in is
// shown as a scaled picture. At most one frame per slot is in flight; a frame is made only when
// the screen or the area changed since the one on screen; three failures in a row switch the
// slot's bitmaps off until its agent exits.
#include "ui/screens/bitmap_frames.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "bitmapgfx/kitty.h"
#include "bitmapgfx/raster.h"
#include "vteterm/terminal.h"

namespace talmo::screens {

namespace {

constexpr int64_t kMaxBitmapFailures = 3;

// Runs `fn` with a writer to `out` held for the whole call; without an output the writer is
// empty and the graphics calls report it.
base::Result<void> withGraphicsOutput(const std::shared_ptr<tuiapp::Output>& out,
                                      const std::function<base::Result<void>(const bitmapgfx::Writer&)>& fn) {
  if (!out) return fn(bitmapgfx::Writer{});
  auto hold = out->Acquire();
  return fn([&hold](std::string_view b) -> base::Result<void> {
    auto n = hold.Write(b);
    if (!n) return base::Fail(n.error());
    return {};
  });
}

}  // namespace

bitmapFrameReadyMsg renderBitmapFrame(const bitmapFrameJob& job) {
  bitmapFrameReadyMsg msg{job.workspace, job.slot, job.imageID, job.generation, job.cols, job.rows, std::nullopt};
  const auto raster = bitmapgfx::Rasterize(job.screen);
  const auto scaled = bitmapgfx::Downscale(&raster, static_cast<int>(job.cols * job.gfx.CellPxW),
                                           static_cast<int>(job.rows * job.gfx.CellPxH));
  auto sent = withGraphicsOutput(job.out, [&](const bitmapgfx::Writer& w) {
    return bitmapgfx::TransmitPlacement(w, job.imageID, &scaled, static_cast<int>(job.cols),
                                        static_cast<int>(job.rows));
  });
  if (!sent) msg.err = sent.error();
  return msg;
}

std::pair<int64_t, int64_t> BruxShellModel::bitmapFrameSize(int64_t slot) {
  if (topTab == tabCurrent && focus == focusPTY && slot == selectedSession) return ptySlotSize(slot);
  const auto layout = shellLayout(shouldCompactBanner());
  return {std::max<int64_t>(1, layout.tileWidth - 5), std::max<int64_t>(1, layout.tileHeight - 4)};
}

tuiapp::Cmd BruxShellModel::scheduleBitmapFrames() {
  if (!gfx.Supported) return nullptr;
  std::vector<tuiapp::Cmd> cmds;
  for (size_t i = 0; i < ptySessions.size(); ++i) {
    if (auto cmd = scheduleBitmapFrame(activeSession, static_cast<int64_t>(i))) cmds.push_back(std::move(cmd));
  }
  return tuiapp::Batch(std::move(cmds));
}

tuiapp::Cmd BruxShellModel::scheduleBitmapFrame(int64_t workspace, int64_t slot) {
  if (!gfx.Supported) return nullptr;
  const auto s = ptySessionAtWorkspace(workspace, slot);
  if (!s || !s->term || s->gfxImageID == 0 || s->gfxDisabled) return nullptr;
  const auto [cols, rows] = bitmapFrameSize(slot);
  if (s->term->Width() <= cols && s->term->Height() <= rows) return nullptr;
  const uint64_t generation = s->term->Generation();
  if (s->gfxPending) return nullptr;
  if (generation == s->gfxGeneration && cols == s->gfxCols && rows == s->gfxRows) return nullptr;

  s->gfxPendingGeneration = generation;
  s->gfxPending = true;
  s->gfxPendingCols = cols;
  s->gfxPendingRows = rows;
  bitmapFrameJob job{workspace, slot, s->gfxImageID, generation, cols, rows, gfx,
                     s->term->StyledScreen(styles.Theme.Text, styles.Theme.Background), gfxOut};
  return [job = std::move(job)]() -> bitmapFrameReadyMsg { return renderBitmapFrame(job); };
}

tuiapp::Cmd BruxShellModel::applyBitmapFrameReady(const bitmapFrameReadyMsg& msg) {
  const auto s = ptySessionAtWorkspace(msg.session, msg.slot);
  if (!s || s->gfxImageID != msg.imageID) return nullptr;
  if (s->gfxPending && s->gfxPendingGeneration == msg.generation && s->gfxPendingCols == msg.cols &&
      s->gfxPendingRows == msg.rows) {
    s->gfxPending = false;
  }
  if (msg.err) {
    ++s->gfxFailures;
    logBuf.push_back("[PTY] slot=" + std::to_string(msg.slot) + " bitmap frame error (" +
                     std::to_string(s->gfxFailures) + "/" + std::to_string(kMaxBitmapFailures) + "): " + msg.err->Text());
    if (s->gfxFailures >= kMaxBitmapFailures) {
      s->gfxDisabled = true;
      logBuf.push_back("[PTY] slot=" + std::to_string(msg.slot) + " bitmap rendering disabled after " +
                       std::to_string(s->gfxFailures) + " failures");
    }
    return nullptr;
  }
  s->gfxFailures = 0;
  const auto [cols, rows] = bitmapFrameSize(msg.slot);
  if (s->term && s->term->Generation() == msg.generation && cols == msg.cols && rows == msg.rows) {
    s->gfxGeneration = msg.generation;
    s->gfxCols = msg.cols;
    s->gfxRows = msg.rows;
    return nullptr;
  }
  // The screen or its area changed while the frame was made: the next one starts at once.
  return scheduleBitmapFrame(msg.session, msg.slot);
}

tuiapp::Cmd BruxShellModel::resetBitmapFrames(const ptySessionPtr& slot) {
  if (!gfx.Supported || !slot || slot->gfxImageID == 0) return nullptr;
  const int64_t id = slot->gfxImageID;
  slot->gfxGeneration = slot->gfxPendingGeneration = 0;
  slot->gfxPending = false;
  slot->gfxPendingCols = slot->gfxPendingRows = slot->gfxCols = slot->gfxRows = 0;
  slot->gfxFailures = 0;
  slot->gfxDisabled = false;
  // The discarded frame leaves the terminal too; a failed write is of no further use.
  return [out = gfxOut, id]() -> tuiapp::Msg {
    (void)withGraphicsOutput(out, [id](const bitmapgfx::Writer& w) { return bitmapgfx::Delete(w, id); });
    return {};
  };
}

}  // namespace talmo::screens
