/*
 * Signs an HTTP request in place with an AWS Signature Version 4 signature. SignSigV4 first sets
 * the date, host, token and body-hash headers, then reduces the request to a canonical text,
 * hashes that into a string to sign and signs it with a key derived from the secret, date, region
 * and service. The signature depends on every byte of that text, so headers, path and query each
 * go through one normal form: names lower-cased and sorted, escapes decoded and written again. The
 * Authorization header comes last because it carries the result.
 */
#include "pellix/provider/sigv4.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <ctime>
#include <map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"

namespace pellix::provider {

namespace crypto = talmo::base::crypto;
namespace encoding = talmo::base::encoding;

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The size is passed along because a digest is raw bytes and may contain zeros, which would end a
// C string early.
std::string Digest(const crypto::Sha256Digest& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// %XX escapes decoded (a malformed escape is kept as written); `plus` turns "+" into a blank.
std::string Unescape(std::string_view s, bool plus) {
  // Each escape is decoded once and the output is not scanned again, so "%2541" becomes "%41" and
  // not "A".
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string, so a "%" among the last two characters is copied as
    // it stands. For "%41" the value is 4 * 16 + 1 = 65, the letter A.
    if (s[i] == '%' && i + 2 < s.size() &&
        encoding::HexDigitValue(s[i + 1]) >= 0 && encoding::HexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(encoding::HexDigitValue(s[i + 1]) * 16 +
                                      encoding::HexDigitValue(s[i + 2])));
      i += 2;
    } else if (plus && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Decodes each pair, lets the map order the pairs by decoded key and escapes them again, so
// "b=2&a" gives "a=&b=2". A key without "=" gets an empty value, and empty pairs, as in
// "a=1&&b=2", are dropped.
std::string CanonicalQuery(std::string_view query) {
  std::map<std::string, std::string> first;
  size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    size_t end = query.find('&', start);
    if (end == query.npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string k = Unescape(pair.substr(0, eq), true);
      std::string v = eq == pair.npos ? "" : Unescape(pair.substr(eq + 1), true);
      first.emplace(std::move(k), std::move(v));
    }
    // After the last pair this is one past the size, which ends the loop before substr could
    // throw. After a trailing "&" it equals the size, giving one more, empty pair.
    start = end + 1;
  }
  std::string out;
  for (const auto& [k, v] : first) {
    if (!out.empty()) out.push_back('&');
    out += talmo::base::url::QueryEscape(k) + "=" + talmo::base::url::QueryEscape(v);
  }
  return out;
}

// UTC time as eight date digits, "T", six time digits and "Z". These 16 characters and the closing
// zero fit the 20-byte buffer, and SigV4Signature relies on the first eight being the date.
std::string AmzDate(talmo::base::SysTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::array<char, 20> buf{};
  std::strftime(buf.data(), buf.size(), "%Y%m%dT%H%M%SZ", &tm);
  return buf.data();
}

}  // namespace

std::string SigSHA256Hex(std::string_view data) {
  return encoding::HexEncode(crypto::Sha256Sum(data));
}

std::string SigHMAC(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = 64;
  // HMAC works on a key of exactly one 64-byte block: a longer key is replaced by its 32-byte
  // digest, and whatever is shorter is then filled up with zeros. A key of exactly 64 bytes is
  // used unchanged.
  std::string k = key.size() > kBlock ? Digest(crypto::Sha256Sum(key)) : std::string(key);
  k.resize(kBlock, '\0');
  std::string ipad(kBlock, '\0'), opad(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  // The inner hash covers ipad and the data, the outer one opad and the raw inner digest, not its
  // hex form.
  crypto::Sha256 inner;
  inner.Update(ipad);
  inner.Update(data);
  crypto::Sha256 outer;
  outer.Update(opad);
  outer.Update(Digest(inner.Final()));
  std::string out = Digest(outer.Final());
  crypto::Cleanse(k);
  crypto::Cleanse(ipad);
  crypto::Cleanse(opad);
  return out;
}

std::string SigV4EncodeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : segment) {
    // Unsigned, so that isalnum is defined for bytes above 127 and the shift below yields an index
    // from 0 to 15. A "/" (0x2F) gives digits 2 and 15, hence "%2F".
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string CanonicalSigV4Path(std::string_view raw_path) {
  if (raw_path.empty()) return "/";
  std::string out;
  size_t start = 0;
  while (true) {
    size_t end = raw_path.find('/', start);
    const std::string_view seg =
        raw_path.substr(start, end == raw_path.npos ? raw_path.npos : end - start);
    // Splitting comes before unescaping, so "/a%2Fb/c" keeps "a%2Fb" as one segment. Decoding
    // first also makes "x:1" and "x%3A1" both come out as "x%3A1", and avoids escaping a "%"
    // twice.
    out += SigV4EncodeSegment(Unescape(seg, false));
    if (end == raw_path.npos) break;
    out.push_back('/');
    start = end + 1;
  }
  return out;
}

std::string SigV4CanonicalRequest(const http::Request& req, std::string_view body_hash,
                                  std::string* signed_headers) {
  std::map<std::string, std::vector<std::string>> headers;
  for (const auto& [name, value] : req.headers) {
    std::string lname = Lower(name);
    // A signature cannot cover itself, and skipping the header also keeps an earlier one out when
    // a request is signed again.
    if (lname == "authorization") continue;
    headers[lname].push_back(value);
  }
  std::string canon_headers, names;
  for (const auto& [name, values] : headers) {
    std::string joined;
    // Values of headers whose names differ only in case are joined in request order: "X-A: 1" and
    // "x-a: 2" become "x-a:1,2".
    for (size_t i = 0; i < values.size(); ++i) joined += (i > 0 ? "," : "") + values[i];
    canon_headers += name + ":" + std::string(talmo::base::text::TrimSpace(joined)) + "\n";
    if (!names.empty()) names.push_back(';');
    names += name;
  }
  std::string path, query;
  if (auto u = talmo::base::url::Parse(req.url)) {
    path = u->path;
    query = u->query;
  }
  if (signed_headers != nullptr) *signed_headers = names;
  // Each header line already ends in a newline, so the extra one here makes the blank line that
  // separates the headers from the list of their names.
  return req.method + "\n" + CanonicalSigV4Path(path) + "\n" + CanonicalQuery(query) + "\n" +
         canon_headers + "\n" + names + "\n" + std::string(body_hash);
}

std::string SigV4Signature(std::string_view canonical_request, std::string_view amz_date,
                           std::string_view region, std::string_view service,
                           std::string_view secret_access_key) {
  const std::string_view date = amz_date.substr(0, 8);
  // This scope must match the one SignSigV4 writes into the Credential field, built there from the
  // same date, region and service.
  const std::string scope =
      std::string(date) + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                              SigSHA256Hex(canonical_request);
  std::string secret = "AWS4" + std::string(secret_access_key);
  // Each step's raw 32-byte result is the key of the next, so the order date, region, service,
  // "aws4_request" is part of the result.
  std::string key = SigHMAC(secret, date);
  key = SigHMAC(key, region);
  key = SigHMAC(key, service);
  key = SigHMAC(key, "aws4_request");
  std::string sig = encoding::HexEncode(SigHMAC(key, to_sign));
  crypto::Cleanse(secret);
  crypto::Cleanse(key);
  return sig;
}

void SignSigV4(http::Request& req, std::string_view body, std::string_view service,
               std::string_view region, const SigV4Creds& creds, talmo::base::SysTime t) {
  const std::string amz_date = AmzDate(t);
  const std::string body_hash = SigSHA256Hex(body);
  // All headers set from here on must be in place before the canonical request is built, since it
  // lists what the request carries at that moment. Changing a signed header or the body afterwards
  // invalidates the signature.
  if (auto u = talmo::base::url::Parse(req.url)) req.headers.Set("Host", u->host);
  req.headers.Set("X-Amz-Date", amz_date);
  if (!creds.session_token.empty()) req.headers.Set("X-Amz-Security-Token", creds.session_token);
  req.headers.Set("X-Amz-Content-Sha256", body_hash);
  std::string signed_headers;
  const std::string canonical = SigV4CanonicalRequest(req, body_hash, &signed_headers);
  const std::string sig =
      SigV4Signature(canonical, amz_date, region, service, creds.secret_access_key);
  req.headers.Set("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" +
                                       amz_date.substr(0, 8) + "/" + std::string(region) + "/" +
                                       std::string(service) + "/aws4_request, SignedHeaders=" +
                                       signed_headers + ", Signature=" + sig);
}

}  // namespace pellix::provider
