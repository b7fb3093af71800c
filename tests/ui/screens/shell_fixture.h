// A shell model over temporary files (registry, event store) and helpers that run the commands
// it returns, counting the receives on its queue among them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "ui/screens/shell.h"

namespace talmo::screens::testing {

// A message the tests put on the shell's queue to see which commands receive from it.
struct QueueSentinel {
  int n = 0;
};

struct ShellFixture {
  explicit ShellFixture(ShellHookSet hooks = {}) {
    model = std::make_unique<BruxShellModel>("dark", (dir.path() / "registry.yaml").string(),
                                             bitmapgfx::Capability{}, std::move(hooks));
    model->eventStore = std::shared_ptr<uievents::Store>(uievents::NewStore(dir.path().string()));
  }
  ~ShellFixture() {
    if (model && model->eventStore) (void)model->eventStore->Close();
  }

  // Runs `cmd` and every command of the batches it gives, depth first; their messages in order.
  // Receives on the queue find sentinels put there first, so each one returns at once.
  std::vector<tuiapp::Msg> Run(const tuiapp::Cmd& cmd, int sentinels = 2) {
    for (int i = 0; i < sentinels; ++i) EXPECT_TRUE(model->events->TrySend(QueueSentinel{i}));
    std::vector<tuiapp::Msg> out;
    // A bound on a fault (a second receive with no sentinel left), not a timing check.
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    flatten(cmd, ctx, out);
    ctx.Cancel();
    while (model->events->TryReceive()) {
    }
    return out;
  }
  // How many of `msgs` are sentinels, i.e. how many receives the commands made.
  static int Receives(const std::vector<tuiapp::Msg>& msgs) {
    int n = 0;
    for (const auto& m : msgs) n += m.App<QueueSentinel>() != nullptr;
    return n;
  }
  int ReceivesOf(const tuiapp::Msg& msg) { return Receives(Run(model->Update(msg).Cmd)); }

  base::fs::TempDir dir{"shell"};
  std::unique_ptr<BruxShellModel> model;

 private:
  static void flatten(const tuiapp::Cmd& cmd, const base::Context& ctx, std::vector<tuiapp::Msg>& out) {
    if (!cmd) return;
    tuiapp::Msg m = cmd(ctx);
    if (const auto* b = m.Get<tuiapp::BatchMsg>()) {
      for (const auto& c : b->Cmds) flatten(c, ctx, out);
      return;
    }
    if (const auto* s = m.Get<tuiapp::SequenceMsg>()) {
      for (const auto& c : s->Cmds) flatten(c, ctx, out);
      return;
    }
    out.push_back(std::move(m));
  }
};

}  // namespace talmo::screens::testing
