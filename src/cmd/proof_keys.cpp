/*
 * Shows, verifies and shares the proof of one commit, and reports the repository's keys. The proof
 * commands start from the same step, which opens the repository, finds the transaction for
 * --commit and builds a client; they then ask the server by project id and raw commit digest.
 * Verifying trusts neither side alone: the server's record must be certified and final, and the
 * frozen local files must agree with it. Sharing opens the proof's data key with the owner's
 * private key and wraps it again for the recipient, so private keys must be wiped on the way out.
 */
#include "cmd/proof_keys.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_mapping.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "cmd/client_for.h"
#include "nativeproof/coordinator.h"
#include "proofclient/client.h"
#include "proofstate/repository.h"
#include "proofwire/envelope.h"
#include "proofwire/records.h"
#include "proofwire/storage_root.h"
#include "vuz_core/key_store.h"

namespace talmo::cmd {

namespace {

using base::Fail;
using base::Result;
namespace stdfs = std::filesystem;

// 65536 bytes, the limit passed when the flag's value is read as a file.
constexpr size_t kMaxRecipientKeyFile = 64 * 1024;

// The JSON form of a recipient key.
struct RecipientKeyFile {
  std::string KeyID;
  std::string PublicKey;
};

// Ties the fields to their JSON names for base::json; these names are the file format that users
// write.
template <class IO>
void mapping(IO& io, RecipientKeyFile& k) {
  io.record("cmd.RecipientKeyFile");
  io.member("key_id", k.KeyID);
  io.member("public_key", k.PublicKey);
}

// Overwrites every byte of `buf` with zero.
void wipe(std::string& buf) { nativeproof::zero(buf); }

// The transaction the "commit" flag names.
Result<proofstate::Transaction> resolveProofCommit(const proofstate::Repository& repo, std::string_view ref) {
  if (ref.empty()) return Fail("--commit is required");
  return nativeproof::LoadCommitTransaction(base::Context::Background(), repo, ref);
}

stdfs::path resolveRepoPath(const stdfs::path& root, std::string_view path) {
  return nativeproof::resolvePath(root, path);
}

// Owns everything a proof command works on. Grant keeps a reference to `tx`, so the Loaded value
// must outlive such uses.
struct Loaded {
  proofstate::Repository repo;
  proofstate::Transaction tx;
  ProofClient pc;
};

// The repository comes first because the other two steps need it. The commit is resolved before
// the client is built, so a missing or wrong --commit is reported ahead of a login problem.
Result<Loaded> openProof(cli::Command& cmd) {
  auto repo = proofstate::Open(".");
  if (!repo) return Fail(std::move(repo).error());
  auto tx = resolveProofCommit(*repo, cmd.GetString("commit"));
  if (!tx) return Fail(std::move(tx).error());
  auto pc = clientFor(*repo);
  if (!pc) return Fail(std::move(pc).error());
  return Loaded{std::move(*repo), std::move(*tx), std::move(*pc)};
}

// Prints the server's record as it stands, without comparing it with local state; Verify does
// that.
Result<void> Show(cli::Command& cmd) {
  auto l = openProof(cmd);
  if (!l) return Fail(std::move(l).error());
  auto rec = l->pc.client.Proof(base::Context::Background(), l->tx.ProjectID, l->tx.GitRawSHA256);
  if (!rec) return Fail(std::move(rec).error());
  auto text = base::json::Encode(*rec, "  ");
  if (!text) return Fail(std::move(text).error());
  cmd.Out() << *text << "\n";
  return {};
}

Result<proofwire::ProofSubmission> readSubmission(const proofstate::Repository& repo,
                                                  const proofstate::Transaction& tx) {
  auto bytes = base::fs::ReadFile(resolveRepoPath(repo.Root, tx.SubmissionPath));
  if (!bytes) return Fail(std::move(bytes).error());
  return base::json::Decode<proofwire::ProofSubmission>(*bytes);
}

// What the local state must show before a proof counts as verified: the frozen objects hash to
// the transaction's storage root, the frozen submission names this proof and carries a valid
// signature of the repository's signing key, and the stored receipt is the server's final one.
Result<void> verifyLocal(const proofstate::Repository& repo, const proofstate::Transaction& tx,
                         const proofwire::ChainReceipt& server_receipt) {
  auto sub = readSubmission(repo, tx);
  if (!sub) return Fail(base::Wrap("read frozen submission", std::move(sub).error()));
  // All three identifiers must agree, otherwise a submission belonging to another commit or
  // project could pass the later checks on its own merits.
  if (sub->ProofRoot != tx.ProofRoot || sub->ProjectID != tx.ProjectID || sub->Git.RawSHA256 != tx.GitRawSHA256) {
    return Fail("frozen submission does not match local transaction");
  }

  // An absent object list is treated as an empty one.
  const auto objects = sub->Objects.value_or(std::vector<proofwire::ObjectDescriptor>{});
  for (const auto& o : objects) {
    if (!tx.ObjectPaths || !tx.ObjectPaths->contains(o.CID)) return Fail("local object " + o.CID + " is missing");
    // The storage root below is computed from the descriptors alone, so this is the step that ties
    // the actual file bytes to them, by digest and size.
    TALMO_TRY(nativeproof::verifyFileDigestAtPath(resolveRepoPath(repo.Root, tx.ObjectPaths->at(o.CID)), o.CID,
                                                  o.Size));
  }
  auto root = proofwire::StorageRoot(objects);
  if (!root) return Fail(base::Wrap("recompute storage root", std::move(root).error()));
  // The recomputed root must equal both recorded copies, the transaction's and the submission's.
  if (*root != tx.StorageRoot || *root != sub->StorageRoot) {
    return Fail("local storage root does not match frozen local transaction");
  }

  auto store = vuz_core::NewKeyStore(repo.TALMODir() / "keys", repo.Root);
  if (!store) return Fail(std::move(store).error());
  if (!stdfs::exists(store->KeyPath())) return Fail("local signing key not found");
  // The key the submission was signed with: the repository's current one, or one the user's
  // store recorded for it before (a key file moved aside since keeps its commits verifiable).
  const auto key = store->Resolver()(sub->SigningKeyID);
  // A key id the resolver does not know gives no key and ends in the same error as a bad
  // signature. The key test must come first, since the second operand dereferences it.
  if (!key || !sub->VerifySignature(*key)) return Fail("local submission signature does not verify");

  // Receipt files are named by the bare digest: "sha256:ab12" loses its 7-character prefix and is
  // looked up as "ab12.json". A digest without the prefix is used whole.
  const std::string hex = tx.GitRawSHA256.starts_with("sha256:") ? tx.GitRawSHA256.substr(7) : tx.GitRawSHA256;
  auto bytes = base::fs::ReadFile(repo.TALMODir() / "receipts" / (hex + ".json"));
  if (!bytes) return Fail(base::Wrap("read local receipt", std::move(bytes).error()));
  auto receipt = base::json::Decode<nativeproof::ReceiptRecord>(*bytes);
  if (!receipt) return Fail(base::Wrap("read local receipt", std::move(receipt).error()));
  // Besides the three identifiers and finality, the whole chain receipt must equal the one the
  // server just sent.
  if (receipt->ProjectID != tx.ProjectID || receipt->GitRawSHA256 != tx.GitRawSHA256 ||
      receipt->ProofRoot != tx.ProofRoot || !receipt->ChainReceipt.Final || receipt->ChainReceipt != server_receipt) {
    return Fail("local receipt does not match the server's final receipt");
  }
  return {};
}

// Checks the server's record first and reads the local evidence only when that record is certified
// and final.
Result<void> Verify(cli::Command& cmd) {
  auto l = openProof(cmd);
  if (!l) return Fail(std::move(l).error());
  auto rec = l->pc.client.Proof(base::Context::Background(), l->tx.ProjectID, l->tx.GitRawSHA256);
  if (!rec) return Fail(std::move(rec).error());
  // An empty root from the server is not a mismatch here; the status and receipt are still
  // required below.
  if (!rec->ProofRoot.empty() && rec->ProofRoot != l->tx.ProofRoot) {
    return Fail("server proof root does not match frozen local transaction");
  }
  // The receipt is tested for presence before its Final field is read, and the dereference in the
  // verifyLocal call relies on this return.
  if (rec->Status != "certified" || !rec->ChainReceipt || !rec->ChainReceipt->Final) {
    // The server's word for the state, kept on this one line.
    return Fail("proof is " + base::term::ShowTerminalControls(rec->Status) + ", not certified with final receipt");
  }
  TALMO_TRY(verifyLocal(l->repo, l->tx, *rec->ChainReceipt));
  cmd.Out() << "verified " << l->tx.ProofRoot << ": final ZADODUREDE receipt\n";
  return {};
}

// Sends the server one new envelope for the recipient. The stored objects are neither read nor
// changed, because only the wrapping of the data key differs between readers.
Result<void> Grant(cli::Command& cmd) {
  const std::string recipient_flag = cmd.GetString("recipient-key");
  if (recipient_flag.empty()) return Fail("--recipient-key is required");
  auto l = openProof(cmd);
  if (!l) return Fail(std::move(l).error());
  const proofstate::Transaction& tx = l->tx;
  auto sub = readSubmission(l->repo, tx);
  if (!sub) return Fail(std::move(sub).error());
  // The envelope of any owner pair the user's store holds for this repository, current or
  // earlier: a pair made since the commit must not lock the user out of it.
  std::optional<proofstate::OwnerKeyPair> owner;
  // Points into `envelopes`, so that vector must stay alive and unchanged until UnwrapDEK has run.
  const proofwire::KeyEnvelope* mine = nullptr;
  const auto envelopes = sub->KeyEnvelopes.value_or(std::vector<proofwire::KeyEnvelope>{});
  for (const auto& e : envelopes) {
    auto found = l->repo.OwnerKeyFor(e.KeyID);
    // A failed lookup ends the command, while a key the store does not hold just moves on to the
    // next envelope. The first match wins.
    if (!found) return Fail(std::move(found).error());
    if (*found) {
      owner = std::move(**found);
      mine = &e;
      break;
    }
  }
  // `mine` and `owner` are set together, so past this line `owner` can be dereferenced.
  if (mine == nullptr) return Fail("owner envelope not found");
  // Locals are destroyed in reverse order, so this guard, declared after `owner`, wipes the
  // private key before its string is freed, on early returns too.
  struct WipeOwner {
    std::string& key;
    ~WipeOwner() { wipe(key); }
  } wipe_owner{owner->PrivateKey};

  // The data key lives in SecretBytes, wiped on every way out of this function.
  auto dek = proofwire::UnwrapDEK(*mine, owner->PrivateKey, tx.ProjectID, tx.ProofRoot);
  if (!dek) return Fail(std::move(dek).error());
  auto recipient = readRecipientKey(recipient_flag);
  if (!recipient) return Fail(std::move(recipient).error());
  // The new envelope is bound to the same project and proof root that the unwrapping used. For
  // user "u1" the label becomes "shared-by:u1".
  auto env = proofwire::WrapDEK({}, dek->view(), recipient->PublicKey, "shared-by:" + l->pc.auth.UserID,
                                recipient->KeyID, tx.ProjectID, tx.ProofRoot);
  if (!env) return Fail(std::move(env).error());
  // Both ids become path segments, so each is escaped on its own before joining.
  const std::string path = "/api/v1/talmo/projects/" + proofclient::EscapeID(tx.ProjectID) + "/proofs/" +
                           proofclient::EscapeID(tx.GitRawSHA256) + "/key-envelopes";
  TALMO_TRY(l->pc.client.JSON(base::Context::Background(), "POST", path, proofclient::JSONBody(*env), nullptr,
                              {200, 201}));
  cmd.Out() << "access envelope added for " << recipient->KeyID << "\n";
  return {};
}

Result<vuz_core::Signer> defaultSigner(const proofstate::Repository& repo) {
  auto store = vuz_core::NewKeyStore(repo.TALMODir() / "keys", repo.Root);
  if (!store) return Fail(std::move(store).error());
  return store->DefaultSigner();
}

Result<void> KeysShow(cli::Command& cmd) {
  auto repo = proofstate::Open(".");
  if (!repo) return Fail(std::move(repo).error());
  auto owner = repo->EnsureOwnerKey();
  if (!owner) return Fail(std::move(owner).error());
  // Only the record is printed, so the private half is wiped before the next step that can fail.
  wipe(owner->PrivateKey);
  auto signer = defaultSigner(*repo);
  if (!signer) return Fail(std::move(signer).error());
  cmd.Out() << "signing: " << signer->KeyID() << "\nowner encryption: " << owner->Record.KeyID
            << "\nprovider: " << owner->Record.Provider << "\n";
  return {};
}

// The map alone goes to standard output and the instruction to standard error, so the output can
// be redirected to a file as valid JSON.
Result<void> KeysExportServer(cli::Command& cmd) {
  auto repo = proofstate::Open(".");
  if (!repo) return Fail(std::move(repo).error());
  auto signer = defaultSigner(*repo);
  if (!signer) return Fail(std::move(signer).error());
  base::json::Writer w("  ");
  w.BeginObject().Member(signer->KeyID(), base::encoding::Base64Encode(signer->Public())).EndObject();
  auto text = std::move(w).Finish();
  if (!text) return Fail(std::move(text).error());
  cmd.Out() << *text << "\n";
  cmd.Err() << "provision this map as TALMO_PROOF_SIGNING_KEYS_JSON and reload RERUZODAROV before submitting proofs\n";
  return {};
}

// Wraps a plain function as a handler and drops the positional arguments, which none of these
// commands use.
std::unique_ptr<cli::Command> Make(const char* use, const char* short_desc,
                                   Result<void> (*run)(cli::Command&)) {
  auto c = std::make_unique<cli::Command>(use, short_desc);
  c->handler = [run](cli::Command& cmd, const std::vector<std::string>&) { return run(cmd); };
  return c;
}

// The name must match the one openProof reads.
void CommitFlag(cli::Command& c) { c.Flags().String(nullptr, "commit", "", "Git oid or sha256 raw-object digest"); }

}  // namespace

Result<RecipientKey> readRecipientKey(std::string_view flag) {
  std::string text(flag);
  // The flag is tried as a file first. If that read fails for whatever reason, the flag's own text
  // is taken as the key, so a mistyped path normally surfaces as the key format error below.
  if (auto file = base::fs::ReadFile(std::string(flag), kMaxRecipientKeyFile)) text = std::move(*file);
  text = std::string(base::text::TrimSpace(text));
  std::string key_text = text;
  RecipientKeyFile obj;
  if (auto parsed = base::json::Parse(text); parsed && parsed->is_object()) {
    // An object without a usable "public_key" leaves `key_text` as the whole JSON text, which then
    // fails the Base64 or length check.
    if (base::json::DecodeJSON(*parsed, obj) && !obj.PublicKey.empty()) key_text = obj.PublicKey;
  }
  auto key = base::encoding::Base64Decode(key_text);
  // The length is checked on the decoded bytes; 32 bytes are 44 characters in padded Base64.
  if (!key || key->size() != 32) {
    return Fail("recipient key must be base64-encoded 32-byte X25519 public key", base::ErrorKind::kInvalid);
  }
  RecipientKey r;
  r.PublicKey = std::move(*key);
  // Nine bytes encode to exactly 12 characters, so a derived id has a fixed length. The bytes are
  // read from `r.PublicKey` because `key` has already been moved from.
  r.KeyID = !obj.KeyID.empty()
                ? obj.KeyID
                : "recipient-x25519-" + base::encoding::Base64Encode(std::string_view(r.PublicKey).substr(0, 9),
                                                                     base::encoding::kRawURLBase64);
  return r;
}

std::unique_ptr<cli::Command> NewProofShowCommand() {
  auto c = Make("show", "Show server proof state", Show);
  CommitFlag(*c);
  return c;
}

std::unique_ptr<cli::Command> NewProofVerifyCommand() {
  auto c = Make("verify", "Verify proof roots and final receipt", Verify);
  CommitFlag(*c);
  return c;
}

std::unique_ptr<cli::Command> NewProofGrantCommand() {
  auto c = Make("grant", "Add a recipient access envelope without rewriting ciphertext", Grant);
  CommitFlag(*c);
  c->Flags().String(nullptr, "recipient-key", "", "recipient X25519 public-key file or base64 key");
  return c;
}

// The keys belong to the repository and not to a commit, so the two `keys` commands take no
// --commit.
std::unique_ptr<cli::Command> NewKeysShowCommand() {
  return Make("show", "Show stable public key identifiers", KeysShow);
}

std::unique_ptr<cli::Command> NewKeysExportServerCommand() {
  return Make("export-server", "Export the signing public-key map expected by RERUZODAROV", KeysExportServer);
}

}  // namespace talmo::cmd
