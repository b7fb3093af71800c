#include "proofstate/repository.h"

#include <algorithm>
#include <system_error>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/git.h"
#include "base/fsync.h"
#include "base/proc.h"
#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "base/x25519.h"
#include "proofstate/origin.h"

namespace talmo::proofstate {

namespace {

namespace stdfs = std::filesystem;
using base::Fail;
using base::Result;

constexpr std::string_view kDigestPrefix = "sha256:";

std::string TrimGatewayURL(std::string_view url) {
  std::string_view s = base::text::TrimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Runs git with `args` in `dir` as a read; the error carries git's own complaint when it gave one.
Result<std::string> Git(const stdfs::path& dir, const std::vector<std::string>& args) {
  return base::git::ReadOutput(base::Context::Background(), dir, args);
}

// The names of the ".json" files (not directories) in `dir`, in ascending byte order.
Result<std::vector<std::string>> JSONFileNames(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return Fail(base::ErrnoError("open " + dir.string(), ec.value()));
  std::vector<std::string> names;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(base::ErrnoError("readdirent " + dir.string(), ec.value()));
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (name.ends_with(".json")) names.push_back(std::move(name));
  }
  if (ec) return Fail(base::ErrnoError("readdirent " + dir.string(), ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

Result<Transaction> LoadTransactionFile(const stdfs::path& path) {
  auto data = base::fs::ReadFile(path);
  if (!data) return Fail(std::move(data).error());
  Transaction tx;
  TALMO_TRY(base::json::Decode(*data, tx));
  if (tx.SchemaVersion != kTransactionSchema) {
    return Fail(base::Error("unsupported transaction schema " + base::text::Quote(tx.SchemaVersion),
                            base::ErrorKind::kUnsupported));
  }
  return tx;
}

// Fills the schema when empty, CreatedAt when empty and UpdatedAt always, then writes `tx`.
Result<void> StampAndWrite(const stdfs::path& path, Transaction tx) {
  if (tx.SchemaVersion.empty()) tx.SchemaVersion = std::string(kTransactionSchema);
  const std::string now = base::FormatRFC3339Nano(base::Now());
  if (tx.CreatedAt.empty()) tx.CreatedAt = now;
  tx.UpdatedAt = now;
  return WriteJSONAtomic(path, tx, 0600);
}

// A session id names a file, so it must be one path element.
Result<void> CheckSessionID(std::string_view session) {
  if (base::fs::IsSafePathElement(session)) return {};
  return Fail(base::Error("invalid session id " + base::text::Quote(session), base::ErrorKind::kInvalid));
}

// Every readable transaction file of `dir` in file-name order; a missing directory holds none.
Result<std::vector<Transaction>> LoadTransactionFiles(const stdfs::path& dir) {
  auto names = JSONFileNames(dir);
  if (!names) {
    if (names.error().Is(base::ErrorKind::kNotFound)) return std::vector<Transaction>{};
    return Fail(std::move(names).error());
  }
  std::vector<Transaction> out;
  for (const auto& name : *names) {
    if (auto tx = LoadTransactionFile(dir / name)) out.push_back(std::move(*tx));
  }
  return out;
}

}  // namespace

bool ValidTransactionDigest(std::string_view digest) {
  if (digest.starts_with(kDigestPrefix)) digest.remove_prefix(kDigestPrefix.size());
  return digest.size() == 64 &&
         std::all_of(digest.begin(), digest.end(), [](char c) { return base::encoding::HexDigitValue(c) >= 0; });
}

Result<void> WriteAtomic(const stdfs::path& path, std::string_view data, int mode) {
  stdfs::path dir = path.parent_path();
  // Inside a workspace's .talmo no link is followed from the workspace down.
  const stdfs::path ws = base::fs::ParentOfElement(path, ".talmo");
  // New directories are flushed into their parents, so the record keeps its path after a crash.
  if (!dir.empty()) TALMO_TRY(base::fs::MkdirAllUnder(ws, dir, 0700));
  return base::fs::WriteFileAtomicUnder(ws, path, data, mode);
}

Result<void> WriteJSONAtomic(const stdfs::path& path, const base::json::Value& v, int mode) {
  base::json::Writer w("  ");
  w.Value(v);
  auto text = std::move(w).Finish();
  if (!text) return Fail(std::move(text).error());
  text->push_back('\n');
  return WriteAtomic(path, *text, mode);
}

Result<Repository> Open(const stdfs::path& dir) {
  auto out = Git(dir, {"rev-parse", "--show-toplevel"});
  if (!out) return Fail(base::Wrap("resolve git repository", std::move(out).error()));
  Repository repo;
  repo.Root = std::string(base::text::TrimSpace(*out));
  EnsureGitExcluded(repo.Root);
  return repo;
}

void EnsureGitExcluded(const stdfs::path& root) {
  auto out = Git(root, {"rev-parse", "--git-common-dir"});
  if (!out) return;
  stdfs::path common(std::string(base::text::TrimSpace(*out)));
  if (common.is_relative()) common = root / common;
  common = base::fs::CleanPath(common.string());
  const stdfs::path exclude = common / "info" / "exclude";
  std::string content;
  if (auto data = base::fs::ReadFile(exclude)) content = std::move(*data);
  for (const auto& line : base::text::Split(content, "\n")) {
    if (base::text::TrimSpace(line) == ".talmo/") return;
  }
  std::string add = (!content.empty() && content.back() != '\n') ? "\n.talmo/\n" : ".talmo/\n";
  // Through no link: from the repository's root, or from the common directory of a linked work tree.
  const stdfs::path anchor = base::fs::IsLexicallyWithin(root, common) ? root : common;
  (void)base::fs::AppendFileUnder(anchor, exclude, add, 0644, 0755);
}

stdfs::path Repository::TALMODir() const { return stdfs::path(Root) / ".talmo"; }
stdfs::path Repository::ConfigPath() const { return TALMODir() / "config.json"; }

std::string Repository::BearerEntry() const { return "talmo native proof bearer " + TALMODir().string(); }
std::string Repository::OwnerKeyEntry() const {
  return "talmo native proof owner-x25519 " + TALMODir().string();
}

CredentialStore& Repository::Store() const {
  if (Credentials) return *Credentials;
  return *DefaultCredentialStore();
}

Result<RepositoryConfig> Repository::LoadConfig() const {
  auto data = base::fs::ReadFile(ConfigPath());
  if (!data) return Fail(std::move(data).error());
  RepositoryConfig cfg;
  TALMO_TRY(base::json::Decode(*data, cfg));
  if (cfg.SchemaVersion != kRepositoryConfigSchema) {
    return Fail(base::Error("unsupported repository config schema " + base::text::Quote(cfg.SchemaVersion),
                            base::ErrorKind::kUnsupported));
  }
  return cfg;
}

Result<RepositoryConfig> Repository::InitConfig(std::string_view gateway_url, std::string_view project_id) const {
  const std::string project(base::text::TrimSpace(project_id));
  if (project.empty()) return Fail(base::Error("project id is required", base::ErrorKind::kInvalid));
  RepositoryConfig cfg;
  cfg.SchemaVersion = std::string(kRepositoryConfigSchema);
  cfg.GatewayURL = TrimGatewayURL(gateway_url);
  cfg.ProjectID = project;
  cfg.ProofLedgerURL = cfg.GatewayURL + "/git/" + base::url::PathSegmentEscape(project) + ".git";
  if (auto old = LoadConfig()) {
    cfg.UserID = old->UserID;
    cfg.RepositoryUUID = old->RepositoryUUID;
    if (!old->ProofLedgerURL.empty()) cfg.ProofLedgerURL = old->ProofLedgerURL;
  }
  auto fp = repositoryFingerprint(Root, cfg.RepositoryUUID);
  if (!fp) return Fail(std::move(fp).error());
  cfg.RepositoryFingerprint = fp->fingerprint;
  cfg.RepositoryUUID = fp->uuid;
  TALMO_TRY(WriteJSONAtomic(ConfigPath(), cfg, 0600));
  return cfg;
}

Result<void> Repository::SaveConfig(RepositoryConfig cfg) const {
  cfg.SchemaVersion = std::string(kRepositoryConfigSchema);
  return WriteJSONAtomic(ConfigPath(), cfg, 0600);
}

Result<void> Repository::SaveAuth(std::string_view gateway_url, std::string_view auth_server_url,
                                  std::string_view token, std::string_view user_id) const {
  TALMO_TRY(Store().Put(BearerEntry(), token));
  AuthRecord rec;
  rec.SchemaVersion = std::string(kAuthSchema);
  rec.GatewayURL = TrimGatewayURL(gateway_url);
  rec.AuthServerURL = TrimGatewayURL(auth_server_url);
  rec.UserID = std::string(user_id);  // the token stays out of the file
  return WriteJSONAtomic(TALMODir() / "auth.json", rec, 0600);
}

Result<AuthRecord> Repository::LoadAuth() const {
  if (auto env = base::proc::Getenv("TALMO_TOKEN")) {
    std::string_view token = base::text::TrimSpace(*env);
    if (!token.empty()) {
      AuthRecord rec;
      rec.SchemaVersion = std::string(kAuthSchema);
      if (auto cfg = LoadConfig()) {
        rec.GatewayURL = cfg->GatewayURL;
        rec.AuthServerURL = cfg->GatewayURL;
        rec.UserID = cfg->UserID;
      }
      rec.Token = std::string(token);
      return rec;
    }
  }
  auto data = base::fs::ReadFile(TALMODir() / "auth.json");
  if (!data) return Fail(std::move(data).error());
  AuthRecord rec;
  TALMO_TRY(base::json::Decode(*data, rec));
  if (rec.Token.empty()) {
    auto stored = Store().Get(BearerEntry());
    if (!stored) return Fail(std::move(stored).error());
    rec.Token = stored->value_or("");
  }
  if (base::text::TrimSpace(rec.Token).empty()) return Fail(base::Error("empty bearer credential"));
  return rec;
}

Result<OwnerKeyPair> Repository::EnsureOwnerKey() const {
  const stdfs::path path = TALMODir() / "keys" / "owner-x25519.json";
  auto data = base::fs::ReadFile(path);
  if (!data) {
    TALMO_TRY(base::fs::MkdirAllUnder(Root, TALMODir() / "keys", 0700));
    auto priv = base::crypto::RandomBytes(base::crypto::kX25519KeySize);
    if (!priv) return Fail(std::move(priv).error());
    auto pub = base::crypto::X25519PublicKey(*priv);
    if (!pub) return Fail(std::move(pub).error());
    const auto digest = base::crypto::Sha256Sum(*pub);
    OwnerKeyPair pair;
    pair.Record.SchemaVersion = std::string(kOwnerKeySchema);
    pair.Record.Provider = Store().Provider();
    pair.Record.KeyID =
        "talmo-x25519-" + base::encoding::HexEncode(std::span<const uint8_t>(digest.data(), 16));
    pair.Record.PublicKey = base::encoding::Base64Encode(*pub);
    // The secret is stored before the file names it, so a saved file always has its key.
    TALMO_TRY(Store().Put(OwnerKeyEntry(), base::encoding::Base64Encode(*priv)));
    TALMO_TRY(WriteJSONAtomic(path, pair.Record, 0600));
    pair.PrivateKey = std::move(*priv);
    pair.PublicKey = std::move(*pub);
    return pair;
  }
  OwnerKeyPair pair;
  TALMO_TRY(base::json::Decode(*data, pair.Record));
  std::string priv_text = pair.Record.PrivateKey;
  if (priv_text.empty()) {
    auto stored = Store().Get(OwnerKeyEntry());
    if (!stored) return Fail(std::move(stored).error());
    priv_text = stored->value_or("");
  }
  auto priv = base::encoding::Base64Decode(priv_text);
  auto pub = base::encoding::Base64Decode(pair.Record.PublicKey);
  if (!priv || !pub || priv->size() != base::crypto::kX25519KeySize ||
      pub->size() != base::crypto::kX25519KeySize) {
    return Fail(base::Error("invalid owner key file", base::ErrorKind::kInvalid));
  }
  pair.PrivateKey = std::move(*priv);
  pair.PublicKey = std::move(*pub);
  return pair;
}

stdfs::path Repository::TransactionPath(std::string_view digest) const {
  if (digest.starts_with(kDigestPrefix)) digest.remove_prefix(kDigestPrefix.size());
  return TALMODir() / "transactions" / (std::string(digest) + ".json");
}

Result<void> Repository::SaveTransaction(Transaction tx) const {
  if (!ValidTransactionDigest(tx.GitRawSHA256)) {
    return Fail(base::Error("invalid transaction digest " + base::text::Quote(tx.GitRawSHA256),
                            base::ErrorKind::kInvalid));
  }
  const stdfs::path path = TransactionPath(tx.GitRawSHA256);
  return StampAndWrite(path, std::move(tx));
}

Result<Transaction> Repository::LoadTransaction(std::string_view ref) const {
  if (ref.starts_with(kDigestPrefix)) {
    // Only a well-formed digest names a file, so a reference can never reach outside
    // "transactions/".
    if (!ValidTransactionDigest(ref)) {
      return Fail(base::Error("invalid transaction digest " + base::text::Quote(ref), base::ErrorKind::kInvalid));
    }
    return LoadTransactionFile(TransactionPath(ref));
  }
  const stdfs::path dir = TALMODir() / "transactions";
  auto names = JSONFileNames(dir);
  if (!names) return Fail(std::move(names).error());
  if (!ref.empty()) {
    for (const auto& name : *names) {
      auto tx = LoadTransactionFile(dir / name);
      if (!tx) continue;
      if (tx->GitOID == ref || tx->OperationID == ref) return std::move(*tx);
    }
  }
  return Fail(base::Error("file does not exist", base::ErrorKind::kNotFound));
}

stdfs::path Repository::PendingCommitPath(std::string_view session) const {
  return TALMODir() / "transactions" / "pending" / (std::string(session) + ".json");
}

Result<void> Repository::SavePendingCommit(Transaction tx) const {
  TALMO_TRY(CheckSessionID(tx.SessionID));
  const stdfs::path path = PendingCommitPath(tx.SessionID);
  return StampAndWrite(path, std::move(tx));
}

Result<Transaction> Repository::LoadPendingCommit(std::string_view session) const {
  TALMO_TRY(CheckSessionID(session));
  return LoadTransactionFile(PendingCommitPath(session));
}

void Repository::RemovePendingCommit(std::string_view session) const {
  if (!base::fs::IsSafePathElement(session)) return;
  const stdfs::path path = PendingCommitPath(session);
  std::error_code ec;
  if (stdfs::remove(path, ec)) (void)base::fs::SyncDir(path.parent_path());
}

Result<std::vector<Transaction>> Repository::ListPendingCommits() const {
  return LoadTransactionFiles(TALMODir() / "transactions" / "pending");
}

Result<std::vector<Transaction>> Repository::ListTransactions() const {
  return LoadTransactionFiles(TALMODir() / "transactions");
}

}  // namespace talmo::proofstate
