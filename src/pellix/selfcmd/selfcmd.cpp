/*
 * Keeps the words that go before this program's own subcommands when it is started through another
 * command. The newest pushed prefix wins, and the environment is consulted only when none is
 * pushed; CommandName and Args both build on that choice.
 */
#include "pellix/selfcmd/selfcmd.h"

#include <memory>
#include <mutex>

#include "base/json.h"
#include "base/proc.h"

namespace pellix::selfcmd {

namespace base = talmo::base;

namespace {

struct PrefixToken {
  std::vector<std::string> prefix;
};

// A function-local static is built on first use, so callers running during static initialization
// find it ready.
std::mutex& StackMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<std::shared_ptr<PrefixToken>>& Stack() {
  static std::vector<std::shared_ptr<PrefixToken>> stack;
  return stack;
}

// One item that is not a string voids the whole list, while empty strings are just skipped:
// ["a","","b"] gives a and b.
std::vector<std::string> FromEnvironment() {
  auto env = base::proc::Getenv("PELLIX_SELF_PREFIX_ARGS");
  if (!env || env->empty()) return {};
  auto v = base::json::Parse(*env);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *v) {
    if (!item.is_string()) return {};
    const auto& s = item.get_ref<const std::string&>();
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

}  // namespace

std::function<void()> PushPrefix(const std::vector<std::string>& prefix) {
  auto token = std::make_shared<PrefixToken>(PrefixToken{prefix});
  {
    std::lock_guard lk(StackMutex());
    Stack().push_back(token);
  }
  // Shared by all copies of the returned function, so the entry is removed once however often they
  // are called.
  auto popped = std::make_shared<std::once_flag>();
  return [token, popped] {
    std::call_once(*popped, [&] {
      std::lock_guard lk(StackMutex());
      auto& stack = Stack();
      for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        // Compares pointers, not words, so prefixes may be popped in any order and equal ones stay
        // distinct.
        if (*it == token) {
          // A reverse iterator's base() lies one past its element, hence the step: for the last of
          // three entries this yields index 2.
          stack.erase(std::next(it).base());
          break;
        }
      }
    });
  };
}

std::vector<std::string> Prefix() {
  {
    std::lock_guard lk(StackMutex());
    // A pushed empty prefix counts too and hides the environment's.
    if (!Stack().empty()) return Stack().back()->prefix;
  }
  return FromEnvironment();
}

std::string CommandName() {
  const std::vector<std::string> prefix = Prefix();
  if (prefix.empty()) return "pellix";
  // The prefix {"a", "b"} gives "talmo a b".
  std::string name = "talmo";
  for (const std::string& word : prefix) name += " " + word;
  return name;
}

std::vector<std::string> Args(const std::vector<std::string>& rest) {
  std::vector<std::string> out = Prefix();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace pellix::selfcmd
