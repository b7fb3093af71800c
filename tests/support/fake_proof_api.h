// A fake proof API on 127.0.0.1 that judges what it is sent the way the network would, with its
// own writing of the records (support/proof_judge.h), never the program's encoder or chain code:
// uploaded objects must match their CIDs; a submission must be signed (Ed25519 over the claim
// bytes) by a signing key registered for its project, name one object, the encrypted manifest,
// under its storage root, and carry the owner's envelope, then the validator's, fresh wrappings
// both; the manifest must open with the validator's envelope, be the compact canonical writing of
// its value with the proof root as its digest, and bind the submission's project, session,
// repository, commit and workspace; the commit object must give its digest, id, tree, parents and
// trailers, the diff its digest, the proof policy the policy hash of submission and bundle; the
// evidence must be one chain from "session.started" to the event-log root, with its artifact and
// event-bundle roots, each decision holding the digest of its input, anchored in its event and
// minted here for its event bundle with the proof's policy; related proofs are []. The
// submission, the manifest and every record in it, and each mint request hold exactly the
// members of their record tables, in order, none written empty that is left out when empty.
// A fault is refused as the network refuses it: 422 {"error": <short code>, "message": ...}, and
// kept as a problem. Only proofs it accepted can be looked up (404 for any other commit) or given
// more envelopes.
// It also serves a proof ledger: bare Git repositories under "/git/" through `git http-backend`,
// behind Basic authentication with the bearer token as user name and password. Each session ref
// takes one parentless commit by "TALMO CLI" with the message "TALMO VUZ proof <session>" and
// exactly the three files of a proof of that session accepted here; anything else is refused.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace talmo::testsupport {

class FakeProofAPI {
 public:
  static std::unique_ptr<FakeProofAPI> Start(std::string token, std::filesystem::path ledger_root);
  ~FakeProofAPI();

  std::string url() const;

  // Statuses the operation answers, one per poll; the last repeats.
  void SetOperationStatuses(std::vector<std::string> statuses);
  // Registers a project's signing keys as `talmo keys export-server` prints them: {"<key id>":
  // "<standard Base64 public key>"}.
  void ProvisionSigningKeys(const std::string& project, const std::string& export_map);
  // Registers the key a repository's key file ({"key_id","public_key"}) names, read when a proof
  // of the project arrives: the user exported it before committing.
  void ProvisionSigningKeyFile(const std::string& project, std::filesystem::path key_file);

  // Whether the proof record's chain receipt is final.
  void SetReceiptFinal(bool final);
  // Answers every request to `path_prefix` with `status` (and `body`) `times` times.
  void FailNext(std::string path_prefix, int status, std::string body, int times);

  // Calls `fn` when a request whose "METHOD /path" begins with `prefix` arrives (once), then
  // answers it 503: lets a test kill the client at that point.
  void OnceOn(std::string prefix, std::function<void()> fn);

  // Bodies of the key envelopes added to proofs, in arrival order.
  std::vector<std::string> Envelopes() const;

  // Errors the fake found in what it received, "<code>: <message>" for a refusal (the ledger's
  // included; empty when everything checked out).
  std::vector<std::string> Problems() const;
  // The decrypted manifest of the last accepted submission (empty when none).
  std::string LastManifest() const;
  // Requests whose "METHOD /path" begins with `prefix`.
  int Count(const std::string& prefix) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talmo::testsupport
