#include "support/fake_proof_api.h"

#include <httplib.h>

#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_mapping.h"
#include "base/proc.h"
#include "base/sync.h"
#include "base/x25519.h"
#include "base/xchacha20poly1305.h"
#include "proofclient/records.h"
#include "proofwire/digest.h"
#include "proofwire/envelope.h"
#include "proofwire/records.h"

namespace talmo::testsupport {

namespace {

std::string Hex(std::string_view digest) {
  return std::string(digest.starts_with("sha256:") ? digest.substr(7) : digest);
}

}  // namespace

struct FakeProofAPI::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string token;
  std::filesystem::path ledger_root;
  std::string validator_private;
  std::string validator_public;

  mutable std::mutex mu;
  std::map<std::string, std::string> objects;  // cid -> bytes
  std::vector<std::string> statuses{"certified"};
  size_t polls = 0;
  bool receipt_final = true;
  std::vector<std::string> problems;
  std::string last_manifest;
  std::string last_root;
  std::map<std::string, std::string> roots;  // raw commit digest -> proof root of accepted proofs
  std::vector<std::string> envelopes;        // bodies of key envelopes added to proofs
  std::vector<std::string> paths;  // "METHOD /path" of every request
  struct Failure {
    std::string prefix;
    int status;
    std::string body;
    int times;
  };
  std::vector<Failure> failures;
  std::string once_prefix;
  std::function<void()> once;

  void Problem(std::string p) {
    std::lock_guard lk(mu);
    problems.push_back(std::move(p));
  }

  // A scripted failure for this path, if one is left.
  bool Injected(const httplib::Request& req, httplib::Response& res) {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu);
      if (once && (req.method + " " + req.path).starts_with(once_prefix)) hook = std::exchange(once, nullptr);
    }
    if (hook) {
      hook();
      res.status = 503;
      return true;
    }
    std::lock_guard lk(mu);
    paths.push_back(req.method + " " + req.path);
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

  bool Authorized(const httplib::Request& req) { return req.get_header_value("Authorization") == "Bearer " + token; }

  void CheckSubmission(const std::string& body) {
    proofwire::ProofSubmission sub;
    if (auto r = base::json::Decode(body, sub); !r) return Problem("submission does not decode: " + r.error().Text());
    if (sub.SchemaVersion != proofwire::kSubmissionSchema) Problem("submission schema " + sub.SchemaVersion);
    if (!sub.Objects || sub.Objects->size() != 1) return Problem("submission must name one object");
    std::string object;
    {
      std::lock_guard lk(mu);
      auto it = objects.find(sub.EncryptedManifestCID);
      if (it == objects.end()) return Problem("submitted before its object was uploaded");
      object = it->second;
    }
    const proofwire::KeyEnvelope* val = nullptr;
    for (const auto& e : *sub.KeyEnvelopes)
      if (e.RecipientID == "validator") val = &e;
    if (!val || sub.KeyEnvelopes->size() != 2 || sub.KeyEnvelopes->front().RecipientID == "validator")
      return Problem("envelopes must be [owner, validator]");
    auto dek = proofwire::UnwrapDEK(*val, validator_private, sub.ProjectID, sub.ProofRoot);
    if (!dek) return Problem("validator envelope does not open: " + dek.error().Text());
    if (!object.starts_with(proofwire::kManifestMagic)) return Problem("object lacks the manifest magic");
    std::string ad(proofwire::kManifestSchema);
    ad += "|" + sub.ProjectID + "|" + sub.ProofRoot;
    auto plain = base::crypto::XChaCha20Poly1305Open(dek->view(), object.substr(6, 24), object.substr(30), ad);
    if (!plain) return Problem("manifest does not decrypt: " + plain.error().Text());
    if (proofwire::Digest(*plain) != sub.ProofRoot) Problem("manifest digest is not the proof root");
    proofwire::ProofManifest m;
    if (auto r = base::json::Decode(*plain, m); !r) Problem("manifest does not decode");
    if (m.Git.RawSHA256 != sub.Git.RawSHA256) Problem("manifest and submission name different commits");
    if (sub.Signature.empty()) Problem("submission is unsigned");
    std::lock_guard lk(mu);
    last_manifest = *plain;
    last_root = sub.ProofRoot;
    roots[sub.Git.RawSHA256] = sub.ProofRoot;
  }

  // One request of Git's smart HTTP protocol handed to `git http-backend`.
  void GitBackend(const httplib::Request& req, httplib::Response& res) {
    const std::string expected =
        "Basic " + base::encoding::Base64Encode(token + ":" + token);
    if (req.get_header_value("Authorization") != expected) {
      res.status = 401;
      res.set_header("WWW-Authenticate", "Basic realm=\"ledger\"");
      return;
    }
    base::proc::Command c;
    c.argv = {"git", "http-backend"};
    std::string query;
    if (auto q = req.target.find('?'); q != std::string::npos) query = req.target.substr(q + 1);
    c.env = base::proc::Environ();
    c.env->push_back("GIT_PROJECT_ROOT=" + ledger_root.string());
    c.env->push_back("GIT_HTTP_EXPORT_ALL=1");
    c.env->push_back("REMOTE_USER=ledger");
    c.env->push_back("PATH_INFO=" + req.path.substr(4));  // after "/git"
    c.env->push_back("REQUEST_METHOD=" + req.method);
    c.env->push_back("QUERY_STRING=" + query);
    c.env->push_back("CONTENT_TYPE=" + req.get_header_value("Content-Type"));
    c.env->push_back("CONTENT_LENGTH=" + std::to_string(req.body.size()));
    c.stdin_data = req.body;
    auto out = base::proc::Run(base::Context::Background(), c);
    if (!out) {
      res.status = 500;
      return;
    }
    const std::string& o = out->out;
    auto end = o.find("\r\n\r\n");
    size_t skip = 4;
    if (end == std::string::npos) {
      end = o.find("\n\n");
      skip = 2;
    }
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
      std::string k = line.substr(0, colon), v = line.substr(colon + 2);
      if (k == "Status") res.status = std::stoi(v);
      else if (k == "Content-Type") type = v;
      else res.set_header(k, v);
    }
    res.set_content(end == std::string::npos ? std::string() : o.substr(end + skip), type);
  }

  void Routes() {
    server.Get("/api/v1/talmo/validator-key", [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      Json(res, 200, R"({"key_id":"validator-1","algorithm":"x25519","public_key":")" +
                         base::encoding::Base64Encode(validator_public) + "\"}");
    });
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
      Json(res, 200, R"({"bundle_hash":")" + proofwire::Digest(req.body) + "\"}");
    });
    server.Post("/api/v1/talmo/cas/objects/batch", [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      proofclient::BatchRequest br;
      if (!base::json::Decode(req.body, br)) return Json(res, 400, R"({"error":"bad request"})");
      std::string missing = "[";
      std::lock_guard lk(mu);
      for (const auto& o : br.Objects) {
        if (objects.contains(o.CID)) continue;
        if (missing.size() > 1) missing += ",";
        missing += R"({"cid":")" + o.CID + R"(","method":"PUT","path":"/api/v1/talmo/cas/objects/)" + Hex(o.CID) +
                   "\"}";
      }
      Json(res, 200, R"({"missing":)" + missing + "]}");
    });
    server.Put(R"(/api/v1/talmo/cas/objects/([0-9a-f]{64}))", [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      const std::string cid = "sha256:" + std::string(req.matches[1]);
      if (proofwire::Digest(req.body) != cid) {
        Problem("uploaded bytes do not match " + cid);
        return Json(res, 400, R"({"error":"digest mismatch"})");
      }
      std::lock_guard lk(mu);
      objects[cid] = req.body;
      res.status = 201;
    });
    server.Get(R"(/api/v1/talmo/cas/objects/([0-9a-f]{64}))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lk(mu);
      res.status = objects.contains("sha256:" + std::string(req.matches[1])) ? 200 : 404;
    });
    server.Post(R"(/api/v1/talmo/projects/([^/]+)/proofs)", [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      CheckSubmission(req.body);
      Json(res, 202, R"({"operation_id":"op-1","status":"verifying"})");
    });
    server.Get(R"(/api/v1/talmo/projects/([^/]+)/operations/([^/]+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (Injected(req, res)) return;
                 std::lock_guard lk(mu);
                 const std::string& s = statuses[std::min(polls, statuses.size() - 1)];
                 ++polls;
                 Json(res, 200, R"({"operation_id":"op-1","status":")" + s + R"(","message":"state )" + s + "\"}");
               });
    server.Get(R"(/api/v1/talmo/projects/([^/]+)/proofs/([^/]+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (Injected(req, res)) return;
                 std::lock_guard lk(mu);
                 auto it = roots.find(req.matches[2]);
                 if (it == roots.end()) return Json(res, 404, R"({"error":"not_found","message":"no such proof"})");
                 Json(res, 200, R"({"proof_root":")" + it->second + R"(","status":"certified","chain_receipt":{"final":)" +
                                    (receipt_final ? "true" : "false") + R"(,"transaction":"0xfeed","height":42}})");
               });
    server.Post(R"(/api/v1/talmo/projects/([^/]+)/proofs/([^/]+)/key-envelopes)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  if (Injected(req, res)) return;
                  std::lock_guard lk(mu);
                  if (!roots.contains(req.matches[2])) return Json(res, 404, R"({"error":"not_found"})");
                  envelopes.push_back(req.body);
                  res.status = 201;
                });
    auto git = [this](const httplib::Request& req, httplib::Response& res) {
      if (Injected(req, res)) return;
      GitBackend(req, res);
    };
    server.Get(R"(/git/.*)", git);
    server.Post(R"(/git/.*)", git);
  }
};

std::unique_ptr<FakeProofAPI> FakeProofAPI::Start(std::string token, std::filesystem::path ledger_root) {
  auto f = std::unique_ptr<FakeProofAPI>(new FakeProofAPI());
  f->impl_ = std::make_unique<Impl>();
  Impl& i = *f->impl_;
  i.token = std::move(token);
  i.ledger_root = std::move(ledger_root);
  i.validator_private = *base::crypto::RandomBytes(32);
  i.validator_public = *base::crypto::X25519PublicKey(i.validator_private);
  i.Routes();
  i.port = i.server.bind_to_any_port("127.0.0.1");
  i.thread = std::thread([&i] { i.server.listen_after_bind(); });
  while (!i.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return f;
}

FakeProofAPI::~FakeProofAPI() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeProofAPI::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeProofAPI::SetOperationStatuses(std::vector<std::string> statuses) {
  std::lock_guard lk(impl_->mu);
  impl_->statuses = std::move(statuses);
  impl_->polls = 0;
}

void FakeProofAPI::SetReceiptFinal(bool final) {
  std::lock_guard lk(impl_->mu);
  impl_->receipt_final = final;
}

void FakeProofAPI::FailNext(std::string path_prefix, int status, std::string body, int times) {
  std::lock_guard lk(impl_->mu);
  impl_->failures.push_back({std::move(path_prefix), status, std::move(body), times});
}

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
  return impl_->problems;
}

std::string FakeProofAPI::LastManifest() const {
  std::lock_guard lk(impl_->mu);
  return impl_->last_manifest;
}

int FakeProofAPI::Count(const std::string& path_prefix) const {
  std::lock_guard lk(impl_->mu);
  int n = 0;
  for (const auto& p : impl_->paths) n += p.starts_with(path_prefix) ? 1 : 0;
  return n;
}

}  // namespace talmo::testsupport
