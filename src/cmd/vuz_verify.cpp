// `vuz verify`: judges a signed evidence bundle, from a file or from a proof-ledger ref fetched
// into a throw-away bare repository.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "base/fs.h"
#include "base/json.h"
#include "base/git.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/vuz_session.h"
#include "nativeproof/coordinator.h"
#include "proofstate/repository.h"
#include "vuz_core/key_store.h"
#include "vuz_core/policy.h"
#include "vuz_core/session_head.h"
#include "vuz_core/workspace.h"

namespace talmo::cmd {

namespace {

constexpr std::string_view kLedgerRefPrefix = "refs/talmo/vuz/";
// Where the fetched ref is kept inside the temporary repository.
constexpr std::string_view kFetchedRef = "refs/talmo/verify";

base::Result<void> PrintReport(cli::Command& cmd, const vuz_core::ValidationReport& report) {
  base::json::Writer w("  ");
  to_json(w, report);
  auto text = std::move(w).Finish();
  if (!text) return base::Fail(std::move(text).error());
  // The report holds the bundle's texts: JSON escapes C0 controls, and C1 controls and direction
  // marks are written as escapes JSON reads alike.
  cmd.Out() << base::term::ShowTerminalControls(*text, true) << "\n";
  return {};
}

// Runs git with `args` as a read (never waiting on a prompt); the error carries git's own words.
base::Result<std::string> Git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  return base::git::ReadOutput(base::Context::Background(), dir, args);
}

// The ledger ref a --from-ref value names: a session id is the ref that session was published
// to; anything else must be a full, well-formed ref name.
base::Result<std::string> LedgerRef(const std::string& value) {
  if (vuz_core::IsSessionID(value)) return std::string(kLedgerRefPrefix) + value;
  if (!base::text::HasPrefix(value, "refs/")) {
    return base::Fail(fmt::format("invalid evidence ref {}: give a session id or a full ref name",
                                  base::text::Quote(value)));
  }
  if (!Git(".", {"check-ref-format", value})) {
    return base::Fail(fmt::format("invalid evidence ref {}", base::text::Quote(value)));
  }
  return value;
}

void NoteTrustedKey(cli::Command& cmd, const vuz_core::VerifiedBundleFile& verified, const vuz_core::KeyStore& keys);

// A report rejected for its signature when no key was given: what is missing, and where the key is.
void NoteMissingKey(cli::Command& cmd, const vuz_core::ValidationReport& report) {
  if (report.Status != "rejected" || !cmd.GetString("key").empty()) return;
  for (const auto& c : report.Checks) {
    if (c.Name != "signature" || c.Passed || c.Detail != "signature not verifiable with configured keys") continue;
    cmd.Err() << "[talmo vuz verify] no --key given, so the signature could not be checked: give the key store of "
                 "the repository that signed the bundle, such as --key .talmo/keys\n";
    return;
  }
}

base::Result<void> VerifyFromRef(cli::Command& cmd, const std::string& value, const vuz_core::KeyStore* keys,
                                 const vuz_core::Policy* policy) {
  cmd.Out() << "[talmo vuz verify] fetching from ref: " << value << "\n";
  auto ref = LedgerRef(value);
  if (!ref) return base::Fail(std::move(ref).error());
  const std::string remote = cmd.GetString("remote");
  std::string remoteURL = remote;
  if (remote.find("://") == std::string::npos) {
    auto url = Git(".", {"remote", "get-url", "--", remote});
    if (!url) return base::Fail(base::Wrap(fmt::format("resolve remote {}", base::text::Quote(remote)), std::move(url).error()));
    remoteURL = std::string(base::text::TrimSpace(*url));
  }
  // This repository's login authenticates the fetch, only at a server the user's own records let
  // its token go to (and never over plain http beyond this machine); any other remote is asked
  // without it.
  std::string token;
  if (auto repo = proofstate::Open(".")) {
    if (auto auth = repo->LoadAuth(); auth && proofstate::SameServerAsOneOf(remoteURL, auth->Destinations)) {
      if (auto u = base::url::Parse(remoteURL); u && base::url::SecureOrLoopback(*u)) token = auth->Token;
    }
  }

  base::fs::TempDir tmp("talmo-verify-ref");
  if (tmp.path().empty()) return base::Fail("create temporary directory for the evidence ref");
  const std::filesystem::path repo = tmp.path() / "repo.git";
  if (auto init = Git(tmp.path(), {"init", "--bare", "--quiet", repo.string()}); !init) {
    return base::Fail(base::Wrap("init temp repo", std::move(init).error()));
  }
  const std::string refspec = "+" + *ref + ":" + std::string(kFetchedRef);
  // A ledger ref holds one session's small files: a remote that has not sent them in two minutes
  // is not going to.
  const auto bounded = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  if (auto fetched = nativeproof::FetchLedgerRef(bounded, repo, remoteURL, refspec, token, tmp.path() / "askpass");
      !fetched) {
    base::Error why = base::Wrap(fmt::format("fetch {} from {}", *ref, remote), std::move(fetched).error());
    // Git's words name no way on: the remote is the proof ledger, not the code's remote.
    if (why.Text().find("couldn't find remote ref") != std::string::npos) {
      return base::Fail(base::Error(
          fmt::format("{} holds no evidence ref {}: --remote must be the proof ledger's URL (the --ledger given at "
                      "login, else <gateway>/git/<project id>.git), and the session must have been published there; "
                      "git said: {}",
                      cmd.Changed("remote") ? "the remote " + base::text::Quote(remote)
                                            : "the remote " + base::text::Quote(remote) + " (used as no --remote was given)",
                      *ref, why.Text()),
          base::ErrorKind::kNotFound));
    }
    return base::Fail(std::move(why));
  }
  cmd.Out() << "[talmo vuz verify] ref fetched, extracting bundle...\n";

  // The published commit holds the bundle at its top as bundle.json.
  const std::string object = std::string(kFetchedRef) + ":bundle.json";
  auto size = Git(repo, {"cat-file", "-s", object});
  if (!size) return base::Fail(base::Wrap(fmt::format("read bundle.json of {}", *ref), std::move(size).error()));
  const std::string_view sizeText = base::text::TrimSpace(*size);
  uint64_t bytes = 0;
  const auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), bytes);
  if (ec != std::errc() || end != sizeText.data() + sizeText.size() || bytes > base::fs::kDefaultReadLimit) {
    return base::Fail(fmt::format("bundle.json of {} is too large", *ref));
  }
  auto blob = Git(repo, {"cat-file", "blob", object});
  if (!blob) return base::Fail(base::Wrap(fmt::format("read bundle.json of {}", *ref), std::move(blob).error()));
  const std::filesystem::path bundleFile = tmp.path() / "bundle.json";
  TALMO_TRY(base::fs::WriteFile(bundleFile, *blob, 0600));

  auto verified = vuz_core::VerifyBundleFile(bundleFile, keys, policy);
  if (!verified) return base::Fail(std::move(verified).error());
  TALMO_TRY(PrintReport(cmd, verified->Report));
  if (keys != nullptr) NoteTrustedKey(cmd, *verified, *keys);
  NoteMissingKey(cmd, verified->Report);
  return {};
}

// A bundle of a session of this repository that this user recorded: the session's files must
// still extend the head the user's state keeps for it. A bundle verifies wherever it is: the head
// is compared only when the session is present here (the project of the current directory), as
// heads name their sessions relative to the repository; bundles of sessions recorded elsewhere,
// or whose directory is gone, are judged on their own.
base::Result<void> RequireRecordedHead(const std::string& sessionID) {
  if (!vuz_core::IsSessionID(sessionID)) return {};
  const std::filesystem::path sessions = vuz_core::SessionsRoot(".");
  std::error_code ec;
  if (!std::filesystem::exists(vuz_core::DefaultLayout(sessions, sessionID).Session, ec)) return {};
  auto head = vuz_core::ReadSessionHead(sessionID);
  if (!head) return base::Fail(std::move(head).error());
  if (!*head) return {};
  auto ws = vuz_core::LoadSession(sessions, sessionID);
  if (!ws) return base::Fail(base::Wrap("load session " + sessionID + " to compare it with its recorded head", std::move(ws).error()));
  return (*ws)->CheckHead();
}

// One line on standard error beside the report: which key verified the signature, and what the
// user's own store records of that key: for this repository, for another one (outside any
// repository too), only its seed, or nothing. A key directory given with --key may be one the
// bundle's maker supplied; a report that says "certified" does not show that.
void NoteTrustedKey(cli::Command& cmd, const vuz_core::VerifiedBundleFile& verified, const vuz_core::KeyStore& keys) {
  const auto& checks = verified.Report.Checks;
  const bool signatureValid = std::any_of(checks.begin(), checks.end(), [](const vuz_core::CheckResult& c) {
    return c.Name == "signature" && c.Passed && !c.Skipped;
  });
  if (!signatureValid || !verified.Bundle.Signature) return;
  // The key id is the bundle's text: it stays on this line, every control written out.
  const std::string keyID = base::term::ShowTerminalControls(verified.Bundle.Signature->KeyID);
  std::string line = "[talmo vuz verify] signature verified with key " + keyID + " from " + keys.Dir().string();
  const std::string& signer = verified.Bundle.Signature->KeyID;
  auto repo = proofstate::Open(".");
  const vuz_core::KeyOrigin origin = vuz_core::LookUpKey(signer);
  if (repo && vuz_core::IsRecordedKey(repo->TALMODir() / "keys", signer)) {
    line += ", the signing key your credential store records for this repository";
  } else if (origin.recordedFor) {
    line += ", the signing key your credential store records for " +
            base::term::ShowTerminalControls(*origin.recordedFor);
    if (repo) line += ", not for this one";
  } else if (origin.seedHeld) {
    line += ", a key whose seed your credential store holds, with no record of the repository it signs for";
  } else {
    line += "; your credential store records no such key: it is a key supplied with the bundle, not one you "
            "registered";
  }
  cmd.Err() << line << "\n";
}

base::Result<void> Verify(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string fromRef = cmd.GetString("from-ref");
  if (fromRef.empty() && args.empty()) return base::Fail("either a bundle file path or --from-ref is required");
  std::optional<vuz_core::KeyStore> keys;
  if (const std::string dir = cmd.GetString("key"); !dir.empty()) {
    TALMO_TRY(base::fs::MkdirAll(dir, 0700));
    auto ks = vuz_core::NewKeyStore(dir);
    if (!ks) return base::Fail(std::move(ks).error());
    keys = std::move(*ks);
  }
  std::optional<vuz_core::Policy> policy;
  if (const std::string path = cmd.GetString("policy"); !path.empty()) {
    auto text = base::fs::ReadFile(path);
    if (!text) return base::Fail(base::Wrap("read policy", std::move(text).error()));
    auto p = vuz_core::DecodePolicy(*text);
    if (!p) return base::Fail(base::Wrap("parse policy", std::move(p).error()));
    policy = std::move(*p);
  }
  if (!fromRef.empty()) return VerifyFromRef(cmd, fromRef, keys ? &*keys : nullptr, policy ? &*policy : nullptr);
  auto verified = vuz_core::VerifyBundleFile(args[0], keys ? &*keys : nullptr, policy ? &*policy : nullptr);
  if (!verified) return base::Fail(std::move(verified).error());
  TALMO_TRY(RequireRecordedHead(verified->Bundle.SessionID));
  TALMO_TRY(PrintReport(cmd, verified->Report));
  if (keys) NoteTrustedKey(cmd, *verified, *keys);
  NoteMissingKey(cmd, verified->Report);
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewVuzVerifyCommand() {
  auto verify = std::make_unique<cli::Command>(
      "verify <bundle.json>", "Verify a signed evidence bundle",
      "Verify a signed evidence bundle from a file, or from a Zerur Adivod\n"
      "evidence ref with --from-ref.\n"
      "\n"
      "--from-ref <ref> fetches and verifies directly from a Zerur Adivod ref\n"
      "against the CLI's own vuz.VerifyBundle. This is a client-side sanity check\n"
      "for local debugging of what the server should see, not a claim that it's\n"
      "running the same code the server runs.");
  verify->Flags().String(nullptr, "key", "", "path to a key store directory for signature verification");
  verify->Flags().String(nullptr, "policy", "", "path to a policy.json file for replay");
  verify->Flags().String(nullptr, "from-ref", "", "verify from a Zerur Adivod evidence ref instead of a file");
  verify->Flags().String(nullptr, "remote", "origin", "Git remote name or URL that --from-ref fetches from");
  verify->handler = [](cli::Command& cmd, const std::vector<std::string>& args) { return Verify(cmd, args); };
  return verify;
}

}  // namespace talmo::cmd
