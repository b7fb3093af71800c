// One prompt, one decision, the same for `pty run` and the shell's agent slots: a prompt whose rows
// read as several commands is asked once per reading, and the prompt is decided once from those
// answers, so that one prompt leaves one record and gets one key sequence.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ptydetect/adapter.h"

namespace talmo::ptydetect {

using RequestContext = std::map<std::string, std::string>;

// The requests a prompt is asked as: its own context, or, read as several commands, its context
// with "command" set to each reading in turn. None for a prompt talmo refuses or leaves unread:
// what it would ask is less than the prompt shows.
inline std::vector<RequestContext> PromptRequests(const PromptAction& p) {
  if (!p.Refusal.empty() || !p.Unread.empty()) return {};
  if (p.Readings.empty()) return {p.Context};
  std::vector<RequestContext> out;
  for (const auto& r : p.Readings) {
    out.push_back(p.Context);
    out.back()["command"] = r;
  }
  return out;
}

// One request's answer, from whichever judge the guard asks.
struct RequestVerdict {
  bool Allowed = false;
  std::string Reason;
  bool Failed = false;  // the judge gave no usable answer (the verdict is its fallback)
};

struct PromptDecision {
  enum class By {
    kJudged,     // the judge answered every request asked
    kRefused,    // talmo refused the prompt before asking (PromptAction::Refusal)
    kNotJudged,  // left to the user unread (PromptAction::Unread)
  };
  By How = By::kJudged;
  bool Allowed = false;
  // The judge's reason (distinct reasons of several allowed readings joined by "; "), or why
  // talmo refused or left the prompt.
  std::string Reason;
  // The request the decision stands for: the one denied, else the prompt's own context (which
  // names no "command" when it was read as several).
  RequestContext Context;
  // The keys typed for it: the prompt's yes when allowed, its no when denied or refused, none
  // when it is left to the user.
  std::string Keys;
  int Asked = 0;        // requests asked of the judge
  bool Failed = false;  // one of them got no usable answer
};

// Asks `judge` each request of the prompt in order, stopping at the first denial: the prompt is
// allowed only when every request is.
inline PromptDecision DecidePrompt(const PromptAction& p,
                                   const std::function<RequestVerdict(const RequestContext&)>& judge) {
  PromptDecision d;
  d.Context = p.Context;
  if (!p.Unread.empty()) {
    d.How = PromptDecision::By::kNotJudged;
    d.Reason = p.Unread;
    return d;
  }
  if (!p.Refusal.empty()) {
    d.How = PromptDecision::By::kRefused;
    d.Reason = p.Refusal;
    d.Keys = p.NoKeys;
    return d;
  }
  std::vector<std::string> reasons;
  for (const auto& request : PromptRequests(p)) {
    const RequestVerdict v = judge(request);
    ++d.Asked;
    d.Failed = d.Failed || v.Failed;
    if (!v.Allowed) {
      d.Allowed = false;
      d.Reason = v.Reason;
      d.Context = request;
      d.Keys = p.NoKeys;
      return d;
    }
    if (std::find(reasons.begin(), reasons.end(), v.Reason) == reasons.end()) reasons.push_back(v.Reason);
  }
  d.Allowed = true;
  for (const auto& r : reasons) d.Reason += (d.Reason.empty() ? "" : "; ") + r;
  d.Keys = p.YesKeys;
  return d;
}

}  // namespace talmo::ptydetect
