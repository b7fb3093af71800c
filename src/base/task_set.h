// Background threads owned by one object: Spawn starts one (first joining those that have
// finished, so a long-lived owner does not pile them up) and JoinAll waits for every one, also
// those started while it waits. Tasks must not call JoinAll.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace talmo::base {

class TaskSet {
 public:
  TaskSet() = default;
  ~TaskSet() { JoinAll(); }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void Spawn(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    std::erase_if(tasks_, [](Task& t) {
      if (!t.done->load()) return false;
      t.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          }),
                          done});
  }

  void JoinAll() {
    for (;;) {
      std::vector<Task> ts;
      {
        std::lock_guard lk(mu_);
        ts.swap(tasks_);
      }
      if (ts.empty()) return;
      for (auto& t : ts) t.thread.join();
    }
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Task> tasks_;
};

}  // namespace talmo::base
