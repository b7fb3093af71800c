// The harness's terminal inside a shell pane: what the harness writes is parsed into a virtual
// terminal, and what the shell sends (keys, pastes, the emulator's replies) reaches the harness
// through one bounded byte queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/tui/keys.h"
#include "pellix/tui/terminal.h"
#include "vteterm/terminal.h"

namespace talmo::pellixembed {

namespace tui = pellix::tui;

inline constexpr size_t kInputCapacity = 65536;

class Terminal : public tui::Terminal {
 public:
  // A virtual terminal of columns x rows (each at least 1); `notify` may be empty.
  Terminal(int columns, int rows, std::function<void()> notify);
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // The harness side.
  base::Result<tui::RestoreFunc> EnterRaw() override;
  void OnResize(std::function<void()> cb) override;
  base::Result<std::optional<unsigned char>> PeekByteTimeout(tui::Duration limit) override;
  base::Result<unsigned char> ReadByte() override;
  base::Result<void> SetNonblock(bool) override { return {}; }
  tui::TermSize Size() override;
  base::Result<size_t> Write(std::string_view b) override;

  // The host side. Feeding never waits: bytes that do not fit, and all after them in the same
  // call, are dropped, as is everything once the terminal is closed.
  void Feed(std::string_view bytes);
  void FeedKey(const tui::Key& key);
  void Resize(int columns, int rows);
  std::vector<std::string> Lines(std::string_view fg, std::string_view bg);
  std::vector<std::string> ScrollbackLines(std::string_view fg, std::string_view bg);
  int ScrollbackHeight();
  // Ends the harness's input and refuses its writes; the screen stays readable. Idempotent.
  void Close();
  // Called once when the run ends.
  void Notify() const;

 private:
  std::mutex mu_;  // guards vt_ and resize_; never held while queueing or calling out
  std::unique_ptr<vteterm::VirtualTerminal> vt_;
  base::Channel<unsigned char> input_{kInputCapacity};
  base::Context closed_ = base::Context::WithCancel(base::Context::Background());
  std::vector<std::function<void()>> resize_;
  std::function<void()> notify_;
};

// The bytes FeedKey queues for `key` on an emulator in the state of `vt` (empty: nothing).
std::string EncodeKey(const vteterm::VirtualTerminal& vt, const tui::Key& key);

}  // namespace talmo::pellixembed
