// The URL helpers the proof API client and the origin normalisation are built on.
#include "base/url.h"
#include "base/url_mask.h"

#include <gtest/gtest.h>

namespace talmo::base::url {
namespace {

TEST(URLTest, ParseSplitsPartsAndWritesThemBack) {
  auto u = Parse("HTTPS://user:pw@Host.Example:8443/a/b%20c?x=1&y#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "HTTPS");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "Host.Example:8443");
  EXPECT_EQ(u->Hostname(), "Host.Example");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/a/b%20c");
  EXPECT_EQ(u->query, "x=1&y");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->String(), "HTTPS://user:pw@Host.Example:8443/a/b%20c?x=1&y#frag");

  auto v6 = Parse("http://[::1]:80/x");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "80");

  // Characters that cannot stand in a request line are escaped on the way out.
  auto raw = Parse("http://h/a b/é");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->String(), "http://h/a%20b/%C3%A9");

  auto opaque = Parse("localhost:8080");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_EQ(opaque->host, "");
}

TEST(URLTest, ParseRefusesMalformedInput) {
  struct Case {
    std::string in, err;
  } cases[] = {
      {"http://h/\n", "net/url: invalid control character in URL"},
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://h/%4", "invalid URL escape \"%4\""},
      {":foo", "missing protocol scheme"},
      {"http://a b/", "invalid character \" \" in host name"},
      {"ssh://git@host:org/repo", "invalid port \":org\" after host"},
      {"a:b/c:d", ""},  // a scheme "a": fine
      {"1a:b", "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.in;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().Text(), c.err) << c.in;
  }
}

TEST(URLTest, ResolveReferenceFollowsRFC3986) {
  auto base = Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  // The normal and abnormal examples of RFC 3986 section 5.4.
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},            {"//g", "http://g"},            {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},     {"#s", "http://a/b/c/d;p?q#s"}, {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},          {"..", "http://a/b/"},          {"../g", "http://a/b/g"},
      {"../..", "http://a/"},          {"../../../g", "http://a/g"},   {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},       {"..g", "http://a/b/c/..g"},    {"./../g", "http://a/b/g"},
      {"g/../h", "http://a/b/c/h"},    {"g;x=1/../y", "http://a/b/c/y"}, {"%2E%2E/g", "http://a/b/c/%2E%2E/g"},
  };
  for (const auto& c : cases) {
    auto ref = Parse(c.ref);
    ASSERT_TRUE(ref.has_value()) << c.ref;
    EXPECT_EQ(ResolveReference(*base, *ref).String(), c.want) << c.ref;
  }
}

TEST(URLTest, OriginAndLoopback) {
  EXPECT_EQ(Origin(*Parse("HTTPS://Gw.Example/x")), "https://gw.example:443");
  EXPECT_EQ(Origin(*Parse("http://gw.example:80/")), "http://gw.example:80");
  EXPECT_EQ(Origin(*Parse("http://[::1]:9/")), "http://[::1]:9");
  for (std::string h : {"localhost", "LOCALHOST", "127.0.0.1", "127.9.8.7", "::1"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (std::string h : {"128.0.0.1", "localhost.evil.example", "10.0.0.1", "::2", "", "127.0.0.1.example"}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

// The one rule for where a credential may travel: https anywhere, plain http only to this machine.
TEST(URLTest, SecureOrLoopback) {
  const std::pair<const char*, bool> cases[] = {
      {"https://gw.example", true},     {"HTTPS://gw.example:8443/x", true}, {"http://127.0.0.1:9/x", true},
      {"http://localhost", true},       {"HTTP://[::1]:9", true},             {"http://gw.example", false},
      {"http://127.0.0.1.example", false}, {"ftp://127.0.0.1", false},      {"ssh://gw.example/x.git", false},
      {"file:///tmp/x.git", false},     {"https:///x", false},                {"/relative/path", false},
  };
  for (const auto& [url, want] : cases) {
    auto u = Parse(url);
    ASSERT_TRUE(u.has_value()) << url;
    EXPECT_EQ(SecureOrLoopback(*u), want) << url;
  }
}

TEST(URLTest, UnescapeDecodesAndRefusesMalformedEscapes) {
  EXPECT_EQ(*PathUnescape("a%20b+c%2Fd%e2%82%ac"), "a b+c/d\xe2\x82\xac");
  EXPECT_EQ(*QueryUnescape("a%20b+c%2Bd"), "a b c+d");
  EXPECT_EQ(*QueryUnescape(""), "");
  for (std::string bad : {"%", "x%4", "%zz", "%4g1", "ok%"}) {
    auto p = PathUnescape(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().kind(), ErrorKind::kInvalid);
    EXPECT_FALSE(QueryUnescape(bad)) << bad;
  }
  EXPECT_EQ(PathUnescape("a%zzb").error().message(), "invalid URL escape \"%zz\"");
}

TEST(URLTest, MaskSecretsHidesPasswordsAndQueryValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://localhost:8084/", "http://localhost:8084/"},
      {"https://srv.example/api?token=s3cret&x", "https://srv.example/api?token=xxxxx&x"},
      {"https://bob:pw@srv.example/p?a=1&b=", "https://bob:xxxxx@srv.example/p?a=xxxxx&b=xxxxx"},
      {"https://bob@srv.example/", "https://bob@srv.example/"},
      {"http://bad host/?token=x", "http://bad host/?xxxxx"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskSecrets(in), want) << in;
}

}  // namespace
}  // namespace talmo::base::url
