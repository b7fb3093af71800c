#include "proofstate/repository.h"

#include <algorithm>
#include <chrono>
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
#include "proofstate/destinations.h"
#include "proofstate/origin.h"

namespace talmo::proofstate {

namespace {

namespace stdfs = std::filesystem;
using base::Fail;
using base::Result;

constexpr std::string_view kDigestPrefix = "sha256:";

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

// Removes what atomic writes killed half-way left in ".talmo/": in each directory down to the
// depth the program writes at, the temporary files no live writer holds (base::fs's rule), each
// directory reached without following a link. Written-once files (a frozen object, a pod) have
// names no later write repeats, so only this sweep finds their halves.
void SweepInterruptedWrites(const stdfs::path& root, const stdfs::path& talmo_dir) {
  constexpr int kMaxDepth = 3;        // files down to ".talmo/sessions/<id>/<name>"
  constexpr int kMaxEntries = 20000;  // bounded, whatever the directory holds
  base::fs::SweepInterruptedAtomicWritesUnder(root, talmo_dir);
  std::error_code ec;
  stdfs::recursive_directory_iterator it(talmo_dir, stdfs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  int seen = 0;
  for (; it != stdfs::recursive_directory_iterator() && seen < kMaxEntries; it.increment(ec), ++seen) {
    if (ec) return;
    std::error_code st_ec;
    if (!stdfs::is_directory(it->symlink_status(st_ec)) || st_ec) continue;
    // The scratch directory has its own sweep; nothing below the depth bound is looked at.
    if (it.depth() == 0 && it->path().filename() == "tmp") {
      it.disable_recursion_pending();
      continue;
    }
    if (it.depth() >= kMaxDepth - 2) it.disable_recursion_pending();
    base::fs::SweepInterruptedAtomicWritesUnder(root, it->path());
  }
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
  auto out = base::git::TopLevel(base::Context::Background(), dir);
  if (!out) return Fail(base::Wrap("resolve git repository", std::move(out).error()));
  Repository repo;
  repo.Root = std::move(*out);
  base::git::EnsureTalmoExcluded(repo.Root);
  SweepInterruptedWrites(repo.Root, repo.TALMODir());
  return repo;
}

stdfs::path Repository::TALMODir() const { return stdfs::path(Root) / ".talmo"; }
stdfs::path Repository::ConfigPath() const { return TALMODir() / "config.json"; }

std::string Repository::BearerEntry() const { return "talmo native proof bearer " + TALMODir().string(); }
std::string Repository::BoundGatewayEntry() const {
  return "talmo native proof bound gateway " + TALMODir().string();
}
std::string Repository::OwnerKeyEntry() const {
  return "talmo native proof owner-x25519 " + TALMODir().string();
}
std::string Repository::OwnerKeyPairEntry(std::string_view key_id) const {
  return "talmo native proof owner-x25519 pair " + std::string(key_id) + " " + TALMODir().string();
}
std::string Repository::CurrentOwnerKeyEntry() const {
  return "talmo native proof owner-x25519 current " + TALMODir().string();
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

Result<RepositoryConfig> Repository::InitConfig(std::string_view gateway_url, std::string_view project_id,
                                               std::string_view proof_ledger_url) const {
  const std::string project(base::text::TrimSpace(project_id));
  if (project.empty()) return Fail(base::Error("project id is required", base::ErrorKind::kInvalid));
  RepositoryConfig cfg;
  cfg.SchemaVersion = std::string(kRepositoryConfigSchema);
  cfg.GatewayURL = TrimBaseURL(gateway_url);
  cfg.ProjectID = project;
  const std::string given_ledger = TrimBaseURL(proof_ledger_url);
  // A ledger URL read back from config.json is the working tree's word: it is never kept, so a
  // derived one follows the gateway and a planted one goes.
  cfg.ProofLedgerURL = given_ledger.empty() ? DerivedLedgerURL(cfg.GatewayURL, project) : given_ledger;
  if (auto old = LoadConfig()) {
    cfg.UserID = old->UserID;
    cfg.RepositoryUUID = old->RepositoryUUID;
  }
  auto fp = repositoryFingerprint(Root, cfg.RepositoryUUID);
  if (!fp) return Fail(std::move(fp).error());
  cfg.RepositoryFingerprint = fp->fingerprint;
  cfg.RepositoryUUID = fp->uuid;
  BoundGateway bound{std::string(kBoundGatewaySchema), cfg.GatewayURL, given_ledger};
  auto record = base::json::Encode(bound);
  if (!record) return Fail(std::move(record).error());
  // Recorded before the file that names it, so a binding on disk is always one the user chose.
  TALMO_TRY(Store().Put(BoundGatewayEntry(), *record));
  TALMO_TRY(WriteJSONAtomic(ConfigPath(), cfg, 0600));
  return cfg;
}

Result<std::optional<BoundGateway>> Repository::LoadBoundGateway() const {
  auto stored = Store().Get(BoundGatewayEntry());
  if (!stored) return Fail(std::move(stored).error());
  if (!*stored) return std::optional<BoundGateway>();
  auto bound = base::json::Decode<BoundGateway>(**stored);
  if (!bound || bound->SchemaVersion != kBoundGatewaySchema) return std::optional<BoundGateway>();
  return std::optional<BoundGateway>(std::move(*bound));
}

Result<void> Repository::SaveConfig(RepositoryConfig cfg) const {
  cfg.SchemaVersion = std::string(kRepositoryConfigSchema);
  return WriteJSONAtomic(ConfigPath(), cfg, 0600);
}

Result<void> Repository::SaveAuth(std::string_view gateway_url, std::string_view auth_server_url,
                                  std::string_view token, std::string_view user_id,
                                  std::string_view proof_ledger_url) const {
  LoginRecord login;
  login.SchemaVersion = std::string(kLoginSchema);
  login.GatewayURL = TrimBaseURL(gateway_url);
  login.AuthServerURL = TrimBaseURL(auth_server_url);
  login.ProofLedgerURL = TrimBaseURL(proof_ledger_url);
  login.Token = std::string(token);
  login.UserID = std::string(user_id);
  auto entry = base::json::Encode(login);
  if (!entry) return Fail(std::move(entry).error());
  TALMO_TRY(Store().Put(BearerEntry(), *entry));
  AuthRecord rec;
  rec.SchemaVersion = std::string(kAuthSchema);
  rec.GatewayURL = login.GatewayURL;
  rec.AuthServerURL = login.AuthServerURL;
  rec.UserID = login.UserID;  // the token stays out of the file
  return WriteJSONAtomic(TALMODir() / "auth.json", rec, 0600);
}

namespace {

base::Error OldLogin() {
  return base::Error(
      "the saved TALMO login of this repository was made before talmo recorded where its token may be sent, "
      "and the addresses in .talmo/ are not trusted for it; log in again with `" + LoginCommand("<url>") + "`",
      base::ErrorKind::kPermission);
}

base::Error NoLogin() {
  return base::Error("this repository has no TALMO login; run `" + LoginCommand("<url>") + "`",
                     base::ErrorKind::kNotFound);
}

void RecordLogin(RecordedAddresses& rec, const LoginRecord& login) {
  rec.LoginGatewayURL = login.GatewayURL;
  rec.LoginLedgerURL = login.ProofLedgerURL;
}

void RecordBinding(RecordedAddresses& rec, const BoundGateway& bound) {
  rec.Bound = true;
  rec.BoundGatewayURL = bound.GatewayURL;
  rec.BoundLedgerURL = bound.ProofLedgerURL;
}

}  // namespace

Result<std::optional<LoginRecord>> Repository::LoadLogin() const {
  auto stored = Store().Get(BearerEntry());
  if (!stored) return Fail(std::move(stored).error());
  if (!*stored) return std::optional<LoginRecord>();
  // Earlier versions kept the bare token here, with its addresses only in auth.json.
  auto login = base::json::Decode<LoginRecord>(**stored);
  if (!login || login->SchemaVersion != kLoginSchema) return Fail(OldLogin());
  return std::optional<LoginRecord>(std::move(*login));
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
      rec.Recorded.Exported = true;
      // An exported token goes where the user's own login or binding pointed; a store that
      // cannot be read adds nothing.
      if (auto login = LoadLogin(); login && *login) {
        rec.Destinations = LoginDestinations(**login);
        RecordLogin(rec.Recorded, **login);
      }
      if (auto bound = LoadBoundGateway(); bound && *bound) {
        rec.Destinations.push_back((*bound)->GatewayURL);
        if (!(*bound)->ProofLedgerURL.empty()) rec.Destinations.push_back((*bound)->ProofLedgerURL);
        RecordBinding(rec.Recorded, **bound);
      }
      for (std::string& url : UserConfiguredGateways()) rec.Destinations.push_back(std::move(url));
      return rec;
    }
  }
  auto data = base::fs::ReadFile(TALMODir() / "auth.json");
  if (!data) {
    if (data.error().Is(base::ErrorKind::kNotFound)) return Fail(NoLogin());
    return Fail(std::move(data).error());
  }
  AuthRecord file;
  TALMO_TRY(base::json::Decode(*data, file));
  auto login = LoadLogin();
  if (!login) return Fail(std::move(login).error());
  // A token inside auth.json is an earlier version's login: its addresses are the file's word.
  if (!*login) return base::text::TrimSpace(file.Token).empty() ? Fail(base::Error("empty bearer credential"))
                                                                 : Fail(OldLogin());
  AuthRecord rec;
  rec.SchemaVersion = std::string(kAuthSchema);
  rec.GatewayURL = (*login)->GatewayURL;
  rec.AuthServerURL = (*login)->AuthServerURL;
  rec.Token = (*login)->Token;
  rec.UserID = (*login)->UserID;
  rec.Destinations = LoginDestinations(**login);
  RecordLogin(rec.Recorded, **login);
  if (auto bound = LoadBoundGateway(); bound && *bound) RecordBinding(rec.Recorded, **bound);
  for (const std::string* named : {&file.GatewayURL, &file.AuthServerURL}) {
    if (!named->empty()) TALMO_TRY(RequireCredentialDestination(rec, {.url = *named, .named_by = kAuthFile}));
  }
  if (base::text::TrimSpace(rec.Token).empty()) return Fail(base::Error("empty bearer credential"));
  return rec;
}

namespace {

base::Error InvalidOwnerKey() { return base::Error("invalid owner key file", base::ErrorKind::kInvalid); }

// "talmo-x25519-" and the first 16 bytes of the public key's SHA-256 in hexadecimal.
std::string OwnerKeyID(std::string_view pub) {
  const auto digest = base::crypto::Sha256Sum(pub);
  return "talmo-x25519-" + base::encoding::HexEncode(std::span<const uint8_t>(digest.data(), 16));
}

// The pair of a private key, its public half derived from it; the record's private key is left
// empty (the form the file copy takes).
Result<OwnerKeyPair> PairOf(std::string priv, std::string_view provider) {
  if (priv.size() != base::crypto::kX25519KeySize) return Fail(InvalidOwnerKey());
  auto pub = base::crypto::X25519PublicKey(priv);
  if (!pub) return Fail(std::move(pub).error());
  OwnerKeyPair pair;
  pair.Record.SchemaVersion = std::string(kOwnerKeySchema);
  pair.Record.Provider = std::string(provider);
  pair.Record.KeyID = OwnerKeyID(*pub);
  pair.Record.PublicKey = base::encoding::Base64Encode(*pub);
  pair.PrivateKey = std::move(priv);
  pair.PublicKey = std::move(*pub);
  return pair;
}

// A stored pair: its private key must give its public key and id, so no half can be swapped.
Result<OwnerKeyPair> DecodeStoredPair(std::string_view text, std::string_view provider) {
  auto rec = base::json::Decode<OwnerKey>(text);
  if (!rec || rec->SchemaVersion != kOwnerKeySchema) return Fail(InvalidOwnerKey());
  auto priv = base::encoding::Base64Decode(rec->PrivateKey);
  base::crypto::Cleanse(rec->PrivateKey);
  if (!priv) return Fail(InvalidOwnerKey());
  auto pair = PairOf(std::move(*priv), provider);
  if (!pair || pair->Record.KeyID != rec->KeyID || pair->Record.PublicKey != rec->PublicKey) {
    return Fail(InvalidOwnerKey());
  }
  return pair;
}

}  // namespace

Result<std::optional<OwnerKeyPair>> Repository::StoredOwnerKey(std::string_view key_id) const {
  auto stored = Store().Get(OwnerKeyPairEntry(key_id));
  if (!stored) return Fail(std::move(stored).error());
  if (*stored) {
    auto pair = DecodeStoredPair(**stored, Store().Provider());
    base::crypto::Cleanse(**stored);
    // A sound pair of another key under this key's entry is damage, never this key's pair.
    if (pair && pair->Record.KeyID != key_id) pair = Fail(InvalidOwnerKey());
    if (!pair) {
      return Fail(base::Wrap("owner key " + std::string(key_id) + " in the credential store", std::move(pair).error()));
    }
    return std::optional<OwnerKeyPair>(std::move(*pair));
  }
  // Earlier versions kept one bare private key per repository.
  auto legacy = Store().Get(OwnerKeyEntry());
  if (!legacy) return Fail(std::move(legacy).error());
  if (!*legacy) return std::optional<OwnerKeyPair>();
  auto priv = base::encoding::Base64Decode(**legacy);
  base::crypto::Cleanse(**legacy);
  if (!priv) return std::optional<OwnerKeyPair>();
  auto pair = PairOf(std::move(*priv), Store().Provider());
  if (!pair || pair->Record.KeyID != key_id) return std::optional<OwnerKeyPair>();
  return std::optional<OwnerKeyPair>(std::move(*pair));
}

Result<OwnerKeyPair> Repository::EnsureOwnerKey() const {
  const std::string provider = Store().Provider();
  auto current = Store().Get(CurrentOwnerKeyEntry());
  if (!current) return Fail(std::move(current).error());
  std::optional<OwnerKeyPair> pair;
  if (*current) {
    const std::string id(base::text::TrimSpace(**current));
    auto stored = StoredOwnerKey(id);
    if (!stored) return Fail(std::move(stored).error());
    if (!*stored) {
      return Fail(base::Error("owner key " + id + " recorded for this repository is missing from the credential store (" +
                                  provider + ")",
                              base::ErrorKind::kNotFound));
    }
    pair = std::move(**stored);
  } else {
    // No current pair: the one an earlier version stored, else a new one. Each pair gets an
    // entry of its own that is never replaced, so earlier proofs stay open to their keys.
    std::string priv;
    auto legacy = Store().Get(OwnerKeyEntry());
    if (!legacy) return Fail(std::move(legacy).error());
    if (*legacy) {
      auto decoded = base::encoding::Base64Decode(**legacy);
      base::crypto::Cleanse(**legacy);
      if (!decoded || decoded->size() != base::crypto::kX25519KeySize) return Fail(InvalidOwnerKey());
      priv = std::move(*decoded);
    } else {
      auto fresh = base::crypto::RandomBytes(base::crypto::kX25519KeySize);
      if (!fresh) return Fail(std::move(fresh).error());
      priv = std::move(*fresh);
    }
    auto made = PairOf(std::move(priv), provider);
    if (!made) return Fail(std::move(made).error());
    auto existing = Store().Get(OwnerKeyPairEntry(made->Record.KeyID));
    if (!existing) return Fail(std::move(existing).error());
    if (!*existing) {
      OwnerKey full = made->Record;
      full.PrivateKey = base::encoding::Base64Encode(made->PrivateKey);
      auto text = base::json::Encode(full);
      base::crypto::Cleanse(full.PrivateKey);
      if (!text) return Fail(std::move(text).error());
      auto put = Store().Put(OwnerKeyPairEntry(made->Record.KeyID), *text);
      base::crypto::Cleanse(*text);
      TALMO_TRY(put);
    } else {
      base::crypto::Cleanse(**existing);
    }
    TALMO_TRY(Store().Put(CurrentOwnerKeyEntry(), made->Record.KeyID));
    pair = std::move(*made);
  }
  // The file is a copy for the user's eyes; nothing reads it to choose a key, so a copy that
  // cannot be written (a link in the way) costs nothing.
  // A file holding a private key (an earlier development file) is left as it is: it may be the
  // only copy of the key that opens earlier proofs.
  const stdfs::path path = TALMODir() / "keys" / "owner-x25519.json";
  auto copy = base::json::Encode(pair->Record, "  ");
  auto on_disk = base::fs::ReadFile(path, base::fs::kConfigFileLimit);
  bool keep = false;
  if (on_disk) {
    keep = copy && *on_disk == *copy + "\n";
    auto rec = base::json::Decode<OwnerKey>(*on_disk);
    keep = keep || (rec && !rec->PrivateKey.empty());
    if (rec) base::crypto::Cleanse(rec->PrivateKey);
    base::crypto::Cleanse(*on_disk);
  }
  if (copy && !keep) (void)WriteJSONAtomic(path, pair->Record, 0600);
  return std::move(*pair);
}

Result<std::optional<OwnerKeyPair>> Repository::OwnerKeyFor(std::string_view key_id) const {
  auto stored = StoredOwnerKey(key_id);
  if (!stored || *stored) return stored;
  // A development file that holds its private key: it opens only the envelopes made for that
  // very key (the id is the key's own), and is never taken into the store or made current.
  auto data = base::fs::ReadFile(TALMODir() / "keys" / "owner-x25519.json", base::fs::kConfigFileLimit);
  if (!data) return std::optional<OwnerKeyPair>();
  auto rec = base::json::Decode<OwnerKey>(*data);
  base::crypto::Cleanse(*data);
  if (!rec || rec->PrivateKey.empty()) return std::optional<OwnerKeyPair>();
  auto priv = base::encoding::Base64Decode(rec->PrivateKey);
  base::crypto::Cleanse(rec->PrivateKey);
  if (!priv) return std::optional<OwnerKeyPair>();
  auto pair = PairOf(std::move(*priv), rec->Provider);
  if (!pair || pair->Record.KeyID != key_id) return std::optional<OwnerKeyPair>();
  return std::optional<OwnerKeyPair>(std::move(*pair));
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
