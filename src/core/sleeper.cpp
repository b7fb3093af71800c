/*
 * Implements the real Sleeper as a wait on the context itself, with one stateless instance shared
 * by all callers.
 */
#include "core/sleeper.h"

namespace talmo::core {

namespace {
class ContextSleeper : public Sleeper {
 public:
  bool Sleep(const base::Context& ctx, std::chrono::nanoseconds d) override {
    return !ctx.WaitFor(d) && !ctx.Done();
  }
};
}  // namespace

std::shared_ptr<Sleeper> RealSleeper() {
  static auto sleeper = std::make_shared<ContextSleeper>();
  return sleeper;
}

}  // namespace talmo::core
