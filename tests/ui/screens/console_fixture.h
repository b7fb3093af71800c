// A shell model over temporary files, with a harness pane that only counts its stops, for the
// console, transcript and shutdown tests.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/fs.h"
#include "ui/screens/shell.h"

namespace talmo::screens::consoletest {

class CountingPane : public pellixPanelSession {
 public:
  base::Result<Decision> RequestDecision(const base::Context&, const DecisionRequest&) override {
    return base::Fail("not asked here");
  }
  void Stop() override { ++stops; }
  pellixembed::Terminal* Terminal() override { return nullptr; }
  base::Result<void> Wait(const base::Context&) override { return {}; }
  std::atomic<int> stops{0};
};

struct ConsoleFixture {
  explicit ConsoleFixture(ShellHookSet hooks = {}) {
    model = std::make_unique<BruxShellModel>("dark", (dir.path() / "registry.yaml").string(),
                                             bitmapgfx::Capability{}, std::move(hooks));
    model->eventStore = std::shared_ptr<uievents::Store>(uievents::NewStore(dir.path().string()));
  }
  ~ConsoleFixture() {
    if (model && model->eventStore) (void)model->eventStore->Close();
  }
  // The selected slot of the current list.
  ptySessionPtr slot() { return model->ptySessions.at(static_cast<size_t>(model->selectedSession)); }

  base::fs::TempDir dir{"shellconsole"};
  std::unique_ptr<BruxShellModel> model;
};

}  // namespace talmo::screens::consoletest
