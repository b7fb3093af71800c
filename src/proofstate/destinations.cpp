/*
 * Decides which servers may receive the user's bearer token and words the refusal for the others.
 * CredentialGateway takes the binding's gateway, or else the login's, and has
 * RequireCredentialDestination check first that gateway and then the ledger against
 * auth.Destinations. The check compares origins through SameServerAsOneOf, so paths play no part
 * in it. On a mismatch CredentialRefusal builds one message with two commands to paste, passing
 * recorded values through CommandWord. RequireSecureGateway is a separate check of the transport,
 * which CredentialGateway does not call.
 */
#include "proofstate/destinations.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/url.h"

namespace talmo::proofstate {

namespace {

// The empty string stands for "no usable origin". SameServerAsOneOf has to reject it before
// comparing, or two unparsable addresses would count as the same server.
std::string OriginOf(std::string_view url) {
  auto u = base::url::Parse(base::text::TrimSpace(url));
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  return base::url::Origin(*u);
}


// The words of one message's commands. A value that cannot be offered stands as its placeholder,
// and the message names the record that holds it.
struct MessageWords {
  std::vector<std::string> withheld;
  // Call this only for values that really go into the message: a refused value adds `where` to the
  // list that Note prints. A place is listed once, even when its value is asked for by both
  // commands.
  std::string Word(std::string_view value, std::string_view placeholder, std::string where) {
    if (auto w = CommandWord(value)) return std::move(*w);
    if (std::find(withheld.begin(), withheld.end(), where) == withheld.end()) withheld.push_back(std::move(where));
    return std::string(placeholder);
  }
  std::string Note() const {
    if (withheld.empty()) return "";
    std::string list;
    for (const std::string& w : withheld) list += (list.empty() ? "" : ", ") + w;
    return " (not written out to paste, as it holds a control character or is longer than " +
           std::to_string(kMaxCommandWord) + " bytes: " + list + ")";
  }
};

}  // namespace

// An empty value is refused too, since it would leave an option without its argument. The length
// limit applies to the raw bytes, so a quoted result can be longer than kMaxCommandWord.
std::optional<std::string> CommandWord(std::string_view value) {
  // The terminal must show every byte as itself, so what the user copies is what was recorded.
  if (value.empty() || value.size() > kMaxCommandWord || base::term::ShowTerminalControls(value) != value) {
    return std::nullopt;
  }
  // "~" and "=" expand at the start of a word (and "~" after "=" in bash); "#" starts a comment.
  bool plain = value.front() != '#' && value.front() != '=';
  // One byte outside the list is enough to have the whole word quoted; it is not refused. "a=b"
  // stays bare, "=b" is quoted for its first character, and "~x" or "a b" because "~" and the
  // space are not listed. Bytes above 127 are quoted as well.
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._:/@%+=,").find(ch) != std::string_view::npos);
  }
  return plain ? std::string(value) : base::text::ShellQuote(value);
}

std::string AddressText(std::string_view url) {
  // A URL of exactly 200 bytes is shown whole; one of 201 is abbreviated and followed by " (201
  // bytes)".
  if (url.size() <= kMaxCommandWord) return base::text::Quote(url);
  return base::text::Quote(base::text::Abbreviate(url, kMaxCommandWord)) + " (" + std::to_string(url.size()) +
         " bytes)";
}

std::string TrimBaseURL(std::string_view url) {
  url = base::text::TrimSpace(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string DerivedLedgerURL(std::string_view gateway_url, std::string_view project_id) {
  // Trimming first keeps a single slash at the join: gateway "G/" and project "p" give
  // "G/git/p.git".
  return TrimBaseURL(gateway_url) + "/git/" + base::url::SegmentEscape(project_id) + ".git";
}

std::string LedgerURL(std::string_view proof_ledger_url, std::string_view gateway_url, std::string_view project_id) {
  std::string ledger(base::text::TrimSpace(proof_ledger_url));
  return ledger.empty() ? DerivedLedgerURL(gateway_url, project_id) : ledger;
}

namespace {
std::mutex userGatewaysMu;
// The function-local static is built on first call, so a source can be installed during another
// file's static initialisation. Callers hold userGatewaysMu while they use the reference.
std::function<std::vector<std::string>()>& userGatewaysSource() {
  static std::function<std::vector<std::string>()> source;
  return source;
}
}  // namespace

void SetUserConfiguredGateways(std::function<std::vector<std::string>()> source) {
  std::lock_guard lock(userGatewaysMu);
  userGatewaysSource() = std::move(source);
}

std::vector<std::string> UserConfiguredGateways() {
  std::function<std::vector<std::string>()> source;
  {
    std::lock_guard lock(userGatewaysMu);
    // The source is copied under the lock and called after it is released, so a slow source does
    // not block others and one that calls SetUserConfiguredGateways does not deadlock.
    source = userGatewaysSource();
  }
  std::vector<std::string> out;
  if (!source) return out;
  for (const std::string& u : source()) {
    std::string trimmed = TrimBaseURL(u);
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

std::vector<std::string> LoginDestinations(const LoginRecord& login) {
  std::vector<std::string> out;
  // A login without a ledger needs no entry for it: the derived ledger lies under the gateway's
  // address, and destinations are matched by server, not by path.
  for (const std::string* u : {&login.GatewayURL, &login.AuthServerURL, &login.ProofLedgerURL}) {
    if (!u->empty()) out.push_back(*u);
  }
  return out;
}

bool SameServerAsOneOf(std::string_view url, const std::vector<std::string>& destinations) {
  const std::string origin = OriginOf(url);
  if (origin.empty()) return false;
  for (const auto& d : destinations) {
    if (OriginOf(d) == origin) return true;
  }
  return false;
}

std::string LoginCommand(std::string_view gateway, std::string_view ledger) {
  std::string cmd = "talmo auth login --gateway " + std::string(gateway);
  if (!ledger.empty()) cmd += " --ledger " + std::string(ledger);
  // The token is read from standard input (a terminal asks for it without echoing it), so it is
  // never part of the command line; without it the command has no token to log in with.
  return cmd + " --token -";
}

base::Error CredentialRefusal(const std::vector<std::string>& destinations, const RecordedAddresses& recorded,
                              const RefusedAddress& refused) {
  // Each address once: a login's gateway is often its credential server too.
  std::vector<std::string> unique;
  // Trimming comes before the duplicate test, so "G" and "G/" are listed once. The order of the
  // destinations is kept, which matters because the first may be offered as the gateway below.
  for (const std::string& d : destinations) {
    std::string t = TrimBaseURL(d);
    if (!t.empty() && std::find(unique.begin(), unique.end(), t) == unique.end()) unique.push_back(std::move(t));
  }
  std::string list;
  for (const std::string& u : unique) list += (list.empty() ? "" : ", ") + AddressText(u);

  const bool in_binding_file = refused.named_by == kConfigFile;
  // A binding that records no ledger still implies one. With bound gateway "G" and project "p"
  // this is "G/git/p.git", so a refused ledger with that address is put down to the user's binding
  // and not to the working tree's file alone.
  const std::string bound_ledger = recorded.Bound && recorded.BoundLedgerURL.empty()
                                       ? DerivedLedgerURL(recorded.BoundGatewayURL, refused.project)
                                       : recorded.BoundLedgerURL;
  const bool by_binding =
      in_binding_file && recorded.Bound &&
      TrimBaseURL(refused.ledger ? bound_ledger : recorded.BoundGatewayURL) == TrimBaseURL(refused.url);

  std::string msg = std::string(refused.binding ? "refusing to bind this repository to "
                                                : "refusing to send your TALMO credential to ") +
                    AddressText(refused.url) + ": ";
  if (by_binding) {
    msg += "your own binding of this repository (`talmo project init`) names that address";
  } else {
    msg += "only " + std::string(refused.named_by) + " in the working tree names that address";
    if (in_binding_file && recorded.Bound) msg += ", not your binding of this repository";
  }
  const bool none = unique.empty() && !recorded.Bound;
  if (unique.empty()) {
    msg += ", and no login or binding of yours records it";
  } else if (recorded.Exported) {
    msg += ", and your exported TALMO_TOKEN may go only to " + list;
  } else {
    msg += ", and your login was verified for " + list + " only";
  }

  MessageWords words;
  const std::string refused_where =
      by_binding ? "the address your binding records" : "the address " + std::string(refused.named_by) + " names";
  // The gateway the user's own records trust: the login's, else the binding's when trusted.
  std::string safe_gateway = recorded.LoginGatewayURL;
  std::string safe_where = "your login's gateway";
  // The binding's gateway is suggested only when it is itself an allowed destination; otherwise
  // the command meant to keep the token in place could name the very server being refused.
  if (safe_gateway.empty() && recorded.Bound && SameServerAsOneOf(recorded.BoundGatewayURL, destinations)) {
    safe_gateway = recorded.BoundGatewayURL;
    safe_where = "your binding's gateway";
  }
  if (safe_gateway.empty() && !unique.empty()) {
    safe_gateway = unique.front();
    safe_where = "the gateway your token may go to";
  }
  // Evaluated only where a command needs the gateway, so that the closing note does not mention a
  // withheld gateway that neither command uses.
  auto gateway_word = [&] { return safe_gateway.empty() ? "<url>" : words.Word(safe_gateway, "<url>", safe_where); };

  std::string keep;
  if (!in_binding_file) {
    // auth.json is rewritten by a login; one to the login's own gateway sends the token nowhere new.
    keep = LoginCommand(recorded.LoginGatewayURL.empty()
                            ? std::string("<url>")
                            : words.Word(recorded.LoginGatewayURL, "<url>", "your login's gateway"));
  } else {
    keep = "talmo project init --project " +
           (refused.project.empty()
                ? std::string("<id>")
                : words.Word(refused.project, "<id>", "the project id " + std::string(kConfigFile) + " names"));
    const bool gateway_wrong = recorded.Bound && !SameServerAsOneOf(recorded.BoundGatewayURL, destinations);
    // An empty bound ledger is not wrong by itself: it is derived from the gateway, so correcting
    // the gateway corrects it too and no --ledger is needed.
    const bool ledger_wrong =
        recorded.Bound && !recorded.BoundLedgerURL.empty() && !SameServerAsOneOf(recorded.BoundLedgerURL, destinations);
    // Without a binding of the user's, `project init` takes the login's gateway; without a login
    // either, it needs one named.
    if (gateway_wrong || ledger_wrong || (!recorded.Bound && recorded.LoginGatewayURL.empty())) {
      keep += " --gateway " + gateway_word();
    }
    // The replacement ledger is the login's own if it has one, else the one derived from the
    // gateway chosen above, else a placeholder.
    if (ledger_wrong) {
      keep += " --ledger " +
              (!recorded.LoginLedgerURL.empty() ? words.Word(recorded.LoginLedgerURL, "<url>", "your login's ledger")
               : safe_gateway.empty()
                   ? std::string("<url>")
                   : words.Word(DerivedLedgerURL(safe_gateway, refused.project), "<url>",
                                "the ledger of " + safe_where + " for the project id " + std::string(kConfigFile) +
                                    " names"));
    }
  }
  // Trusting a ledger still takes a gateway, because the login command requires one: the gateway
  // the ledger was checked with, or the trusted one when none was given. A refused gateway needs
  // only itself.
  const std::string trust =
      refused.ledger
          ? LoginCommand(refused.gateway.empty()
                             ? gateway_word()
                             : words.Word(TrimBaseURL(refused.gateway), "<url>", "the gateway that ledger goes with"),
                         words.Word(refused.url, "<url>", refused_where))
          : LoginCommand(words.Word(refused.url, "<url>", refused_where));
  msg += none ? "; name the gateway you mean: `" + keep + "`"
              : "; to keep your token where it is, run `" + keep + "`";
  msg += "; only if you trust that address with your token, run `" + trust + "`";
  // This must stay after both commands are built, as building them fills the list of withheld
  // values.
  msg += words.Note();
  return base::Error(std::move(msg), base::ErrorKind::kPermission);
}

base::Result<void> RequireCredentialDestination(const AuthRecord& auth, const RefusedAddress& refused) {
  // With no destinations recorded nothing matches, so the address is refused.
  if (SameServerAsOneOf(refused.url, auth.Destinations)) return {};
  return base::Fail(CredentialRefusal(auth.Destinations, auth.Recorded, refused));
}

base::Result<std::string> CredentialGateway(const AuthRecord& auth, const RepositoryConfig& cfg) {
  const bool from_binding = !cfg.GatewayURL.empty();
  const std::string gateway = from_binding ? cfg.GatewayURL : auth.GatewayURL;
  if (gateway.empty()) return gateway;
  // The file named in a refusal follows the choice above: the binding's file if it gave the
  // gateway, else the login's.
  TALMO_TRY(RequireCredentialDestination(
      auth, {.url = gateway, .named_by = from_binding ? kConfigFile : kAuthFile, .project = cfg.ProjectID}));
  // A derived ledger shares the server of the gateway that has just passed, so in practice this
  // second check bears on a ledger URL the binding spells out.
  const std::string ledger = LedgerURL(cfg.ProofLedgerURL, gateway, cfg.ProjectID);
  TALMO_TRY(RequireCredentialDestination(
      auth, {.url = ledger, .ledger = true, .project = cfg.ProjectID, .gateway = gateway}));
  return gateway;
}

base::Result<void> RequireSecureGateway(std::string_view url) {
  auto u = base::url::Parse(base::text::TrimSpace(url));
  // A malformed address is the client's to name ("invalid TALMO gateway URL").
  if (!u || u->host.empty() || base::url::SecureOrLoopback(*u)) return {};
  return base::Fail(base::Error("refusing " + base::text::Quote(url) +
                                    ": the bearer token travels only over https://, or over plain http:// to this "
                                    "machine; use an https:// URL",
                                base::ErrorKind::kInvalid));
}

}  // namespace talmo::proofstate
