#include "support/fake_proof_api.h"

#include <httplib.h>

#include <openssl/evp.h>

#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_mapping.h"
#include "base/proc.h"
#include "base/fs.h"
#include "base/sync.h"
#include "base/text.h"
#include "base/x25519.h"
#include "base/xchacha20poly1305.h"
#include "proofclient/records.h"
#include "proofwire/envelope.h"
#include "proofwire/records.h"
#include "support/proof_judge.h"

namespace talmo::testsupport {

namespace {

using base::json::Value;

// The validator-key route hands out this id, and a submission's second envelope must name it, so
// both sides have to use the one constant.
constexpr const char* kValidatorKeyID = "validator-1";

// Turns "sha256:ab12" into "ab12". A text without the prefix comes back unchanged.
std::string Hex(std::string_view digest) {
  return std::string(digest.starts_with("sha256:") ? digest.substr(7) : digest);
}

// ---- What the network checks of the records it receives ---------------------------------------

// A refusal as the network answers it: 422 with a short code and a message.
struct Refusal {
  // Goes into the "error" member of the 422 answer and in front of the colon in the problem list,
  // so tests can match on it.
  std::string code;
  std::string message;
};
using Verdict = std::optional<Refusal>;

// The kinds a member may hold.
enum class K { kText, kInt, kBool, kNumber, kObject, kList, kListOrNull, kTextOrNull, kAny };

// One member of a record table: its name, kind, and whether it is left out when empty.
struct M {
  std::string_view name;
  K kind;
  // When true the member may be absent, but if written it must hold something. When false it must
  // be present, even if its value is empty.
  bool omitEmpty = false;
};
using Table = std::initializer_list<M>;

// Null passes just for the two OrNull kinds and for kAny, so a member of another kind that is
// written as null is refused as wrongly typed.
bool IsKind(const Value& v, K k) {
  switch (k) {
    case K::kText: return v.is_string();
    case K::kInt: return v.is_number_integer();
    case K::kBool: return v.is_boolean();
    case K::kNumber: return v.is_number();
    case K::kObject: return v.is_object();
    case K::kList: return v.is_array();
    case K::kListOrNull: return v.is_array() || v.is_null();
    case K::kTextOrNull: return v.is_string() || v.is_null();
    case K::kAny: return true;
  }
  return false;
}

// What an omitted-when-empty member must not be written as.
bool IsEmpty(const Value& v) {
  // Zero and false count as empty too. A tool run that exited with 0 must therefore leave out
  // exit_code and not write "exit_code":0.
  return v.is_null() || (v.is_string() && v.get<std::string>().empty()) || (v.is_boolean() && !v.get<bool>()) ||
         (v.is_number() && v.get<double>() == 0) || (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

// The member `name` of `obj`, matched exactly (the network reads no other spelling).
const Value* Member(const Value& obj, std::string_view name) {
  // Gives null both for a missing member and for a value that is no object, so lookups can be made
  // on unchecked values. The pointer leads into obj and holds only while obj lives unchanged.
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, v] : obj.items()) {
    if (k == name) return &v;
  }
  return nullptr;
}

// Checks records against the record tables: every member listed and of its kind, in the table's
// order, every member that is always written present, no omitted-when-empty member written empty.
// The first fault is kept: `shape` for a member the table lacks, misses or types otherwise,
// `canonical` for order and empty members.
class Shape {
 public:
  // The two codes let the same checks serve the manifest, the submission and the mint request,
  // each refusing under its own names.
  Shape(std::string shape, std::string canonical) : shape_(std::move(shape)), canonical_(std::move(canonical)) {}

  // Walks the members as written and finds each one's place in the table, then looks for members
  // that were required but not seen. Nested objects and lists are checked for kind alone; the
  // caller follows up with their own tables.
  bool Record(const Value* v, const std::string& where, Table table) {
    // After a first fault further calls do nothing. Callers can therefore run several checks in a
    // row and look at refusal once, and the earliest fault is the one reported.
    if (refusal) return false;
    if (v == nullptr || !v->is_object()) return Refuse(shape_, where + " is not an object");
    // The lowest table position still allowed. In kGit, writing oid (position 1) raises it to 2,
    // so an object_format (position 0) after it is out of order.
    size_t next = 0;
    for (const auto& [k, member] : v->items()) {
      size_t at = 0;
      const M* m = nullptr;
      for (const M& t : table) {
        if (t.name == k) {
          m = &t;
          break;
        }
        ++at;
      }
      if (m == nullptr) return Refuse(shape_, where + " has unexpected member \"" + k + "\"");
      if (!IsKind(member, m->kind)) return Refuse(shape_, where + "." + k + " has the wrong type");
      // Skipped positions are fine here, since a gap may be a member left out when empty; the loop
      // below finds gaps that are not allowed.
      if (at < next) return Refuse(canonical_, where + "." + k + " is out of order");
      if (m->omitEmpty && IsEmpty(member)) return Refuse(canonical_, where + "." + k + " is written though empty");
      next = at + 1;
    }
    // Runs over the table and not the record, because an absent member never shows up in the walk
    // above.
    for (const M& t : table) {
      if (!t.omitEmpty && Member(*v, t.name) == nullptr) {
        return Refuse(shape_, where + " lacks member \"" + std::string(t.name) + "\"");
      }
    }
    return true;
  }

  // Each element of the list `list` (absent or null: none) as a record of `table`.
  bool Each(const Value* list, const std::string& where, Table table) {
    // An absent list passes because Record has already refused it where the table requires it. The
    // answer still reflects an earlier fault.
    if (list == nullptr || !list->is_array()) return !refusal;
    for (size_t i = 0; i < list->size(); ++i) {
      // The index goes into the message, as in "bundle.tool_runs[2]", so a refusal points at the
      // faulty element.
      if (!Record(&(*list)[i], where + "[" + std::to_string(i) + "]", table)) return false;
    }
    return true;
  }

  // Each element of the list `list` (absent or null: none) a text.
  bool Texts(const Value* list, const std::string& where) {
    // Empty texts are accepted; just the type of each element is checked.
    if (refusal || list == nullptr || !list->is_array()) return !refusal;
    for (const auto& e : *list) {
      if (!e.is_string()) return Refuse(shape_, where + " holds a member that is not text");
    }
    return true;
  }

  // Empty as long as everything checked so far fits. The functions that use a Shape return it
  // directly as their verdict.
  Verdict refusal;

 private:
  // Returns false so that a check can record its fault and leave in one statement. It overwrites
  // refusal, so callers must have made sure that none is held yet.
  bool Refuse(const std::string& code, std::string message) {
    refusal = Refusal{code, std::move(message)};
    return false;
  }
  std::string shape_, canonical_;
};

// The record tables of the manifest and its records.
const Table kManifest = {{"schema_version", K::kText},      {"project_id", K::kText},
                         {"session_id", K::kText},          {"repository_fingerprint", K::kText},
                         {"git", K::kObject},               {"git_commit_object", K::kText},
                         {"git_diff", K::kTextOrNull},      {"workspace", K::kObject},
                         {"policy", K::kObject},            {"bundle", K::kObject},
                         {"evidence", K::kObject},          {"related_proofs", K::kList}};
// A Table is a view of a list whose storage lives as long as this constant. Passing it by value is
// cheap, but a Table built inside a function must not outlive that function. parent_oids allows
// null because a commit without parents is written that way.
const Table kGit = {{"object_format", K::kText}, {"oid", K::kText}, {"raw_sha256", K::kText},
                    {"tree_oid", K::kText},      {"parent_oids", K::kListOrNull}};
const Table kWorkspace = {{"base_hash", K::kText}, {"final_hash", K::kText}, {"diff_hash", K::kText}};
// The lists here are written even when empty, unlike those in kMintPolicy; MintedWithPolicy has to
// bridge that difference.
const Table kProofPolicy = {{"allowed_commands", K::kList},
                            {"denied_commands", K::kList},
                            {"allowed_credentials", K::kList},
                            {"allow_network", K::kBool}};
// The signature may be absent as far as the form goes. CheckBundleSignature is what refuses an
// unsigned bundle, with its own code.
const Table kBundle = {{"schema_version", K::kText},         {"session_id", K::kText},
                       {"vuz_id", K::kText},                 {"user_id", K::kText},
                       {"project_id", K::kText},             {"started_at", K::kText},
                       {"completed_at", K::kText},           {"workspace_base_hash", K::kText},
                       {"workspace_final_hash", K::kText},   {"policy_hash", K::kText},
                       {"tool_runs", K::kList},              {"permission_decisions", K::kList},
                       {"artifacts", K::kList},              {"memvid_refs", K::kList},
                       {"eventlog_root", K::kText},          {"artifact_merkle_root", K::kText},
                       {"event_bundle_root", K::kText, true}, {"signature", K::kObject, true}};
const Table kSignature = {{"key_id", K::kText}, {"algorithm", K::kText}, {"value", K::kText}};
const Table kToolRun = {{"tool", K::kText},
                        {"version", K::kText, true},
                        {"args", K::kList, true},
                        {"started_at", K::kText, true},
                        {"completed_at", K::kText, true},
                        {"exit_code", K::kInt, true},
                        {"event_log_ref", K::kText, true}};
// input_hash and event_bundle_hash are optional in form only: CheckEvidence later demands both of
// every decision.
const Table kDecision = {{"id", K::kText},
                         {"timestamp", K::kText},
                         {"event_type", K::kText},
                         {"action", K::kText},
                         {"input", K::kText, true},
                         {"policy_hash", K::kText},
                         {"matched_rule", K::kText, true},
                         {"input_hash", K::kText, true},
                         {"decision_hash", K::kText},
                         {"approver_id", K::kText, true},
                         {"denied", K::kBool},
                         {"kind", K::kText, true},
                         {"resources_used", K::kList, true},
                         {"event_bundle_hash", K::kText, true}};
const Table kResource = {{"kind", K::kText}, {"id", K::kText}, {"ref", K::kText, true}};
const Table kArtifact = {{"name", K::kText},
                         {"path", K::kText, true},
                         {"class", K::kText},
                         {"hash", K::kText},
                         {"size", K::kInt, true},
                         {"proves_artifact_ids", K::kList, true},
                         {"proves_decision_ids", K::kList, true}};
const Table kMemvid = {{"media_ref", K::kText}, {"index_ref", K::kText, true}, {"duration_sec", K::kNumber, true}};
const Table kEvidence = {{"events", K::kList, true}, {"artifact_hashes", K::kList, true}};
// The payload may be of any kind, since its form depends on the event type. For a decision's
// event, CheckEvidence compares it with the decision itself.
const Table kEvent = {{"index", K::kInt},
                      {"timestamp", K::kText},
                      {"type", K::kText},
                      {"payload", K::kAny, true},
                      {"prev_hash", K::kText, true},
                      {"hash", K::kText, true}};

// The submission's tables.
const Table kSubmission = {{"schema_version", K::kText},
                           {"bundle_schema", K::kText},
                           {"project_id", K::kText},
                           {"session_id", K::kText},
                           {"proof_root", K::kText},
                           {"storage_root", K::kText},
                           {"encrypted_manifest_cid", K::kText},
                           {"objects", K::kListOrNull},
                           {"key_envelopes", K::kListOrNull},
                           {"repository_fingerprint", K::kText},
                           {"git", K::kObject},
                           {"workspace", K::kObject},
                           {"policy_hash", K::kText},
                           {"signer_id", K::kText},
                           {"signing_key_id", K::kText},
                           {"related_proofs", K::kListOrNull},
                           {"signature", K::kText},
                           {"event_bundle_root", K::kText, true}};
// The size is always written, so an object of size 0 would still carry it.
const Table kObject = {{"cid", K::kText}, {"size", K::kInt}};
const Table kEnvelope = {{"recipient_id", K::kText}, {"key_id", K::kText}, {"algorithm", K::kText},
                         {"wrapped_key", K::kText}};

// The event-bundle mint request's tables.
const Table kMint = {{"schema_version", K::kText},     {"event_id", K::kText},
                     {"session_id", K::kText},         {"project_id", K::kText},
                     {"event_kind", K::kText},         {"skills", K::kList, true},
                     {"capabilities", K::kList, true}, {"assets", K::kList, true},
                     {"credentials", K::kList, true},  {"policy", K::kObject},
                     {"minter_address", K::kText}};
const Table kMintResource = {{"id", K::kText}, {"ref", K::kText, true}};
const Table kMintCredential = {{"name", K::kText}, {"provider", K::kText, true}, {"scopes", K::kList, true},
                               {"key_id", K::kText, true}};
// An empty list is left out here, and writing it as [] is refused.
const Table kMintPolicy = {{"allowed_commands", K::kList, true},
                           {"denied_commands", K::kList, true},
                           {"allowed_credentials", K::kList, true},
                           {"allow_network", K::kBool},
                           {"policy_hash", K::kText, true}};

// Missing members and members of another type both read as the empty text. Where that difference
// matters, the caller must test the pointer from Member itself.
std::string Text(const Value* v) { return v != nullptr && v->is_string() ? v->get<std::string>() : std::string(); }

// The manifest's form: the tables, and the compact bytes its members give.
Verdict CheckManifestShape(std::string_view plain, const Value& m) {
  // Works from the outside in, because the nested lookups dereference members that a passed outer
  // check has proved to be present.
  Shape s("manifest_shape", "manifest_canonical");
  // Must return on a fault: the lines below dereference git, policy, bundle and evidence without
  // testing them.
  if (!s.Record(&m, "manifest", kManifest)) return s.refusal;
  s.Record(Member(m, "git"), "manifest.git", kGit);
  s.Texts(Member(*Member(m, "git"), "parent_oids"), "manifest.git.parent_oids");
  s.Record(Member(m, "workspace"), "manifest.workspace", kWorkspace);
  s.Record(Member(m, "policy"), "manifest.policy", kProofPolicy);
  if (s.refusal) return s.refusal;
  for (const char* list : {"allowed_commands", "denied_commands", "allowed_credentials"}) {
    s.Texts(Member(*Member(m, "policy"), list), std::string("manifest.policy.") + list);
  }
  s.Texts(Member(m, "related_proofs"), "manifest.related_proofs");
  const Value* b = Member(m, "bundle");
  if (!s.Record(b, "bundle", kBundle)) return s.refusal;
  // Looked up first because Record takes a missing record for a fault, while the signature may be
  // left out.
  if (const Value* sig = Member(*b, "signature")) s.Record(sig, "bundle.signature", kSignature);
  s.Each(Member(*b, "tool_runs"), "bundle.tool_runs", kToolRun);
  if (const Value* runs = Member(*b, "tool_runs")) {
    // Elements that are no objects do no harm here: Member gives null for them and Texts then does
    // nothing.
    for (const auto& r : *runs) s.Texts(Member(r, "args"), "tool_runs.args");
  }
  s.Each(Member(*b, "permission_decisions"), "bundle.permission_decisions", kDecision);
  // Stops before the lists are entered, so the loop below sees decisions whose own form has been
  // accepted.
  if (s.refusal) return s.refusal;
  for (const auto& d : *Member(*b, "permission_decisions")) {
    s.Each(Member(d, "resources_used"), "decision " + Text(Member(d, "id")) + " resources_used", kResource);
  }
  s.Each(Member(*b, "artifacts"), "bundle.artifacts", kArtifact);
  if (s.refusal) return s.refusal;
  for (const auto& a : *Member(*b, "artifacts")) {
    s.Texts(Member(a, "proves_artifact_ids"), "artifact.proves_artifact_ids");
    s.Texts(Member(a, "proves_decision_ids"), "artifact.proves_decision_ids");
  }
  s.Each(Member(*b, "memvid_refs"), "bundle.memvid_refs", kMemvid);
  const Value* ev = Member(m, "evidence");
  if (!s.Record(ev, "evidence", kEvidence)) return s.refusal;
  s.Each(Member(*ev, "events"), "evidence.events", kEvent);
  s.Texts(Member(*ev, "artifact_hashes"), "evidence.artifact_hashes");
  if (s.refusal) return s.refusal;
  // Members in order, nothing empty written: the bytes must then be the compact writing of the
  // value, as the stand-in itself writes it.
  if (!judge::SameCanonical(judge::Compact(m), plain)) {
    return Refusal{"manifest_canonical", "manifest is not compact canonical JSON"};
  }
  return std::nullopt;
}

// Members that two records must hold alike, compared in their compact writing.
bool Same(const Value* a, const Value* b) {
  // A missing member equals nothing, not even another missing one, so a member absent on both
  // sides still counts as a difference. A JSON null is a value and does equal another null.
  return a != nullptr && b != nullptr && judge::Compact(*a) == judge::Compact(*b);
}

// The manifest and the submission bind one project, session, repository, commit and workspace;
// the bundle belongs to that project and session.
Verdict CheckBinding(const Value& m, const Value& sub) {
  // git and workspace are compared as whole records, so a difference in one inner member, such as
  // tree_oid, is reported under the name of the outer one.
  for (const char* k : {"project_id", "session_id", "repository_fingerprint", "git", "workspace"}) {
    if (!Same(Member(m, k), Member(sub, k))) {
      return Refusal{"manifest_binding", std::string("manifest and submission differ in ") + k};
    }
  }
  // Dereferencing is allowed because CheckManifestShape has passed before this is called.
  const Value& b = *Member(m, "bundle");
  for (const char* k : {"project_id", "session_id"}) {
    if (!Same(Member(b, k), Member(m, k))) return Refusal{"manifest_binding", std::string("bundle differs in ") + k};
  }
  // The submission names the bundle's schema under another member name, so the loops above cannot
  // cover it.
  if (Text(Member(sub, "bundle_schema")) != Text(Member(b, "schema_version"))) {
    return Refusal{"manifest_binding", "bundle_schema is not the bundle's schema"};
  }
  // No proof relates to another yet: the list is written, and empty.
  for (const Value* r : {Member(m, "related_proofs"), Member(sub, "related_proofs")}) {
    if (r == nullptr || !r->is_array() || !r->empty()) return Refusal{"related_proofs", "related_proofs must be []"};
  }
  return std::nullopt;
}

// Gives lower-case hex without an algorithm prefix, which is how Git writes object ids. A byte
// 0x3a becomes "3a": the high four bits first, then the low four.
std::string HexDigest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += kHex[out[i] >> 4];
    s += kHex[out[i] & 15];
  }
  return s;
}

// The commit object: its digests and object id, the tree and parents its header names, the
// project and session trailers that end its message; and the diff's digest.
Verdict CheckCommit(const Value& m) {
  // The checks go from the raw bytes inwards: digest, object frame, id, header, message. What is
  // read from the header can thus be relied on to belong to the commit that oid names.
  const Value& git = *Member(m, "git");
  auto raw = base::encoding::Base64Decode(Text(Member(m, "git_commit_object")));
  if (!raw) return Refusal{"commit_object", "git_commit_object is not Base64"};
  if (judge::DigestText(*raw) != Text(Member(git, "raw_sha256"))) {
    return Refusal{"commit_object", "raw_sha256 is not the digest of the commit object"};
  }
  // Git frames an object as its type, a space, the length of the body in decimal and a zero byte.
  // For a body of 243 bytes the part before the zero byte must be "commit 243".
  const size_t nul = raw->find('\0');
  const std::string body = nul == std::string::npos ? "" : raw->substr(nul + 1);
  if (nul == std::string::npos || raw->substr(0, nul) != "commit " + std::to_string(body.size())) {
    return Refusal{"commit_object", "the object is no commit"};
  }
  const std::string format = Text(Member(git, "object_format"));
  // An object format other than these two leaves md null, which the next test refuses before a
  // digest is computed.
  const EVP_MD* md = format == "sha1" ? EVP_sha1() : format == "sha256" ? EVP_sha256() : nullptr;
  // Git's object id is the hash of the whole framed object, so raw is hashed here and not body.
  if (md == nullptr || HexDigest(md, *raw) != Text(Member(git, "oid"))) {
    return Refusal{"commit_object", "oid is not the commit object's id"};
  }
  // Header and message are split at the first empty line. Without one the whole body is the header
  // and the message is empty.
  const size_t header_end = body.find("\n\n");
  const std::string header = body.substr(0, header_end);
  std::string tree;
  Value parents = Value::array();
  for (std::string_view line : base::text::NonEmptyLines(header)) {
    // Git begins the continuation lines of a multi-line header with a space, so text inside such a
    // header cannot pass for a tree or parent line.
    if (line.starts_with("tree ")) tree = line.substr(5);
    if (line.starts_with("parent ")) parents.push_back(std::string(line.substr(7)));
  }
  if (tree != Text(Member(git, "tree_oid"))) return Refusal{"commit_object", "tree_oid is not the commit's tree"};
  const Value* listed = Member(git, "parent_oids");
  // A root commit must list its parents as null and not as []. Otherwise the list must hold the
  // same ids in the order of the header.
  if (parents.empty() ? !listed->is_null() : !Same(listed, &parents)) {
    return Refusal{"commit_object", "parent_oids are not the commit's parents"};
  }
  // Trailers the message carries name the proof's project and session, once each. (A commit
  // that lost one is still certified on resume, so a missing trailer is no fault.)
  const std::string message = header_end == std::string::npos ? "" : body.substr(header_end + 2);
  // The values wanted come from the manifest, so with project "proj-1" a matching line must read
  // exactly "TALMO-Project: proj-1".
  for (const auto& [lead, want] : {std::pair<std::string, std::string>{"TALMO-Project:", Text(Member(m, "project_id"))},
                                   {"TALMO-Session:", Text(Member(m, "session_id"))}}) {
    int seen = 0;
    for (std::string_view line : base::text::NonEmptyLines(message)) {
      if (!line.starts_with(lead)) continue;
      ++seen;
      // A second trailer is refused even when it repeats the right value. Trailing characters or a
      // different space after the colon also fail, as the whole line is compared.
      if (line != lead + " " + want || seen > 1) {
        return Refusal{"commit_object", "the message's " + lead + " trailer does not name the proof's"};
      }
    }
  }
  // A null diff stands for no bytes at all, so diff_hash must then be the digest of the empty
  // string. Wrapping that in a Result gives both branches the same type.
  const Value* diff = Member(m, "git_diff");
  auto diff_bytes = diff->is_null() ? base::Result<std::string>(std::string())
                                    : base::encoding::Base64Decode(diff->get<std::string>());
  if (!diff_bytes || judge::DigestText(*diff_bytes) != Text(Member(*Member(m, "workspace"), "diff_hash"))) {
    return Refusal{"diff_hash", "diff_hash is not the digest of the diff"};
  }
  return std::nullopt;
}

// The policy hash is the digest of the proof policy, alike in submission and bundle.
Verdict CheckPolicy(const Value& m, const Value& sub) {
  // The hash is computed from the policy in the manifest and never taken from either side, so two
  // copies that agree with each other but not with the policy are refused.
  const std::string hash = judge::DigestText(judge::Compact(*Member(m, "policy")));
  if (Text(Member(sub, "policy_hash")) != hash || Text(Member(*Member(m, "bundle"), "policy_hash")) != hash) {
    return Refusal{"policy_hash", "policy_hash is not the digest of the proof policy"};
  }
  return std::nullopt;
}

// The bundle is signed (Ed25519 over its signing claim) by a key registered for the project.
Verdict CheckBundleSignature(const Value& bundle, const std::map<std::string, std::string>& keys) {
  const Value* sig = Member(bundle, "signature");
  if (sig == nullptr) return Refusal{"bundle_signature", "the bundle is unsigned"};
  // Rebuilds the signed claim from the bundle's own members, so changing one of them after signing
  // makes the verification fail.
  Value claim = Value::object();
  for (const char* k : {"schema_version", "session_id", "vuz_id", "user_id", "project_id", "policy_hash",
                        "eventlog_root", "artifact_merkle_root", "workspace_base_hash", "workspace_final_hash"}) {
    claim[k] = Text(Member(bundle, k));
  }
  // Added only when the bundle has one, so a bundle without decisions is signed over a claim that
  // lacks the member and not over an empty text.
  if (!Text(Member(bundle, "event_bundle_root")).empty()) claim["event_bundle_root"] = Text(Member(bundle, "event_bundle_root"));
  auto key = keys.find(Text(Member(*sig, "key_id")));
  auto value = base::encoding::Base64Decode(Text(Member(*sig, "value")));
  // The order of these tests matters: the key and the decoded signature are dereferenced in the
  // last one, after their absence has been ruled out.
  if (Text(Member(*sig, "algorithm")) != "ed25519" || key == keys.end() || !value ||
      !base::crypto::Ed25519Verify(key->second, judge::Compact(claim), *value)) {
    return Refusal{"bundle_signature", "the bundle's signature does not verify with a registered key"};
  }
  return std::nullopt;
}

// What the network minted: the request and the bundle hash it answered, by event id.
struct Minted {
  Value request;
  // The digest of the mint request's body as received. A decision must carry exactly this text as
  // its event_bundle_hash.
  std::string bundle_hash;
};

// A minted bundle's policy is the manifest's proof policy under the bundle's policy hash.
bool MintedWithPolicy(const Value& request, const Value& m) {
  // The two records cannot be compared whole, because the mint policy drops empty lists and also
  // carries policy_hash. They are compared member by member.
  const Value& mp = *Member(request, "policy");
  const Value& pp = *Member(m, "policy");
  for (const char* list : {"allowed_commands", "denied_commands", "allowed_credentials"}) {
    const Value* got = Member(mp, list);
    // Stands in for a list the mint request left out. With no denied commands the request lacks
    // the member while the manifest holds [], and the two must count as equal.
    const Value none = Value::array();
    if (!Same(got ? got : &none, Member(pp, list))) return false;
  }
  return Same(Member(mp, "allow_network"), Member(pp, "allow_network")) &&
         Text(Member(mp, "policy_hash")) == Text(Member(*Member(m, "bundle"), "policy_hash"));
}

// The evidence: one chain from "session.started" ending in the bundle's event-log root (hashed
// by the stand-in's own rules); the artifact and event-bundle roots of their lists; each decision
// with the digest of its own input, the payload of the chained event whose hash is its decision
// hash (the decision as recorded: decision hash empty, no event-bundle hash), and minted for its
// event bundle with the manifest's policy.
Verdict CheckEvidence(const Value& m, const Value& sub, const std::map<std::string, Minted>& minted) {
  // Runs after the shape checks, whose guarantees the unchecked dereferences here rely on.
  const Value& bundle = *Member(m, "bundle");
  const Value* events = Member(*Member(m, "evidence"), "events");
  // The evidence table lets events be left out, so its absence has to be tested here before the
  // first element is read.
  if (events == nullptr || events->empty() || Text(Member((*events)[0], "type")) != "session.started") {
    return Refusal{"evidence_start", "the first event is not session.started"};
  }
  if (auto fault = judge::ChainFault(events, Text(Member(bundle, "eventlog_root")))) {
    return Refusal{"evidence_chain", *fault};
  }
  // Artifacts with an empty hash add nothing to the root. The hash member itself is always
  // written, so such an artifact passes the shape check.
  std::vector<std::string> artifact_hashes;
  for (const auto& a : *Member(bundle, "artifacts")) {
    if (!Text(Member(a, "hash")).empty()) artifact_hashes.push_back(Text(Member(a, "hash")));
  }
  if (Text(Member(bundle, "artifact_merkle_root")) != judge::MerkleRoot(artifact_hashes)) {
    return Refusal{"artifact_root", "artifact_merkle_root is not the root of the artifact hashes"};
  }
  // Maps each event's hash to the event, so a decision finds its event without a search. The
  // pointers lead into the manifest m, which outlives this call.
  std::map<std::string, const Value*> byHash;
  for (const auto& e : *events) byHash[Text(Member(e, "hash"))] = &e;
  std::vector<std::string> bundle_hashes;
  for (const auto& d : *Member(bundle, "permission_decisions")) {
    const std::string id = Text(Member(d, "id"));
    const Value* hash = Member(d, "input_hash");
    // A decision without input still needs an input_hash: Text reads the absent input as "", and
    // the digest of the empty text is then expected.
    if (hash == nullptr || hash->get<std::string>() != judge::DigestText(Text(Member(d, "input")))) {
      return Refusal{"decision_input_hash", "decision " + id + ": input_hash is not the digest of its input"};
    }
    auto e = byHash.find(Text(Member(d, "decision_hash")));
    if (e == byHash.end()) return Refusal{"decision_anchored", "decision " + id + ": no chained event has its hash"};
    // Rebuilds the decision as it was when its event was chained, before either hash was known.
    // decision_hash goes back to "" because its table always writes it, while event_bundle_hash is
    // erased because an empty one is left out.
    Value recorded = d;
    recorded["decision_hash"] = "";
    recorded.erase("event_bundle_hash");
    const Value* payload = Member(*e->second, "payload");
    if (Text(Member(*e->second, "type")) != Text(Member(d, "event_type")) || payload == nullptr ||
        !Same(payload, &recorded)) {
      return Refusal{"decision_anchored", "decision " + id + ": its event does not hold it"};
    }
    const std::string bundle_hash = Text(Member(d, "event_bundle_hash"));
    // Mint requests are stored under an event id of 64 hex digits. For a decision that is the
    // digest of its id, with the leading "sha256:" (7 characters) cut off.
    auto mint = minted.find(judge::DigestText(id).substr(7));
    // The tests on the stored request follow the one that the mint exists, since they read through
    // it. Together they tie the mint to this session, project, signer and policy.
    if (bundle_hash.empty() || mint == minted.end() || mint->second.bundle_hash != bundle_hash ||
        Text(Member(mint->second.request, "session_id")) != Text(Member(m, "session_id")) ||
        Text(Member(mint->second.request, "project_id")) != Text(Member(m, "project_id")) ||
        Text(Member(mint->second.request, "minter_address")) != Text(Member(sub, "signer_id")) ||
        !MintedWithPolicy(mint->second.request, m)) {
      return Refusal{"decision_minted", "decision " + id + ": not minted for its event bundle with the proof's policy"};
    }
    bundle_hashes.push_back(bundle_hash);
  }
  // Without decisions there is no root. Both records must then leave event_bundle_root out, as the
  // shape check refuses an empty one that is written.
  const std::string root = bundle_hashes.empty() ? "" : judge::MerkleRoot(bundle_hashes);
  if (Text(Member(bundle, "event_bundle_root")) != root || Text(Member(sub, "event_bundle_root")) != root) {
    return Refusal{"event_bundle_root", "event_bundle_root is not the root of the decisions' event bundles"};
  }
  return std::nullopt;
}

// Needs just the one early return: the calls after it accept null lists and stop by themselves
// once a fault is held.
Verdict CheckSubmissionShape(const Value& sub) {
  Shape s("submission_shape", "submission_canonical");
  if (!s.Record(&sub, "submission", kSubmission)) return s.refusal;
  s.Each(Member(sub, "objects"), "submission.objects", kObject);
  s.Each(Member(sub, "key_envelopes"), "submission.key_envelopes", kEnvelope);
  s.Record(Member(sub, "git"), "submission.git", kGit);
  s.Record(Member(sub, "workspace"), "submission.workspace", kWorkspace);
  s.Texts(Member(sub, "related_proofs"), "submission.related_proofs");
  return s.refusal;
}

// Checks the form of a request and nothing about the session or project it names; those are
// compared later, when a submission refers to the mint.
Verdict CheckMintRequest(std::string_view body) {
  auto v = base::json::Parse(body);
  if (!v) return Refusal{"mint_shape", "mint request is not JSON"};
  Shape s("mint_shape", "mint_canonical");
  if (!s.Record(&*v, "mint request", kMint)) return s.refusal;
  const std::string id = Text(Member(*v, "event_id"));
  // The id must be exactly 64 lower-case hex digits, because CheckEvidence later looks it up as
  // the hex part of a digest.
  if (Text(Member(*v, "schema_version")) != "talmo.event-bundle.v1" || id.size() != 64 ||
      id.find_first_not_of("0123456789abcdef") != std::string::npos) {
    return Refusal{"mint_shape", "mint request is no talmo.event-bundle.v1 request with an event id"};
  }
  // These lists are optional, and Each passes over the absent ones.
  for (const char* list : {"skills", "capabilities", "assets"}) s.Each(Member(*v, list), list, kMintResource);
  s.Each(Member(*v, "credentials"), "credentials", kMintCredential);
  s.Record(Member(*v, "policy"), "policy", kMintPolicy);
  return s.refusal;
}

}  // namespace

// The ledger's receive hook: a session ref takes one parentless commit, by "TALMO CLI", with the
// message "TALMO VUZ proof <session>" and exactly the three files of a proof of that session the
// network certified. A refusal is "<code>: <message>" on Git's error output and in the list of
// refusals the stand-in reports.
constexpr std::string_view kLedgerHook = R"hook(#!/bin/sh
refuse() { echo "$1: $2" >&2; echo "$1: $2" >>"$TALMO_LEDGER_REFUSED"; exit 1; }
while read -r old new ref; do
  case "$ref" in refs/talmo/vuz/*) ;; *) refuse ledger_ref "$ref is no session ref" ;; esac
  session=${ref#refs/talmo/vuz/}
  case "$session" in ""|*/*|.*) refuse ledger_ref "$ref is no session ref" ;; esac
  case "$old" in *[!0]*) refuse ledger_ref_taken "$ref already holds a publication" ;; esac
  case "$new" in *[!0]*) ;; *) refuse ledger_ref_taken "$ref cannot be deleted" ;; esac
  [ "$(git rev-list --count "$new")" = 1 ] || refuse ledger_parent "the ledger commit has a parent"
  [ "$(git log -1 --format='%an|%cn' "$new")" = "TALMO CLI|TALMO CLI" ] ||
    refuse ledger_author "the ledger commit is not by TALMO CLI"
  [ "$(git cat-file commit "$new" | sed '1,/^$/d')" = "TALMO VUZ proof $session" ] &&
    [ "$(git cat-file commit "$new" | sed '1,/^$/d' | wc -c)" -eq $((${#session} + 17)) ] ||
    refuse ledger_message "the ledger commit's message is not "TALMO VUZ proof $session""
  [ "$(git ls-tree "$new" | awk '{print $1, $2, $4}' | tr '
' ' ')" =     "100644 blob artifact-manifest.json 100644 blob bundle.json 100644 blob events.jsonl " ] ||
    refuse ledger_files "the ledger commit does not hold exactly bundle.json, events.jsonl and artifact-manifest.json"
  held=
  for d in "$TALMO_LEDGER_CERTIFIED/$session"/*/; do
    [ -d "$d" ] || continue
    same=1
    for f in bundle.json events.jsonl artifact-manifest.json; do
      git cat-file blob "$new:$f" | cmp -s - "$d$f" || same=
    done
    [ -n "$same" ] && held=1
  done
  [ -n "$held" ] || refuse ledger_evidence "the files are no certified proof's of session $session"
done
)hook";

// Holds the server with its state. The token, ledger path and validator keys are set before the
// server thread starts and then just read, so they need no lock; the members below mu change while
// requests run.
struct FakeProofAPI::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string token;
  std::filesystem::path ledger_root;
  // Opens the validator's envelope of a submission. Its public half is what the validator-key
  // route gives to clients for wrapping.
  std::string validator_private;
  std::string validator_public;

  // Not recursive, so code that holds it must not call Problem, SigningKeys or Refuse, which lock
  // it themselves. That is why several functions lock in a small block of their own. It is mutable
  // so that the const getters can lock it.
  mutable std::mutex mu;
  std::map<std::string, std::string> objects;  // cid -> bytes
  // The answers to successive operation polls. The last one repeats once the list is used up.
  std::vector<std::string> statuses{"certified"};
  // How many polls were answered since the statuses were last set; it picks the next status.
  size_t polls = 0;
  bool receipt_final = true;
  std::vector<std::string> problems;
  std::string last_manifest;
  std::string last_root;
  // The lookup routes read this map, so a proof can be found only after its submission passed
  // every check.
  std::map<std::string, std::string> roots;  // raw commit digest -> proof root of accepted proofs
  std::map<std::string, std::map<std::string, std::string>> signing_keys;  // project -> key id -> public key
  std::map<std::string, std::vector<std::filesystem::path>> key_files;     // project -> key files
  std::map<std::string, Minted> minted;                                    // event id -> what was minted
  std::vector<std::string> envelopes;        // bodies of key envelopes added to proofs
  std::vector<std::string> paths;  // "METHOD /path" of every request
  struct Failure {
    // Compared with the path alone, without the method, unlike once_prefix below.
    std::string prefix;
    int status;
    std::string body;
    // Counts down with each use. A used-up entry stays in the list and is passed over.
    int times;
  };
  std::vector<Failure> failures;
  // Compared with the method and path together, as in "POST /api/v1/talmo".
  std::string once_prefix;
  std::function<void()> once;

  // Takes the lock itself, so the caller must not hold it.
  void Problem(std::string p) {
    std::lock_guard lk(mu);
    problems.push_back(std::move(p));
  }

  // A scripted failure for this path, if one is left.
  bool Injected(const httplib::Request& req, httplib::Response& res) {
    // The function is taken out under the lock but run after it is released, because it may call
    // back into this object. Running it under the lock could then block forever.
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      // Clearing the stored function in the same locked step makes sure that just one of two
      // simultaneous requests runs it.
      if (once && (req.method + " " + req.path).starts_with(once_prefix)) hook = std::exchange(once, nullptr);
    }
    if (hook) {
      // The request that triggered the hook gets a 503 and is not added to paths, so Count does
      // not include it.
      hook();
      res.status = 503;
      return true;
    }
    std::lock_guard lk(mu);
    paths.push_back(req.method + " " + req.path);
    // The first entry that matches and has uses left wins. With one entry of 1 use and then
    // another of 2 for the same path, the first request gets the first answer and the next two get
    // the second.
    for (auto& f : failures) {
      if (f.times > 0 && req.path.starts_with(f.prefix)) {
        --f.times;
        res.status = f.status;
        res.set_content(f.body, "application/json");
        return true;
      }
    }
    return false;
  }

  void Json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }

  // Records the refusal before answering, so a test finds it in Problems even when the client
  // swallows the error. It locks through Problem and must be called without the lock.
  void Refuse(httplib::Response& res, const Refusal& r) {
    Problem(r.code + ": " + r.message);
    Json(res, 422, base::json::Marshal(Value{{"error", r.code}, {"message", r.message}}));
  }

  bool Authorized(const httplib::Request& req) { return req.get_header_value("Authorization") == "Bearer " + token; }

  // The project's registered signing keys (key id -> public key): those provisioned, and those
  // of the key files named for it, read now.
  std::map<std::string, std::string> SigningKeys(const std::string& project) {
    std::lock_guard lk(mu);
    // Works on a copy, so keys read from files are not added to the provisioned ones. An unknown
    // project simply gives no keys.
    auto keys = signing_keys[project];
    // Reading the files at each call means that a key written or replaced after the file was named
    // still counts. A file that is missing or cannot be parsed is skipped, as it may not have been
    // created yet.
    for (const auto& file : key_files[project]) {
      auto text = base::fs::ReadFile(file, 1 << 16);
      if (!text) continue;
      auto rec = base::json::Parse(*text);
      if (!rec || !rec->is_object()) continue;
      auto pub = base::encoding::Base64Decode(Text(Member(*rec, "public_key")));
      // A key from a file replaces a provisioned key of the same id.
      if (pub) keys[Text(Member(*rec, "key_id"))] = *pub;
    }
    return keys;
  }

  // Checks a submission as the network does; an accepted one becomes a proof that can be looked up.
  Verdict CheckSubmission(const std::string& body) {
    // Goes from the outer record to the sealed content, and each step relies on those before it:
    // form, signature, stored object, envelopes, decryption, and then the manifest's own checks.
    // The first fault ends it, and nothing is recorded unless all of them pass.
    auto parsed = base::json::Parse(body);
    if (!parsed) return Refusal{"submission_shape", "submission is not JSON"};
    const Value& sub = *parsed;
    if (auto r = CheckSubmissionShape(sub)) return r;
    if (Text(Member(sub, "schema_version")) != "talmo.proof-submission.v1") {
      return Refusal{"submission_schema", Text(Member(sub, "schema_version"))};
    }
    const std::string project = Text(Member(sub, "project_id"));
    const std::string proof_root = Text(Member(sub, "proof_root"));

    // The claim is signed by a key registered for the project, under that key's id.
    const auto keys = SigningKeys(project);
    auto key = keys.find(Text(Member(sub, "signing_key_id")));
    if (key == keys.end()) {
      return Refusal{"signing_key_known", "signing key " + Text(Member(sub, "signing_key_id")) +
                                              " is not registered for project " + project};
    }
    // The signed bytes are the submission without its signature member, so the rest of the claim,
    // the objects and envelopes included, is covered.
    Value claim = sub;
    claim.erase("signature");
    auto signature = base::encoding::Base64Decode(Text(Member(sub, "signature")));
    if (!signature || !base::crypto::Ed25519Verify(key->second, judge::Compact(claim), *signature)) {
      return Refusal{"submission_signature", "signature does not verify over the claim bytes"};
    }

    // One object, the encrypted manifest, under its storage root.
    const Value& objs = *Member(sub, "objects");
    const std::string cid = Text(Member(sub, "encrypted_manifest_cid"));
    // The objects member may be null by its table, so the array test has to come before the size
    // and the first element are read.
    if (!objs.is_array() || objs.size() != 1 || Text(Member(objs[0], "cid")) != cid) {
      return Refusal{"submission_objects", "submission must name one object, the encrypted manifest"};
    }
    if (judge::StorageRoot(objs) != Text(Member(sub, "storage_root"))) {
      return Refusal{"storage_root", "storage_root is not the root of the objects"};
    }
    std::string object;
    {
      // The bytes are copied out so that the lock is free again during the decryption and the
      // checks that follow.
      std::lock_guard lk(mu);
      auto it = objects.find(cid);
      if (it == objects.end()) return Refusal{"object_missing", "submitted before its object was uploaded"};
      object = it->second;
    }
    if (Member(objs[0], "size")->get<int64_t>() != static_cast<int64_t>(object.size())) {
      return Refusal{"submission_objects", "the object's size is not its length"};
    }

    // The owner's envelope first, then the validator's under its key id; each a fresh wrapping.
    const Value* envs = Member(sub, "key_envelopes");
    if (envs == nullptr || !envs->is_array() || envs->size() != 2) {
      return Refusal{"key_envelopes", "envelopes must be [owner, validator]"};
    }
    const Value& owner = (*envs)[0];
    const Value& val = (*envs)[1];
    // The order of the two envelopes is part of the check: the signer's must come first and the
    // validator's second, under the key id that was handed out.
    if (Text(Member(owner, "recipient_id")) != Text(Member(sub, "signer_id")) ||
        Text(Member(owner, "key_id")).empty() || Text(Member(val, "recipient_id")) != "validator" ||
        Text(Member(val, "key_id")) != kValidatorKeyID) {
      return Refusal{"key_envelopes", "envelopes must be [owner, validator] under their key ids"};
    }
    std::vector<std::string> wrapped;
    for (const Value* e : {&owner, &val}) {
      auto w = base::encoding::Base64Decode(Text(Member(*e, "wrapped_key")));
      // The 104 bytes are a 32-byte ephemeral public key, a 24-byte nonce and 48 bytes of sealed
      // data: a 32-byte key with its 16-byte tag.
      if (Text(Member(*e, "algorithm")) != "x25519-xchacha20poly1305" || !w || w->size() != 104) {
        return Refusal{"key_envelopes", "an envelope is not a 104-byte x25519-xchacha20poly1305 wrapping"};
      }
      wrapped.push_back(*w);
    }
    // Bytes 0 to 31 are the ephemeral key and bytes 32 to 55 the nonce. Equal values in both
    // envelopes would mean that one wrapping's random values were used for the other as well.
    if (wrapped[0].substr(0, 32) == wrapped[1].substr(0, 32) || wrapped[0].substr(32, 24) == wrapped[1].substr(32, 24)) {
      return Refusal{"key_envelopes", "the envelopes share an ephemeral key or a nonce"};
    }
    proofwire::KeyEnvelope ve{Text(Member(val, "recipient_id")), Text(Member(val, "key_id")),
                              Text(Member(val, "algorithm")), Text(Member(val, "wrapped_key"))};
    auto dek = proofwire::UnwrapDEK(ve, validator_private, project, proof_root);
    if (!dek) return Refusal{"key_envelopes", "validator envelope does not open: " + dek.error().Text()};
    // The smallest possible object is 46 bytes: 6 of magic, 24 of nonce and the 16-byte tag of an
    // empty text. The test also keeps the substr calls below within the object.
    if (!object.starts_with("TALMO1") || object.size() < 46) {
      return Refusal{"manifest_object", "object lacks the manifest magic"};
    }
    // This text is authenticated but not encrypted. A manifest sealed for another project or
    // another proof root therefore fails to open, even with the right key.
    const std::string ad = "talmo.proof-manifest.v1|" + project + "|" + proof_root;
    auto plain = base::crypto::XChaCha20Poly1305Open(dek->view(), object.substr(6, 24), object.substr(30), ad);
    if (!plain) return Refusal{"manifest_object", "manifest does not decrypt: " + plain.error().Text()};
    // Computed from the decrypted bytes as they are, before parsing, so the root depends on the
    // exact writing of the manifest.
    if (judge::DigestText(*plain) != proof_root) return Refusal{"proof_root", "manifest digest is not the proof root"};
    auto m = base::json::Parse(*plain);
    if (!m) return Refusal{"manifest_shape", "manifest is not JSON"};
    // Must come before the checks below, which dereference the manifest's members without testing
    // them.
    if (auto r = CheckManifestShape(*plain, *m)) return r;
    if (Text(Member(*m, "schema_version")) != "talmo.proof-manifest.v1") {
      return Refusal{"manifest_shape", "manifest schema " + Text(Member(*m, "schema_version"))};
    }
    if (auto r = CheckBinding(*m, sub)) return r;
    if (auto r = CheckCommit(*m)) return r;
    if (auto r = CheckPolicy(*m, sub)) return r;
    std::map<std::string, Minted> mints;
    {
      // Copied so that the evidence is checked without the lock while other requests may go on
      // minting.
      std::lock_guard lk(mu);
      mints = minted;
    }
    if (auto r = CheckEvidence(*m, sub, mints)) return r;
    if (auto r = CheckBundleSignature(*Member(*m, "bundle"), keys)) return r;
    // Done before the proof is recorded, so once a lookup finds the proof, the files its ledger
    // commit is compared with are already written. It runs without the lock because it touches no
    // guarded member.
    Certify(*m);
    std::lock_guard lk(mu);
    last_manifest = *plain;
    last_root = proof_root;
    // Keyed by the digest of the raw commit, so a later accepted proof of the same commit replaces
    // the earlier root.
    roots[Text(Member(*Member(*m, "git"), "raw_sha256"))] = proof_root;
    return std::nullopt;
  }

  // Keeps the three files a ledger commit of this proof must hold, in the ledger's form, where
  // the ledger's receive hook compares them: "<certified>/<session>/<raw digest hex>/".
  void Certify(const Value& m) {
    const std::string session = Text(Member(m, "session_id"));
    const std::string raw = Text(Member(*Member(m, "git"), "raw_sha256"));
    // The session becomes a directory name, so an empty one, one with a slash or one with a
    // leading dot gets no files. The hook refuses the same names as session refs.
    if (session.empty() || session.find('/') != std::string::npos || session.starts_with(".")) return;
    // Cuts "sha256:" off the digest. CheckCommit has already matched it with a computed digest, so
    // it is long enough. A directory per commit lets one session hold several certified proofs.
    const std::filesystem::path dir = CertifiedDir() / session / raw.substr(7);
    std::filesystem::create_directories(dir);
    const Value& bundle = *Member(m, "bundle");
    // One compact event a line, each ending in a newline. Without events the file is written
    // empty.
    std::string events;
    if (const Value* list = Member(*Member(m, "evidence"), "events")) {
      for (const auto& e : *list) events += judge::Compact(e) + "\n";
    }
    (void)base::fs::WriteFile(dir / "bundle.json", judge::Indented(bundle) + "\n");
    (void)base::fs::WriteFile(dir / "events.jsonl", events);
    (void)base::fs::WriteFile(dir / "artifact-manifest.json", judge::Indented(*Member(bundle, "artifacts")) + "\n");
  }

  // Lies beside the ledger root and not in it: for /tmp/ledger it is /tmp/ledger.certified.
  std::filesystem::path CertifiedDir() const { return ledger_root.string() + ".certified"; }
  // The file the hook appends its refusals to. The hook runs in a process of its own, so Problems
  // reads them from here.
  std::filesystem::path LedgerProblems() const { return ledger_root.string() + ".refused"; }

  // Puts the ledger's receive hook into the repository a Git request names (tests make the
  // ledger's repositories themselves, at any time).
  void InstallLedgerHook(const std::string& path) {
    // For "/git/repo.git/info/refs" this leaves "repo.git/info/refs" and then the name "repo.git".
    // The min keeps substr within a path shorter than the prefix.
    const std::string rest = path.substr(std::min<size_t>(5, path.size()));  // after "/git/"
    const std::string name = rest.substr(0, rest.find('/'));
    if (name.empty() || name.starts_with(".")) return;
    const std::filesystem::path hooks = ledger_root / name / "hooks";
    // A repository that does not exist, or has no hooks directory at this place, is left alone.
    if (!std::filesystem::is_directory(hooks)) return;
    // Keeps two requests for the same repository from writing the hook at the same time.
    std::lock_guard lk(mu);
    const auto hook = hooks / "pre-receive";
    // A hook that is already in place is not written again. A missing one reads as empty and so
    // differs.
    if (base::fs::ReadFile(hook).value_or("") == kLedgerHook) return;
    (void)base::fs::WriteFile(hook, kLedgerHook, 0755);
  }

  // One request of Git's smart HTTP protocol handed to `git http-backend`.
  void GitBackend(const httplib::Request& req, httplib::Response& res) {
    // The ledger takes the token as both user name and password: for the token "abc" the encoded
    // text is "abc:abc".
    const std::string expected =
        "Basic " + base::encoding::Base64Encode(token + ":" + token);
    if (req.get_header_value("Authorization") != expected) {
      res.status = 401;
      // Git first asks without credentials and sends them once it is challenged with this header.
      res.set_header("WWW-Authenticate", "Basic realm=\"ledger\"");
      return;
    }
    // Placed after the login check and before the backend runs, because a push runs the hook from
    // inside that process.
    InstallLedgerHook(req.path);
    base::proc::Command c;
    c.argv = {"git", "http-backend"};
    std::string query;
    // Taken from the raw target, so the query reaches the backend still encoded as the client sent
    // it.
    if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
    c.env = base::proc::Environ();
    c.env->push_back("GIT_PROJECT_ROOT=" + ledger_root.string());
    // Lets the backend serve repositories that hold no export marker file.
    c.env->push_back("GIT_HTTP_EXPORT_ALL=1");
    // The backend accepts pushes by default only from an authenticated user, and this variable is
    // how it learns of one.
    c.env->push_back("REMOTE_USER=ledger");
    // This and the next variable are meant for the receive hook, which inherits them through the
    // backend.
    c.env->push_back("TALMO_LEDGER_CERTIFIED=" + CertifiedDir().string());
    c.env->push_back("TALMO_LEDGER_REFUSED=" + LedgerProblems().string());
    // For "/git/repo.git/info/refs" the backend gets "/repo.git/info/refs", which it resolves
    // under GIT_PROJECT_ROOT.
    c.env->push_back("PATH_INFO=" + req.path.substr(4));  // after "/git"
    c.env->push_back("REQUEST_METHOD=" + req.method);
    c.env->push_back("QUERY_STRING=" + query);
    c.env->push_back("CONTENT_TYPE=" + req.get_header_value("Content-Type"));
    // Counted from the body as received and not copied from a header, which a chunked request
    // would lack.
    c.env->push_back("CONTENT_LENGTH=" + std::to_string(req.body.size()));
    c.stdin_data = req.body;
    auto out = base::proc::Run(base::Context::Background(), c);
    if (!out) {
      res.status = 500;
      return;
    }
    const std::string& o = out->out;
    // The backend's output is a CGI answer: header lines, an empty line, then the body. Both
    // styles of line ending are accepted, and skip is the length of the separator found.
    auto end = o.find("\r\n\r\n");
    size_t skip = 4;
    if (end == std::string::npos) {
      end = o.find("\n\n");
      skip = 2;
    }
    // A CGI answer names a status only when it differs from plain success, so 200 stands until a
    // Status line replaces it.
    res.status = 200;
    std::string type = "text/plain";
    size_t pos = 0;
    while (pos < end) {
      auto nl = o.find('\n', pos);
      std::string line = o.substr(pos, std::min(nl, end) - pos);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos = nl + 1;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      // The value begins two characters after the colon, past the space that follows it.
      std::string k = line.substr(0, colon), v = line.substr(colon + 2);
      // The value reads like "404 Not Found"; the conversion stops at the space and gives 404.
      if (k == "Status") res.status = std::stoi(v);
      else if (k == "Content-Type") type = v;
      else res.set_header(k, v);
    }
    // The content type is held back until here because set_content sets that header itself,
    // together with the body.
    res.set_content(end == std::string::npos ? std::string() : o.substr(end + skip), type);
  }

  // Has to run before the server listens. A handler that starts with Injected lets a test replace
  // its answer, and that call also records the path for Count.
  void Routes() {
    server.Get("/api/v1/talmo/validator-key", [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      Json(res, 200, std::string(R"({"key_id":")") + kValidatorKeyID + R"(","algorithm":"x25519","public_key":")" +
                         base::encoding::Base64Encode(validator_public) + "\"}");
    });
    // The token is checked after Injected, so a scripted failure is answered whether or not the
    // request is authorized.
    server.Get("/api/auth/me", [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      if (!Authorized(req)) return Json(res, 401, R"({"error":"unauthorized","message":"unknown token"})");
      Json(res, 200, R"({"user_id":"user-42","name":"Dev One"})");
    });
    // The shell login's project binding: one project, "proj-1"; a created project is "proj-new".
    server.Get("/vuz/projects", [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      if (!Authorized(req)) return Json(res, 401, R"({"error":"unauthorized"})");
      Json(res, 200, R"([{"id":"proj-1","name":"proj-1"}])");
    });
    server.Post("/vuz/projects", [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      if (!Authorized(req)) return Json(res, 401, R"({"error":"unauthorized"})");
      Json(res, 201, R"({"id":"proj-new","name":"created"})");
    });
    server.Post("/api/v1/event-bundles/mint", [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      if (!Authorized(req)) return Json(res, 401, R"({"error":"unauthorized"})");
      if (auto r = CheckMintRequest(req.body)) return Refuse(res, *r);
      // Parsing again without a test is possible because CheckMintRequest has just parsed the same
      // body.
      Value request = *base::json::Parse(req.body);
      // Taken over the exact bytes received, so sending an identical request again gives the same
      // hash.
      const std::string bundle_hash = judge::DigestText(req.body);
      {
        std::lock_guard lk(mu);
        // A second mint for the same event id replaces the first, so a decision must then carry
        // the newer hash.
        minted[Text(Member(request, "event_id"))] = Minted{request, bundle_hash};
      }
      Json(res, 200, R"({"bundle_hash":")" + bundle_hash + "\"}");
    });
    server.Post("/api/v1/talmo/cas/objects/batch", [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      proofclient::BatchRequest br;
      if (!base::json::Decode(req.body, br)) return Json(res, 400, R"({"error":"bad request"})");
      // Names just the objects that still have to be uploaded, each with the method and path to
      // use. With everything already stored the answer is an empty list.
      std::string missing = "[";
      std::lock_guard lk(mu);
      for (const auto& o : br.Objects) {
        if (objects.contains(o.CID)) continue;
        // The text holds just the opening bracket until a first object is added, so a longer one
        // means that a comma is due.
        if (missing.size() > 1) missing += ",";
        missing += R"({"cid":")" + o.CID + R"(","method":"PUT","path":"/api/v1/talmo/cas/objects/)" + Hex(o.CID) +
                   "\"}";
      }
      Json(res, 200, R"({"missing":)" + missing + "]}");
    });
    // The pattern takes exactly 64 lower-case hex digits; another form of name matches no route.
    server.Put(R"(/api/v1/talmo/cas/objects/([0-9a-f]{64}))", [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      const std::string cid = "sha256:" + std::string(req.matches[1]);
      // Objects are stored under their content's digest, so a body that does not hash to the name
      // in the path is refused and noted as a problem.
      if (judge::DigestText(req.body) != cid) {
        Problem("uploaded bytes do not match " + cid);
        return Json(res, 400, R"({"error":"digest mismatch"})");
      }
      std::lock_guard lk(mu);
      objects[cid] = req.body;
      res.status = 201;
    });
    // Answers by status alone whether an object is stored. It does not go through Injected, so
    // these requests take no scripted failure and do not show up in Count.
    server.Get(R"(/api/v1/talmo/cas/objects/([0-9a-f]{64}))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      res.status = objects.contains("sha256:" + std::string(req.matches[1])) ? 200 : 404;
    });
    server.Post(R"(/api/v1/talmo/projects/([^/]+)/proofs)", [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      if (auto r = CheckSubmission(req.body)) return Refuse(res, *r);
      // Accepted means that the checks have passed, but the client is still told to wait. What it
      // then sees is decided by the scripted statuses, which is why one fixed operation id is
      // enough.
      Json(res, 202, R"({"operation_id":"op-1","status":"verifying"})");
    });
    server.Get(R"(/api/v1/talmo/projects/([^/]+)/operations/([^/]+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (Injected(req, res)) return;
                 std::lock_guard lk(mu);
                 // With the statuses "verifying" and "certified", poll 0 gives the first, poll 1
                 // the second, and later polls stay at the second.
                 const std::string& s = statuses[std::min(polls, statuses.size() - 1)];
                 ++polls;
                 Json(res, 200, R"({"operation_id":"op-1","status":")" + s + R"(","message":"state )" + s + "\"}");
               });
    server.Get(R"(/api/v1/talmo/projects/([^/]+)/proofs/([^/]+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (Injected(req, res)) return;
                 std::lock_guard lk(mu);
                 // The second part of the path is the digest of the raw commit object, the key
                 // under which CheckSubmission recorded the proof.
                 auto it = roots.find(req.matches[2]);
                 if (it == roots.end()) return Json(res, 404, R"({"error":"not_found","message":"no such proof"})");
                 Json(res, 200, R"({"proof_root":")" + it->second + R"(","status":"certified","chain_receipt":{"final":)" +
                                    (receipt_final ? "true" : "false") + R"(,"transaction":"0xfeed","height":42}})");
               });
    server.Post(R"(/api/v1/talmo/projects/([^/]+)/proofs/([^/]+)/key-envelopes)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  if (Injected(req, res)) return;
                  std::lock_guard lk(mu);
                  // An envelope can be added only to a proof that was accepted. Its body is kept
                  // as sent and not checked.
                  if (!roots.contains(req.matches[2])) return Json(res, 404, R"({"error":"not_found"})");
                  envelopes.push_back(req.body);
                  res.status = 201;
                });
    // Shared by both methods, since Git reads the refs with GET and transfers packs with POST.
    auto git = [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      GitBackend(req, res);
    };
    server.Get(R"(/git/.*)", git);
    server.Post(R"(/git/.*)", git);
  }
};

// The order counts: the state and the routes are in place before the thread starts, and the port
// is bound before that too, so url is right as soon as the object is returned.
std::unique_ptr<FakeProofAPI> FakeProofAPI::Start(std::string token, std::filesystem::path ledger_root) {
  auto f = std::unique_ptr<FakeProofAPI>(new FakeProofAPI());
  f->impl_ = std::make_unique<Impl>();
  Impl& i = *f->impl_;
  i.token = std::move(token);
  i.ledger_root = std::move(ledger_root);
  // A new key pair for each server, so an envelope wrapped for one server does not open on
  // another.
  i.validator_private = *base::crypto::RandomBytes(32);
  i.validator_public = *base::crypto::X25519PublicKey(i.validator_private);
  i.Routes();
  // The system picks a free port, which lets several servers run at once.
  i.port = i.server.bind_to_any_port("127.0.0.1");
  // The thread refers to the Impl, which sits on the heap. It therefore stays at the same address
  // when the returned pointer is moved.
  i.thread = std::thread([&i] { i.server.listen_after_bind(); });
  while (!i.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Reached once the server reports that it is running, so a caller's stop in the destructor
  // cannot come before the listening has begun.
  return f;
}

FakeProofAPI::~FakeProofAPI() {
  // Stopping makes the listening call return, which lets the join end. Both must happen before the
  // Impl is freed, because the handlers use it.
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeProofAPI::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// The list must hold at least one status, because the operation route falls back to the last one.
// The poll count starts again at 0, so the new list is answered from its beginning.
void FakeProofAPI::SetOperationStatuses(std::vector<std::string> statuses) {
  std::lock_guard lk(impl_->mu);
  impl_->statuses = std::move(statuses);
  impl_->polls = 0;
}

void FakeProofAPI::SetReceiptFinal(bool final) {
  std::lock_guard lk(impl_->mu);
  impl_->receipt_final = final;
}

// Adds to the failures already waiting instead of replacing them; older entries for the same path
// are used up first. With times at 0 or less the entry never applies.
void FakeProofAPI::FailNext(std::string path_prefix, int status, std::string body, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->failures.push_back({std::move(path_prefix), status, std::move(body), times});
}

// Holds one function at a time: a second call before the first has run replaces it. The function
// runs on a server thread, while the request that triggered it waits.
void FakeProofAPI::OnceOn(std::string prefix, std::function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->once_prefix = std::move(prefix);
  impl_->once = std::move(fn);
}

std::vector<std::string> FakeProofAPI::Envelopes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->envelopes;
}

std::vector<std::string> FakeProofAPI::Problems() const {
  std::lock_guard lk(impl_->mu);
  // The server's own problems come first and the hook's refusals after them, so the list is not in
  // order of time across the two.
  std::vector<std::string> all = impl_->problems;
  // A missing file means that the hook has refused nothing, and reads as no lines.
  const std::string refused = base::fs::ReadFile(impl_->LedgerProblems()).value_or("");
  for (std::string_view line : base::text::NonEmptyLines(refused)) {
    all.emplace_back(line);
  }
  return all;
}

// Takes a JSON object of key id to Base64 public key. Text that is no object adds nothing, and an
// entry that does not decode is skipped. Keys already known for the project stay unless the same
// id is given again.
void FakeProofAPI::ProvisionSigningKeys(const std::string& project, const std::string& export_map) {
  auto map = base::json::Parse(export_map);
  std::lock_guard lk(impl_->mu);
  if (!map || !map->is_object()) return;
  for (const auto& [id, key] : map->items()) {
    if (auto pub = base::encoding::Base64Decode(key.is_string() ? key.get<std::string>() : "")) {
      impl_->signing_keys[project][id] = *pub;
    }
  }
}

// Only the path is kept, so the file need not exist yet; SigningKeys reads it when a submission
// arrives.
void FakeProofAPI::ProvisionSigningKeyFile(const std::string& project, std::filesystem::path key_file) {
  std::lock_guard lk(impl_->mu);
  impl_->key_files[project].push_back(std::move(key_file));
}

// Empty until a submission is accepted. A refused submission leaves the manifest of the last
// accepted one in place.
std::string FakeProofAPI::LastManifest() const {
  std::lock_guard lk(impl_->mu);
  return impl_->last_manifest;
}

// The prefix begins with the method, as in "POST /api/v1/event-bundles". Requests answered with a
// scripted failure count too, since Injected records the path before it looks for one.
int FakeProofAPI::Count(const std::string& path_prefix) const {
  std::lock_guard lk(impl_->mu);
  int n = 0;
  for (const auto& p : impl_->paths) n += p.starts_with(path_prefix) ? 1 : 0;
  return n;
}

}  // namespace talmo::testsupport
