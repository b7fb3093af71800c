/*
 * Supports the agent around a tool call: it lists and finds registered tools, reduces a call's
 * arguments to a short preview, and decides whether the call may run. The gate answers from
 * remembered approvals where it can and otherwise hands the preview to its confirmer. Its state
 * sits behind a mutex, which is not held while the user is being asked.
 */
#include "pellix/core/tool.h"

#include "base/json.h"
#include "base/text.h"

namespace pellix::core {

namespace json = talmo::base::json;

std::vector<provider::Tool> Registry::Specs() const {
  std::vector<provider::Tool> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) {  // std::map keeps byte order
    out.push_back(provider::Tool{tool->Name(), tool->Description(), tool->Schema()});
  }
  return out;
}

base::Result<std::shared_ptr<Tool>> Registry::Get(std::string_view name) const {
  auto it = tools_.find(name);
  if (it == tools_.end()) return base::Fail("unknown tool " + base::text::Quote(name));
  return it->second;
}

namespace {
std::string_view Trim(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

Preview MakePreview(std::string_view text, int limit) {
  Preview p;
  p.full = std::string(Trim(text));
  // Only the first line is shown: a second command on a later line must not hide below the one
  // the user reads, so the rest counts as cut.
  std::string_view first = Trim(std::string_view(p.full).substr(0, p.full.find_first_of("\n\r\v\f")));
  p.text = TruncatePreview(first, limit);
  p.cut = p.text != p.full;
  // The user approves what runs: a cut says how much is hidden, and `full` holds all of it.
  if (p.cut) {
    size_t kept = first.size();
    if (p.text != first) {
      // The first line itself was cut, and its last three bytes of room went to the dots: a single
      // line of 200 bytes at limit 120 shows 117 bytes, then `... [+83 bytes]`.
      kept = limit > 3 ? static_cast<size_t>(limit) - 3 : 0;
    } else {
      // The first line fits but later ones are hidden: `ls\nrm x` shows as `ls... [+5 bytes]`, the
      // newline included in the count.
      p.text += "...";
    }
    p.text += " [+" + std::to_string(p.full.size() - kept) + " bytes]";
  }
  return p;
}
}  // namespace

std::string TruncatePreview(std::string_view text, int limit) {
  std::string_view t = Trim(text);
  // A negative limit means no cutting.
  if (limit < 0 || t.size() <= static_cast<size_t>(limit)) return std::string(t);
  if (limit > 3) return std::string(t.substr(0, static_cast<size_t>(limit) - 3)) + "...";
  return std::string(std::string_view("...").substr(0, static_cast<size_t>(limit)));
}

Preview BuildPreview(std::string_view args, int limit) {
  if (args.empty()) return {};
  if (limit <= 0) limit = kPreviewLimit;
  auto v = json::Parse(args);
  if (!v || !v->is_object()) return MakePreview(args, limit);
  // The order here decides, not the order in the JSON: with both `path` and `command` present, the
  // command is shown. Empty or non-string values are passed over.
  for (const char* key : {"command", "path", "file_path", "url", "query", "name"}) {
    auto it = v->find(key);
    if (it != v->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return MakePreview(it->get_ref<const std::string&>(), limit);
    }
  }
  return MakePreview(json::MarshalSorted(*v), limit);
}

GateAnswer ConfirmGate::Check(const std::string& tool, const Preview& preview) {
  std::shared_ptr<Confirmer> inner;
  {
    std::lock_guard lk(mu_);
    if (allow_all_) return {true, "", ""};
    if (auto it = allowed_tool_.find(tool); it != allowed_tool_.end() && it->second)
      return {true, "", ""};
    // Taken out under the lock so that Confirm can block without holding up other callers, and so
    // the confirmer stays alive if SetConfirmer replaces it meanwhile.
    inner = inner_;
  }
  if (!inner) {
    return {false,
            "tool call refused: --no-yolo is active and there is no interactive prompt in this "
            "mode; ask the user what to do instead",
            ""};
  }
  ConfirmDecision d = inner->Confirm(tool, preview);
  // Only approvals are remembered; after a refusal the remember flags are ignored and the next
  // call asks again.
  if (d.allow) {
    std::lock_guard lk(mu_);
    if (d.remember_all) allow_all_ = true;
    if (d.remember_tool) allowed_tool_[tool] = true;
  }
  std::string reason(Trim(d.reason));
  if (!d.allow && reason.empty()) reason = "tool call refused by user";
  return {d.allow, reason, ""};
}

// Forgets the approvals but keeps the confirmer, so later calls ask again.
void ConfirmGate::Reset() {
  std::lock_guard lk(mu_);
  allow_all_ = false;
  allowed_tool_.clear();
}

void ConfirmGate::AllowAll() {
  std::lock_guard lk(mu_);
  allow_all_ = true;
}

void ConfirmGate::SetConfirmer(std::shared_ptr<Confirmer> c) {
  std::lock_guard lk(mu_);
  inner_ = std::move(c);
}

std::shared_ptr<ConfirmGate> NewConfirmGate() { return std::make_shared<ConfirmGate>(); }

GateAnswer Check(ConfirmGate* gate, const std::string& tool, const Preview& preview) {
  if (gate == nullptr) return {true, "", ""};
  return gate->Check(tool, preview);
}

}  // namespace pellix::core
