/*
 * Turns replies into the text printed by `did resolve`, `report` and `verify`, and builds the last
 * two commands. The text functions accept any body and fall back to a fixed or escaped line when
 * it is not the JSON they expect. The handlers send, note the result in an Outcome, print, and let
 * the Outcome decide the exit status.
 */
#include "cmd/governance/report.h"

#include "base/json.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "cmd/governance/exchange.h"

namespace talmo::cmd::governance {

namespace {

namespace json = base::json;

// A report member as its line shows it: text with every control written out (it stays on the
// line), absent or null as nothing, any other value in its compact JSON form.
std::string Member(const json::Value& report, std::string_view key) {
  // `report` must be an object; both callers test that first. A string "ok" gives ok without
  // quotes, true gives true and 3 gives 3.
  auto it = report.find(key);
  if (it == report.end() || it->is_null()) return "";
  if (it->is_string()) return base::term::ShowTerminalControls(it->get<std::string>());
  return json::Marshal(*it);
}

// `s` padded with blanks to `width` characters (code points, not bytes); longer text stays whole.
std::string PadRight(std::string s, size_t width) {
  size_t runes = 0;
  // The body sets `n` to the bytes of the character at `i` before the loop's step adds it. "é" in
  // UTF-8 has two bytes but counts once, so a width of 12 adds 11 blanks.
  for (size_t i = 0, n = 0; i < s.size(); i += n, ++runes) base::text::DecodeRune(std::string_view(s).substr(i), &n);
  if (runes < width) s.append(width - runes, ' ');
  return s;
}

// Formats one element of "controls". An element that is not an object still gets its line, with
// blank columns and UNSATISFIED, so the number of lines matches the array.
std::string ControlLine(const json::Value& control) {
  std::string id, name;
  bool satisfied = false;
  if (control.is_object()) {
    id = Member(control, "control_id");
    name = Member(control, "control_name");
    auto it = control.find("satisfied");
    // Nothing but the JSON value true counts: the string "true", 1, null or a missing member all
    // read as UNSATISFIED.
    satisfied = it != control.end() && it->is_boolean() && it->get<bool>();
  }
  return "  " + PadRight(std::move(id), 12) + " " + PadRight(std::move(name), 40) + " " +
         (satisfied ? "satisfied" : "UNSATISFIED") + "\n";
}

}  // namespace

std::string IndentedObject(std::string_view body) {
  auto parsed = json::Parse(json::FirstValueText(body));
  if (!parsed || !parsed->is_object()) return "null\n";
  json::Writer w("  ");
  w.SortedValue(*parsed);
  return w.str() + "\n";
}

// The status is tested before the body is parsed, so a JSON error object is never laid out as a
// report. Status 404 with body "gone" gives "Error (status 404): gone".
std::string ReportText(int status, std::string_view body) {
  // The server's text stays on the line talmo prints it in.
  if (status >= 400) {
    return "Error (status " + std::to_string(status) + "): " + base::term::ShowTerminalControls(body) + "\n";
  }
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return base::term::ShowTerminalControls(body) + "\n";
  const json::Value& r = *parsed;
  std::string out = "Compliance report for framework: " + Member(r, "framework") + "\n";
  out += "Generated: " + Member(r, "generated_at") + "\n";
  out += "Window: " + Member(r, "window_start") + " .. " + Member(r, "window_end") + "\n";
  // Shown for reading only: the report command's exit status depends on the exchange and not on
  // this value.
  out += "Chain valid: " + Member(r, "chain_valid") + "\n";
  out += "Report hash: " + Member(r, "report_hash") + "\n";
  out += "\nControls:\n";
  // A missing or non-array member leaves the heading with no lines under it.
  if (auto it = r.find("controls"); it != r.end() && it->is_array()) {
    for (const json::Value& control : *it) out += ControlLine(control);
  }
  return out;
}

// Clears `*valid` first, so the early return for an unreadable body counts as a failed chain.
// {"valid":true,"tip":"ab"} with label "Compliance" gives "Compliance chain: valid (tip ab)"; {}
// is readable and gives INVALID with nothing after "tip"; {"valid":"yes"} is an invalid response.
std::string ChainVerdictLine(std::string_view label, std::string_view body, bool* valid) {
  *valid = false;
  auto parsed = json::Parse(body);
  // Members are matched as a record decoder matches them (exact name, else ignoring case); null
  // leaves a member at its zero value.
  const json::Value* v = parsed && parsed->is_object() ? json::FindMember(*parsed, "valid") : nullptr;
  const json::Value* tip = parsed && parsed->is_object() ? json::FindMember(*parsed, "tip") : nullptr;
  if (!parsed || !parsed->is_object() || (v && !v->is_null() && !v->is_boolean()) ||
      (tip && !tip->is_null() && !tip->is_string())) {
    return "Invalid response: " + base::term::ShowTerminalControls(body) + "\n";
  }
  *valid = v && v->is_boolean() && v->get<bool>();
  return std::string(label) + " chain: " + (*valid ? "valid" : "INVALID") + " (tip " +
         (tip && tip->is_string() ? base::term::ShowTerminalControls(tip->get<std::string>()) : "") + ")\n";
}

std::unique_ptr<cli::Command> NewReportCommand(const Options& options) {
  auto c = std::make_unique<cli::Command>(
      "report", "Generate a compliance report",
      "Generate a framework-mapped compliance report from a running RERUZODAROV instance.");
  c->Flags().String(nullptr, "framework", "talmo-network",
                    "Compliance framework (gdpr, soc2, iso42001, hipaa, pci-dss, talmo-network)");
  c->Flags().Int(nullptr, "window-days", 30, "Report window in days");
  // Copies the options, since the handler runs after the caller's object may be gone.
  c->handler = [options](cli::Command& cmd, const std::vector<std::string>&) -> base::Result<void> {
    json::Value request = json::Value::object();
    request["framework"] = cmd.GetString("framework");
    request["window_days"] = cmd.LookupFlag("window-days")->int_value();
    Printer out = PrinterFor(cmd.Out(), options.is_terminal);
    Outcome outcome;
    // No stream is passed, because ReportText needs the whole body to parse it.
    auto r = Send({"POST", options.server_url + "/api/v1/governance/compliance/report", json::MarshalSorted(request),
                   "application/json"},
                  options.limits);
    outcome.Exchange(r);
    out.Print(r ? ReportText(r->status, r->body)
                : "Error: " + base::term::ShowTerminalControls(r.error().Text()) + "\n");
    return outcome.Exit();
  };
  return c;
}

std::unique_ptr<cli::Command> NewVerifyCommand(const Options& options) {
  auto c = std::make_unique<cli::Command>(
      "verify", "Verify governance chain integrity",
      "Verify compliance event chain and identity revocation list integrity from a running RERUZODAROV instance.");
  c->Flags().Bool(nullptr, "compliance", false, "Verify compliance event chain");
  c->Flags().Bool(nullptr, "revocation", false, "Verify identity revocation chain");
  c->handler = [options](cli::Command& cmd, const std::vector<std::string>&) -> base::Result<void> {
    bool compliance = cmd.GetBool("compliance");
    bool revocation = cmd.GetBool("revocation");
    // With neither flag both chains are checked; with one flag, that chain alone.
    if (!compliance && !revocation) compliance = revocation = true;
    Printer out = PrinterFor(cmd.Out(), options.is_terminal);
    Outcome outcome;
    // Each check reports by itself, so a failure of the first does not stop the second.
    auto check = [&](std::string_view label, std::string_view path) {
      auto r = Send({"GET", options.server_url + std::string(path), std::nullopt, ""}, options.limits);
      // Records the HTTP status, which ChainVerdictLine does not see: a reply of 500 whose body
      // says "valid": true prints as valid but still fails the command.
      outcome.Exchange(r);
      // Leaves this check alone, not the handler; the failure is already recorded, so Chain() is
      // not needed.
      if (!r) return out.Print("Error: " + base::term::ShowTerminalControls(r.error().Text()) + "\n");
      bool valid = false;
      out.Print(ChainVerdictLine(label, r->body, &valid));
      outcome.Chain(valid);
    };
    if (compliance) check("Compliance", "/api/v1/governance/compliance/chain/verify");
    if (revocation) check("Revocation", "/api/v1/governance/identity/revocation/verify");
    return outcome.Exit();
  };
  return c;
}

}  // namespace talmo::cmd::governance
