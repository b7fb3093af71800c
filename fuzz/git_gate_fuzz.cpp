// What the push gate, the credential helper and line attribution read from other programs and
// from the user: git blame's line porcelain, Git's pre-push lines and a failed push's lock file,
// credential requests, recipient keys and <file>:<line> arguments. The first byte picks the entry.
#include <filesystem>
#include <sstream>
#include <string>

#include "attribution/attribution.h"
#include "cmd/attribution_cmds.h"
#include "cmd/git_credential.h"
#include "cmd/git_native.h"
#include "cmd/proof_keys.h"
#include "fuzz_support.h"

namespace at = talmo::attribution;
namespace cmd = talmo::cmd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      // Lines are numbered 1..n in output order, one per tab-led line.
      const at::BlameResult r = at::parseBlamePorcelain(text, "f");
      size_t tabbed = 0;
      for (auto line : talmo::fuzz::Split(text, '\n')) tabbed += line.starts_with('\t') ? 1 : 0;
      TALMO_FUZZ_CHECK(r.Lines.size() == tabbed);
      for (size_t i = 0; i < r.Lines.size(); ++i) TALMO_FUZZ_CHECK(r.Lines[i].Line == static_cast<int64_t>(i + 1));
      (void)r.Summary();
      break;
    }
    case 1: {
      for (auto line : talmo::fuzz::Split(text, '\n')) {
        auto p = cmd::parsePrePushLine(line);
        if (p) (void)cmd::zeroOID(p->LocalOID);
      }
      // A lock file is only ever a quoted absolute path of the output, on one line.
      if (auto lock = cmd::pushLockFile(text)) {
        TALMO_FUZZ_CHECK(lock->starts_with('/') && lock->ends_with(".lock"), *lock);
        TALMO_FUZZ_CHECK(lock->find('\n') == std::string::npos, *lock);
        TALMO_FUZZ_CHECK(text.find("'" + *lock + "'") != std::string_view::npos, *lock);
      }
      break;
    }
    case 2: {
      std::istringstream in{std::string(text)};
      auto req = cmd::readCredentialRequest(in);
      if (!req) break;
      const std::string protocol = req->contains("protocol") ? req->at("protocol") : "";
      const std::string host = req->contains("host") ? req->at("host") : "";
      const bool allowed = cmd::credentialHostAllowed(protocol, host, {"https://gw.example.com", "http://127.0.0.1:9"});
      // Only the two bound servers, by their exact scheme, may be given the token.
      if (allowed) TALMO_FUZZ_CHECK(protocol == "https" || protocol == "http", protocol, host);
      break;
    }
    case 3: {
      auto r = cmd::parseFileLine(text);
      if (r) TALMO_FUZZ_CHECK(text.starts_with(r->File) && text[r->File.size()] == ':', text, r->File);
      break;
    }
    default: {
      // A text that names a file would be read; only texts that name nothing are tried.
      std::error_code ec;
      if (text.empty() || text.find('\0') != std::string_view::npos) break;
      if (std::filesystem::exists(std::string(text), ec) || ec) break;
      auto key = cmd::readRecipientKey(text);
      if (key) TALMO_FUZZ_CHECK(key->PublicKey.size() == 32 && !key->KeyID.empty());
      break;
    }
  }
  return 0;
}
