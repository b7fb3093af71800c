// A fake proof API on 127.0.0.1 that checks what it is sent the way the network would: uploaded
// objects must match their CIDs, and a submitted proof must open with the validator's envelope,
// decrypt to a manifest whose digest is the proof root, and carry a valid claim signature shape.
// The submission, the manifest and every record in it, and each mint request hold exactly the
// members of their record tables, in order, none written empty that is left out when empty (the
// manifest in compact canonical bytes); the manifest's events form one chain ending in the
// bundle's event-log root; each decision's input hash is the digest of its own input, and each
// decision is the payload of the chained event whose hash is its decision hash. A fault is
// refused as the network refuses it: 422 {"error": <short code>, "message": ...}, and kept as a
// problem. Only proofs it accepted can be looked up (404 for any other commit) or given more
// envelopes.
// It also serves a proof ledger: bare Git repositories under "/git/" through `git http-backend`,
// behind Basic authentication with the bearer token as user name and password.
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
  // Whether the proof record's chain receipt is final.
  void SetReceiptFinal(bool final);
  // Answers every request to `path_prefix` with `status` (and `body`) `times` times.
  void FailNext(std::string path_prefix, int status, std::string body, int times);

  // Calls `fn` when a request whose "METHOD /path" begins with `prefix` arrives (once), then
  // answers it 503: lets a test kill the client at that point.
  void OnceOn(std::string prefix, std::function<void()> fn);

  // Bodies of the key envelopes added to proofs, in arrival order.
  std::vector<std::string> Envelopes() const;

  // Errors the fake found in what it received, "<code>: <message>" for a refusal (empty when
  // everything checked out).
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
