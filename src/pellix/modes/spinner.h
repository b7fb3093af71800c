// The working animation of a running turn (and of the side chat's and swarm console's waits):
// frames chosen by the clock alone, so every redraw shows the right one without stepping it,
// and one message picked per wait.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "pellix/tui/theme.h"

namespace pellix::modes {

class spinner {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using NowFunc = std::function<TimePoint()>;
  // `pick` gives a number in [0, n) for n messages; empty: uniformly random.
  using PickFunc = std::function<int(int n)>;

  spinner(const tui::Theme& theme, NowFunc now, PickFunc pick = {});

  // Re-reads frames, messages and interval from the theme; the wait goes on.
  void Configure(const tui::Theme& theme);
  void Start();
  void StartFixed(std::string message);
  std::string Frame() const;
  std::string Message();
  // The wait so far, rounded to whole seconds (halves away from zero); zero before any start.
  std::chrono::seconds Elapsed() const;
  bool Started() const { return started_; }

  std::vector<std::string> frames;
  std::vector<std::string> messages;
  std::chrono::milliseconds interval{80};

 private:
  TimePoint startedAt_{};
  bool started_ = false;
  int msgIdx_ = 0;
  std::string fixedMsg_;
  NowFunc now_;
  PickFunc pick_;
};

spinner newSpinner(const tui::Theme& theme, spinner::NowFunc now, spinner::PickFunc pick = {});

}  // namespace pellix::modes
