// AWS Signature Version 4 for requests sent with AWS access keys instead of a bearer token.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "pellix/provider/http_client.h"

namespace pellix::provider {

struct SigV4Creds {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // may be empty
};

// Adds host, x-amz-date, x-amz-security-token (with a session token), x-amz-content-sha256 and
// Authorization to `req`, signing every header it then carries. `body` is the exact body sent.
void SignSigV4(http::Request& req, std::string_view body, std::string_view service,
               std::string_view region, const SigV4Creds& creds, talmo::base::SysTime t);

// The canonical request of `req` as it stands (all headers but Authorization are signed);
// `signed_headers` receives the ";"-joined list.
std::string SigV4CanonicalRequest(const http::Request& req, std::string_view body_hash,
                                  std::string* signed_headers = nullptr);
// The lower-case hex signature of a canonical request.
std::string SigV4Signature(std::string_view canonical_request, std::string_view amz_date,
                           std::string_view region, std::string_view service,
                           std::string_view secret_access_key);

// The path as signed, taken from the path as it goes on the wire: each segment between "/" is
// unescaped once and then escaped with SigV4EncodeSegment, so a segment that carries an escaped
// "/" (an ARN) stays one segment. An empty path is "/".
std::string CanonicalSigV4Path(std::string_view raw_path);
// Letters, digits and "-._~" kept; every other byte as "%" and two upper-case hex digits.
std::string SigV4EncodeSegment(std::string_view segment);
// Lower-case hex SHA-256.
std::string SigSHA256Hex(std::string_view data);
// HMAC-SHA-256 of `data` under `key` (raw 32 bytes).
std::string SigHMAC(std::string_view key, std::string_view data);

}  // namespace pellix::provider
