// Replay of a slot's chat records: the transcript lines they give back and the agent screen they
// leave. Pure over the records, so the chat database (a file anyone with the working tree can
// change) is read through this one bounded path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "chathistory/chat.h"

namespace talmo::vteterm {
class VirtualTerminal;
}

namespace talmo::screens {

struct ptyReplay {
  std::vector<std::string> lines;
  // The screen of the last run; blank when that run recorded its exit.
  std::shared_ptr<vteterm::VirtualTerminal> term;
  // The last run never recorded its exit: its screen is what `term` shows.
  bool content = false;
};

// Replays `records` in order into terminals of cols x rows (each at least 1), appending the lines
// to `lines`. Records whose payload does not decode, and unknown types, are skipped.
ptyReplay replayPTYRecords(const std::vector<chathistory::Record>& records, int cols, int rows,
                           std::vector<std::string> lines = {});

}  // namespace talmo::screens
