// Runs numbered tasks on a few threads at once: tasks start in index order, at most `in_flight`
// run together, and once one reports a stop no further task starts. Every task that started has
// finished when the call returns, so the tasks may use the caller's locals.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <mutex>

#include "base/sync.h"

namespace talmo::base {

// Calls task(i) for i = 0, 1, ... count-1, each on one of min(in_flight, count) worker threads
// (none with in_flight <= 1: then on the calling thread). A task returning false stops the
// start of later ones; those already running finish. Because tasks start in order, every task
// before a stopping one has started (and so has its outcome) when the call returns.
inline void RunInOrderBounded(size_t count, size_t in_flight, const std::function<bool(size_t)>& task) {
  if (in_flight <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i)
      if (!task(i)) return;
    return;
  }
  std::mutex mu;
  size_t next = 0;
  bool stopped = false;
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard lk(mu);
        if (stopped || next == count) return;
        i = next++;
      }
      if (!task(i)) {
        std::lock_guard lk(mu);
        stopped = true;
      }
    }
  };
  TaskGroup group;
  for (size_t w = 0; w < std::min(in_flight, count); ++w) group.Go(worker);
  group.Wait();
}

}  // namespace talmo::base
