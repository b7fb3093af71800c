// The self-invocation prefix: the words that lead from the host program to the harness
// ("supervisor", "pellix"), so that a child the harness starts of itself re-enters it the same
// way. One process-wide stack; the command that runs the harness pushes its words for as long as
// the harness runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pellix::selfcmd {

// Pushes a private copy of `prefix` on top of the stack. The returned function pops exactly that
// entry (wherever it now is), once; later calls do nothing, so prefixes may be popped in any order.
std::function<void()> PushPrefix(const std::vector<std::string>& prefix);

// The top entry; with the stack empty, the non-empty strings of PELLIX_SELF_PREFIX_ARGS when it
// holds a JSON array of strings with at least one such string; otherwise nothing.
std::vector<std::string> Prefix();

// Runs `fn` with the prefix "supervisor" "pellix" pushed, so that children the harness starts
// re-enter it through this program; the prefix is popped on every way out, exceptions included.
template <class Fn>
auto withSelfPrefix(Fn&& fn) -> decltype(fn()) {
  struct Pop {
    std::function<void()> remove;
    ~Pop() { remove(); }
  } pop{PushPrefix({"supervisor", "pellix"})};
  return fn();
}

// The harness's name as the user types it: "pellix" on its own, "talmo supervisor pellix" (the host
// and Prefix()) when the host program runs it.
std::string CommandName();

// Prefix() followed by `rest`.
std::vector<std::string> Args(const std::vector<std::string>& rest);

}  // namespace pellix::selfcmd
