#include "proofstate/destinations.h"

#include <mutex>
#include <utility>

#include "base/text.h"
#include "base/url.h"

namespace talmo::proofstate {

namespace {

std::string OriginOf(std::string_view url) {
  auto u = base::url::Parse(base::text::TrimSpace(url));
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  return base::url::Origin(*u);
}

}  // namespace

std::string TrimBaseURL(std::string_view url) {
  url = base::text::TrimSpace(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string DerivedLedgerURL(std::string_view gateway_url, std::string_view project_id) {
  return TrimBaseURL(gateway_url) + "/git/" + base::url::PathSegmentEscape(project_id) + ".git";
}

namespace {
std::mutex userGatewaysMu;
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

base::Result<void> RequireCredentialDestination(const AuthRecord& auth, std::string_view url,
                                                std::string_view named_by, bool ledger) {
  if (SameServerAsOneOf(url, auth.Destinations)) return {};
  std::string recorded;
  for (const auto& d : auth.Destinations) recorded += (recorded.empty() ? "" : ", ") + base::text::Quote(d);
  const std::string quoted = base::text::Quote(url);
  std::string msg = "refusing to send your TALMO credential to " + quoted + ": only " + std::string(named_by) +
                    " in the working tree names that address";
  msg += recorded.empty() ? ", and your own login records no address for it"
                          : ", and your own login was verified for " + recorded + " only";
  msg += ledger ? "; run `talmo auth login --gateway <url> --ledger " + quoted + "` yourself to use it"
                : "; run `talmo auth login --gateway " + quoted + "` yourself to use it";
  return base::Fail(base::Error(std::move(msg), base::ErrorKind::kPermission));
}

base::Result<std::string> CredentialGateway(const AuthRecord& auth, const RepositoryConfig& cfg) {
  const bool from_binding = !cfg.GatewayURL.empty();
  const std::string gateway = from_binding ? cfg.GatewayURL : auth.GatewayURL;
  if (gateway.empty()) return gateway;
  TALMO_TRY(RequireCredentialDestination(auth, gateway, from_binding ? ".talmo/config.json" : ".talmo/auth.json"));
  std::string ledger(base::text::TrimSpace(cfg.ProofLedgerURL));
  if (ledger.empty()) ledger = DerivedLedgerURL(gateway, cfg.ProjectID);
  TALMO_TRY(RequireCredentialDestination(auth, ledger, ".talmo/config.json", true));
  return gateway;
}

base::Result<void> RequireSecureGateway(std::string_view url) {
  auto u = base::url::Parse(base::text::TrimSpace(url));
  if (!u || base::text::ToLower(u->scheme) != "http" || base::url::IsLoopbackHost(u->Hostname())) return {};
  return base::Fail(base::Error("refusing " + base::text::Quote(url) +
                                    ": the bearer token would travel over plain http:// to a host that is not "
                                    "this machine; use an https:// URL",
                                base::ErrorKind::kInvalid));
}

}  // namespace talmo::proofstate
