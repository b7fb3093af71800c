// Failure signatures: named patterns that recognise a failure in one line of agent output
// (tracebacks, panics, rate limits, out-of-memory ...). Patterns are RE2 expressions matched
// case-insensitively anywhere in the line; the first signature in order that matches names it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace talmo::watchtower {

struct Signature {
  std::string Name;
  std::shared_ptr<const re2::RE2> Pattern;
};

class SignatureSet {
 public:
  explicit SignatureSet(std::vector<Signature> sigs) : sigs_(std::move(sigs)) {}
  // (true, name) of the first signature matching `line`; (false, "") when none does.
  std::pair<bool, std::string> Match(std::string_view line) const;
  const std::vector<Signature>& Signatures() const { return sigs_; }

 private:
  std::vector<Signature> sigs_;
};

// The 19 built-in signatures, in their order of precedence.
SignatureSet DefaultSignatures();

}  // namespace talmo::watchtower
