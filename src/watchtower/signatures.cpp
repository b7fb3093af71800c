/*
 * Turns a fixed table of named patterns into compiled expressions and tests output lines against
 * them. DefaultSignatures compiles the table on its first call and hands out sets holding shared
 * pointers to the same expressions; Match walks a set in order and stops at the first hit.
 */
#include "watchtower/signatures.h"

#include <re2/re2.h>

namespace talmo::watchtower {
namespace {

struct Def {
  const char* name;
  const char* pattern;
};

// Earlier entries win when several match one line.
constexpr Def kDefaults[] = {
    {"PY_TRACEBACK", R"(Traceback \(most recent call last\))"},
    {"PY_EXCEPTION", R"(^[A-Za-z]+Error: .+)"},
    {"PY_UNHANDLED", R"(unhandled exception in thread)"},
    {"GO_PANIC", R"(^goroutine \d+ \[)"},
    {"GO_FATAL", R"(fatal error:)"},
    {"GO_SEGFAULT", R"(SIGSEGV)"},
    {"NODE_UNHANDLED", R"(UnhandledPromiseRejectionWarning)"},
    {"NODE_EXCEPTION", R"((?:^\s*at .+|^\s*(?:\w+)?Error: .+))"},
    {"NODE_CRASH", R"(node: internal/process)"},
    {"API_RATE_LIMIT", R"(rate.limit|RateLimitError|429)"},
    {"API_CONTEXT", R"(context.length.exceeded|max_tokens|context window)"},
    {"API_AUTH", R"(AuthenticationError|401 Unauthorized)"},
    {"API_OVERLOAD", R"(overloaded_error|529|ServiceUnavailable)"},
    {"AGENT_LOOP", R"(infinite loop detected|reasoning loop|stuck in loop)"},
    {"AGENT_TOOL_FAIL", R"(Tool execution failed|tool_use.*error)"},
    {"AGENT_HALLUCINATION", R"(hallucination detected|confidence below threshold)"},
    {"OOM", R"(out of memory|OOMKilled|cannot allocate)"},
    {"TIMEOUT", R"(context deadline exceeded|operation timed out)"},
    {"DISK_FULL", R"(no space left on device)"},
};

}  // namespace

std::pair<bool, std::string> SignatureSet::Match(std::string_view line) const {
  // Order decides the name: "RateLimitError: 429" also fits API_RATE_LIMIT but is reported as
  // PY_EXCEPTION, which comes earlier. An entry with a null pattern is skipped.
  for (const auto& s : sigs_) {
    if (s.Pattern && RE2::PartialMatch(line, *s.Pattern)) return {true, s.Name};
  }
  return {false, ""};
}

SignatureSet DefaultSignatures() {
  // Built once; the compiled patterns are immutable and shared by every set.
  static const std::vector<Signature> sigs = [] {
    std::vector<Signature> out;
    RE2::Options opts;
    opts.set_log_errors(false);
    for (const Def& d : kDefaults) {
      // The (?i) prefix makes the whole expression ignore case, so "sigsegv" is reported as
      // GO_SEGFAULT too.
      out.push_back({d.name, std::make_shared<const RE2>(std::string("(?i)") + d.pattern, opts)});
    }
    return out;
  }();
  return SignatureSet(sigs);
}

}  // namespace talmo::watchtower
