#include "proofstate/repository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/git.h"
#include "base/text.h"
#include "base/proc.h"
#include "base/x25519.h"
#include "proofstate/origin.h"
#include "support/scoped_env.h"

namespace talmo::proofstate {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
int RepoFileMode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}
void Git(const fs::path& dir, std::vector<std::string> args) {
  base::proc::Command c;
  c.argv = {"git"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.dir = dir;
  auto r = base::proc::Run(base::Context::Background(), c);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
}

class RepositoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() / "repo" / "sub");
    Git(tmp.path() / "repo", {"init", "-q"});
  }
  fs::path root() const { return fs::canonical(tmp.path() / "repo"); }
  Repository Repo() {
    auto r = Open(root());
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    Repository repo = r ? *r : Repository{};
    repo.Credentials = store;
    return repo;
  }
  fs::path exclude() const { return root() / ".git" / "info" / "exclude"; }

  base::fs::TempDir tmp{"talmo-proofstate"};
  std::shared_ptr<CredentialStore> store = NewMemoryCredentialStore();
  testsupport::ScopedEnv env{"TALMO_TOKEN", std::nullopt};
};

TEST_F(RepositoryTest, OpenFindsTheTopLevelAndKeepsTalmoOutOfGit) {
  auto repo = Open(tmp.path() / "repo" / "sub");
  ASSERT_TRUE(repo.has_value()) << repo.error().Text();
  EXPECT_EQ(repo->Root, root().string());
  EXPECT_EQ(repo->TALMODir(), root() / ".talmo");
  const std::string once = Read(exclude());
  EXPECT_TRUE(once.ends_with("\n.talmo/\n") || once == ".talmo/\n") << once;
  ASSERT_TRUE(Open(root()).has_value());
  EXPECT_EQ(Read(exclude()), once);

  struct Case {
    std::string before, after;
  } cases[] = {
      {"", ".talmo/\n"},
      {"*.o", "*.o\n.talmo/\n"},
      {"*.o\n", "*.o\n.talmo/\n"},
      {"a\n  .talmo/ \t\nb", "a\n  .talmo/ \t\nb"},  // already there, blanks around it
      {".talmo\n", ".talmo\n.talmo/\n"},               // not the same line
  };
  for (const auto& c : cases) {
    Write(exclude(), c.before);
    base::git::EnsureTalmoExcluded(root());
    EXPECT_EQ(Read(exclude()), c.after) << c.before;
  }
  fs::remove_all(root() / ".git" / "info");
  base::git::EnsureTalmoExcluded(root());
  EXPECT_EQ(Read(exclude()), ".talmo/\n");
  base::git::EnsureTalmoExcluded(tmp.path());  // not a repository: nothing happens, nothing fails
}

// An exclude file or info directory linked out of the repository is not written through; the
// best-effort entry is then left out.
TEST_F(RepositoryTest, ExcludeLinkedOutOfTheRepositoryIsLeftAlone) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside / "info");
  Write(outside / "exclude", "# theirs\n");
  fs::create_directories(exclude().parent_path());
  fs::remove(exclude());
  fs::create_symlink(outside / "exclude", exclude());
  ASSERT_TRUE(Open(root()).has_value());
  EXPECT_EQ(Read(outside / "exclude"), "# theirs\n");

  fs::remove_all(root() / ".git" / "info");
  fs::create_symlink(outside / "info", root() / ".git" / "info");
  base::git::EnsureTalmoExcluded(root());
  EXPECT_TRUE(fs::is_empty(outside / "info"));
}

TEST_F(RepositoryTest, OpenOutsideARepositoryNamesGitsComplaint) {
  fs::create_directories(tmp.path() / "plain");
  auto repo = Open(tmp.path() / "plain");
  ASSERT_FALSE(repo.has_value());
  EXPECT_TRUE(repo.error().Text().starts_with("resolve git repository: exit status 128: fatal: not a git repository"))
      << repo.error().Text();
  auto missing = Open(tmp.path() / "nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Text().starts_with("resolve git repository: ")) << missing.error().Text();
}

TEST(NormalizeOriginTest, OneTextPerRepositoryAddress) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"git@Example.COM:Org/Repo.git", "ssh://example.com/Org/Repo"},
      {"ssh://git@example.com/Org/Repo.git", "ssh://example.com/Org/Repo"},
      {"  ssh://example.com/Org/Repo/\n", "ssh://example.com/Org/Repo"},
      {"https://user:pass@Git.Example.COM:8443/Team/Proj.git?ref=x#top",
       "https://git.example.com:8443/Team/Proj"},
      {"https://example.com/a//b/./c/../d.git//", "https://example.com/a/b/d"},
      {"HTTPS://example.com/x.git.git", "https://example.com/x.git"},
      {"https://example.com/", std::nullopt},
      {"https://example.com/.git", std::nullopt},
      {"/srv/git/repo.git", std::nullopt},
      {"../repo", std::nullopt},
      {"file:///srv/git/repo.git", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://exa mple.com/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeOrigin(c.in), c.want) << c.in;
}

TEST_F(RepositoryTest, FingerprintComesFromTheOriginElseAKeptUUID) {
  auto none = repositoryFingerprint(root(), "");
  ASSERT_TRUE(none.has_value());
  // Version 4, RFC 4122 variant, lower-case groups of 8-4-4-4-12 digits.
  ASSERT_EQ(none->uuid.size(), 36u);
  for (size_t i = 0; i < 36; ++i) {
    const char c = none->uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(c, '-') << none->uuid;
    } else {
      EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << none->uuid;
    }
  }
  EXPECT_EQ(none->uuid[14], '4');
  EXPECT_NE(std::string("89ab").find(none->uuid[19]), std::string::npos) << none->uuid;
  EXPECT_EQ(none->fingerprint, digestString("talmo.repository.v1\nuuid:" + none->uuid));
  auto kept = repositoryFingerprint(root(), none->uuid);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->fingerprint, none->fingerprint);

  Git(root(), {"remote", "add", "origin", "git@Example.COM:Org/Repo.git"});
  auto ssh = repositoryFingerprint(root(), "keep-me");
  ASSERT_TRUE(ssh.has_value());
  EXPECT_EQ(ssh->uuid, "keep-me");
  EXPECT_EQ(ssh->fingerprint, "sha256:" + base::encoding::HexEncode(std::span<const uint8_t>(
                                              base::crypto::Sha256Sum("talmo.repository.v1\nssh://example.com/Org/Repo"))));
  Git(root(), {"remote", "set-url", "origin", "https://example.com/Org/Repo.git"});
  auto https = repositoryFingerprint(root(), "");
  ASSERT_TRUE(https.has_value());
  EXPECT_NE(https->fingerprint, ssh->fingerprint);
  EXPECT_EQ(https->uuid, "");
}

TEST_F(RepositoryTest, InitConfigWritesTheBindingKeepsUserAndUUIDAndRecordsTheGateway) {
  Git(root(), {"remote", "add", "origin", "git@Example.COM:Org/Repo.git"});
  Repository repo = Repo();
  auto cfg = repo.InitConfig("  https://gw.example//  ", " team/a b ");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  const std::string fp = digestString("talmo.repository.v1\nssh://example.com/Org/Repo");
  EXPECT_EQ(Read(repo.ConfigPath()),
            "{\n"
            "  \"schema_version\": \"talmo.repository-config.v1\",\n"
            "  \"gateway_url\": \"https://gw.example\",\n"
            "  \"proof_ledger_url\": \"https://gw.example/git/team%2Fa%20b.git\",\n"
            "  \"project_id\": \"team/a b\",\n"
            "  \"repository_fingerprint\": \"" + fp + "\"\n"
            "}\n");
  EXPECT_EQ(RepoFileMode(repo.ConfigPath()), 0600);
  EXPECT_EQ(RepoFileMode(repo.TALMODir()), 0700);
  // The user's own record of the binding, outside the working tree.
  EXPECT_EQ(store->Get(repo.BoundGatewayEntry()).value(),
            std::optional<std::string>(R"({"schema_version":"talmo.bound-gateway.v1","gateway_url":"https://gw.example"})"));

  RepositoryConfig with_user = *cfg;
  with_user.UserID = "u-1";
  with_user.RepositoryUUID = "uuid-1";
  with_user.SchemaVersion = "something else";
  ASSERT_TRUE(repo.SaveConfig(with_user).has_value());
  EXPECT_EQ(with_user.SchemaVersion, "something else");  // the caller's record is untouched
  // A ledger URL read back from config.json (derived from the old gateway, or planted) is not
  // kept: the new binding's ledger follows its gateway.
  auto planted = repo.LoadConfig();
  planted->ProofLedgerURL = "https://agent.example/git/x.git";
  ASSERT_TRUE(repo.SaveConfig(*planted).has_value());
  auto again = repo.InitConfig("http://other.example/", "p2");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ProjectID, "p2");
  EXPECT_EQ(again->GatewayURL, "http://other.example");
  EXPECT_EQ(again->UserID, "u-1");
  EXPECT_EQ(again->RepositoryUUID, "uuid-1");
  EXPECT_EQ(again->ProofLedgerURL, "http://other.example/git/p2.git");
  // A ledger URL the user gives is kept as given and recorded beside the gateway.
  auto given = repo.InitConfig("https://gw.example", "p2", " https://ledger.example/l.git/ ");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->ProofLedgerURL, "https://ledger.example/l.git");
  auto bound = repo.LoadBoundGateway();
  ASSERT_TRUE(bound.has_value() && bound->has_value());
  EXPECT_EQ((*bound)->GatewayURL, "https://gw.example");
  EXPECT_EQ((*bound)->ProofLedgerURL, "https://ledger.example/l.git");
  auto loaded = repo.LoadConfig();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->SchemaVersion, "talmo.repository-config.v1");
  EXPECT_EQ(loaded->UserID, "u-1");

  const std::string before = Read(repo.ConfigPath());
  for (std::string blank : {"", "  \t"}) {
    auto r = repo.InitConfig("https://gw.example", blank);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "project id is required");
  }
  EXPECT_EQ(Read(repo.ConfigPath()), before);
}

TEST_F(RepositoryTest, RepositoryWithoutOriginKeepsItsUUIDAcrossBindings) {
  Repository repo = Repo();
  auto first = repo.InitConfig("https://gw.example", "p1");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->RepositoryUUID.empty());
  auto second = repo.InitConfig("https://gw.example", "p2");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->RepositoryUUID, first->RepositoryUUID);
  EXPECT_EQ(second->RepositoryFingerprint, first->RepositoryFingerprint);
}

TEST_F(RepositoryTest, LoadConfigRefusesBadFiles) {
  Repository repo = Repo();
  auto missing = repo.LoadConfig();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open " + repo.ConfigPath().string() + ": no such file or directory");
  struct Case {
    std::string content, err;
  } cases[] = {
      {"{\"schema_version\": \"talmo.repository-config.v1\",", "unexpected end of JSON input"},
      {"<html></html>", "invalid character '<' looking for beginning of value"},
      {"{\"schema_version\": \"talmo.repository-config.v2\"}", "unsupported repository config schema \"talmo.repository-config.v2\""},
      {"{}", "unsupported repository config schema \"\""},
      {"{\"schema_version\": 1}", ""},
  };
  for (const auto& c : cases) {
    Write(repo.ConfigPath(), c.content);
    auto r = repo.LoadConfig();
    ASSERT_FALSE(r.has_value()) << c.content;
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Text(), c.err) << c.content;
    }
  }
}

TEST_F(RepositoryTest, AuthKeepsTheLoginWithItsAddressesInTheCredentialStore) {
  Repository repo = Repo();
  ASSERT_TRUE(repo.SaveAuth(" https://gw.example/ ", "https://auth.example//", "secret-token", "u-7").has_value());
  const fs::path auth = repo.TALMODir() / "auth.json";
  EXPECT_EQ(Read(auth),
            "{\n"
            "  \"schema_version\": \"talmo.auth.v1\",\n"
            "  \"gateway_url\": \"https://gw.example\",\n"
            "  \"auth_server_url\": \"https://auth.example\",\n"
            "  \"token\": \"\",\n"
            "  \"user_id\": \"u-7\"\n"
            "}\n");
  EXPECT_EQ(RepoFileMode(auth), 0600);
  EXPECT_EQ(store->Get(repo.BearerEntry()).value(),
            std::optional<std::string>(R"({"schema_version":"talmo.login.v2","gateway_url":"https://gw.example",)"
                                       R"("auth_server_url":"https://auth.example","token":"secret-token","user_id":"u-7"})"));
  auto rec = repo.LoadAuth();
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Token, "secret-token");
  EXPECT_EQ(rec->UserID, "u-7");
  EXPECT_EQ(rec->Destinations, (std::vector<std::string>{"https://gw.example", "https://auth.example"}));

  // Another repository's state directory is another entry.
  Repository other = repo;
  other.Root = (tmp.path() / "elsewhere").string();
  EXPECT_NE(other.BearerEntry(), repo.BearerEntry());

  // auth.json is checked against the store, never trusted: its user id does not count, and an
  // address the login was not verified for stops every reader.
  Write(auth, R"({"gateway_url":"https://gw.example:443/x","auth_server_url":"","token":"","user_id":"u-agent"})");
  EXPECT_EQ(repo.LoadAuth()->UserID, "u-7");
  Write(auth, R"({"gateway_url":"https://agent.example","token":"","user_id":"u-7"})");
  auto planted = repo.LoadAuth();
  ASSERT_FALSE(planted.has_value());
  EXPECT_TRUE(planted.error().Is(base::ErrorKind::kPermission));
  EXPECT_EQ(planted.error().Text(),
            "refusing to send your TALMO credential to \"https://agent.example\": only .talmo/auth.json in the "
            "working tree names that address, and your login was verified for \"https://gw.example\", "
            "\"https://auth.example\" only; to keep your token where it is, run `talmo auth login --gateway "
            "https://gw.example --token -`; only if you trust that address with your token, run `talmo auth login "
            "--gateway https://agent.example --token -`");

  // Logins saved before the store kept their addresses (a bare token in the store, or a token
  // inside auth.json) are not used: the user logs in again.
  const std::string old_login =
      "the saved TALMO login of this repository was made before talmo recorded where its token may be sent, and the "
      "addresses in .talmo/ are not trusted for it; log in again with `talmo auth login --gateway <url> --token -`";
  Write(auth, R"({"gateway_url":"https://gw.example","token":"","user_id":"u"})");
  ASSERT_TRUE(store->Put(repo.BearerEntry(), "bare-old-token").has_value());
  EXPECT_EQ(repo.LoadAuth().error().Text(), old_login);
  Repository fresh = repo;
  fresh.Credentials = NewMemoryCredentialStore();
  Write(auth, R"({"schema_version":"talmo.auth.v1","token":" in-file ","user_id":"u-8"})");
  EXPECT_EQ(fresh.LoadAuth().error().Text(), old_login);
  Write(auth, R"({"token":"  ","user_id":"u"})");
  EXPECT_EQ(fresh.LoadAuth().error().Text(), "empty bearer credential");

  ASSERT_TRUE(repo.SaveAuth("https://gw.example", "https://gw.example", "  \n", "u").has_value());
  EXPECT_EQ(repo.LoadAuth().error().Text(), "empty bearer credential");
  struct Case {
    std::string content, err;
  } cases[] = {
      {R"({"token": 5})", ""},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const auto& c : cases) {
    Write(auth, c.content);
    auto r = repo.LoadAuth();
    ASSERT_FALSE(r.has_value()) << c.content;
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  fs::remove(auth);
  // No login names the command that makes one, not the file.
  auto none = repo.LoadAuth();
  EXPECT_EQ(none.error().Text(), "this repository has no TALMO login; run `talmo auth login --gateway <url> --token -`");
  EXPECT_TRUE(none.error().Is(base::ErrorKind::kNotFound));
}

TEST_F(RepositoryTest, TalmoTokenOverridesTheSavedLogin) {
  Repository repo = Repo();
  env.Set("TALMO_TOKEN", "  env-token \n");
  auto bare = repo.LoadAuth();  // no binding, no auth.json
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->Token, "env-token");
  EXPECT_EQ(bare->SchemaVersion, "talmo.auth.v1");
  EXPECT_EQ(bare->GatewayURL, "");
  EXPECT_EQ(bare->UserID, "");
  EXPECT_TRUE(bare->Destinations.empty());

  ASSERT_TRUE(repo.InitConfig("https://gw.example/", "p", "https://ledger.example/p.git").has_value());
  auto cfg = repo.LoadConfig();
  cfg->UserID = "u-9";
  ASSERT_TRUE(repo.SaveConfig(*cfg).has_value());
  auto bound = repo.LoadAuth();
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ(bound->GatewayURL, "https://gw.example");
  EXPECT_EQ(bound->AuthServerURL, "https://gw.example");
  EXPECT_EQ(bound->UserID, "u-9");
  // Where the exported token may go: what the user's own binding and login recorded.
  EXPECT_EQ(bound->Destinations, (std::vector<std::string>{"https://gw.example", "https://ledger.example/p.git"}));

  env.Set("TALMO_TOKEN", "   ");
  ASSERT_TRUE(repo.SaveAuth("https://gw.example", "https://gw.example", "saved", "u").has_value());
  EXPECT_EQ(repo.LoadAuth()->Token, "saved");
  env.Set("TALMO_TOKEN", "env-token");
  EXPECT_EQ(repo.LoadAuth()->Destinations,
            (std::vector<std::string>{"https://gw.example", "https://gw.example", "https://gw.example",
                                      "https://ledger.example/p.git"}));
}

// An exported token may also go to the gateway the user's own configuration names, and to nothing
// else the working tree's binding names.
TEST_F(RepositoryTest, ExportedTokenGoesToTheGatewayOfTheUsersConfiguration) {
  Repository repo = Repo();
  env.Set("TALMO_TOKEN", "env-token");
  RepositoryConfig cfg;
  cfg.GatewayURL = "https://mine.example";
  cfg.ProjectID = "p";
  auto before = repo.LoadAuth();
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(CredentialGateway(*before, cfg).has_value());

  SetUserConfiguredGateways([] { return std::vector<std::string>{"https://mine.example/", "  "}; });
  struct Reset {
    ~Reset() { SetUserConfiguredGateways(nullptr); }
  } reset;
  auto after = repo.LoadAuth();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Destinations, (std::vector<std::string>{"https://mine.example"}));
  EXPECT_EQ(CredentialGateway(*after, cfg).value_or("?"), "https://mine.example");
  cfg.GatewayURL = "https://agent.example";
  EXPECT_FALSE(CredentialGateway(*after, cfg).has_value());
}

TEST(CredentialDestinationTest, OnlyRecordedServersAndNoPlainHTTPBeyondLoopback) {
  AuthRecord auth;
  auth.Destinations = {"https://gw.example", "http://127.0.0.1:8080/api", "https://ledger.example/x.git"};
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://gw.example/other/path", true},     {"HTTPS://GW.example:443", true},
      {"http://127.0.0.1:8080", true},             {"https://ledger.example/y.git", true},
      {"https://gw.example:8443", false},          {"http://gw.example", false},
      {"https://agent.example", false},            {"http://127.0.0.1:9090", false},
      {"not a url", false},                        {"", false},
  };
  for (const auto& c : cases) {
    auto r = RequireCredentialDestination(auth, {.url = c.url});
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
  }
  auto ledger = RequireCredentialDestination(auth, {.url = "https://agent.example/l.git", .ledger = true});
  ASSERT_FALSE(ledger.has_value());
  EXPECT_NE(ledger.error().Text().find(
                "`talmo auth login --gateway https://gw.example --ledger https://agent.example/l.git --token -`"),
            std::string::npos)
      << ledger.error().Text();

  // The gateway and the ledger a binding names, each checked.
  RepositoryConfig cfg;
  cfg.GatewayURL = "https://gw.example";
  cfg.ProjectID = "p";
  EXPECT_EQ(CredentialGateway(auth, cfg).value_or("?"), "https://gw.example");
  cfg.ProofLedgerURL = "https://agent.example/p.git";
  EXPECT_FALSE(CredentialGateway(auth, cfg).has_value());
  cfg.GatewayURL.clear();
  cfg.ProofLedgerURL.clear();
  auth.GatewayURL = "https://gw.example";
  EXPECT_EQ(CredentialGateway(auth, cfg).value_or("?"), "https://gw.example");

  for (std::string ok : {"https://gw.example", "http://localhost:1/x", "http://127.0.0.1", "http://[::1]:9"}) {
    EXPECT_TRUE(RequireSecureGateway(ok).has_value()) << ok;
  }
  // Any scheme but https (plain http beyond this machine, ftp, ssh) is refused; a malformed
  // address is left to the client, which names it.
  for (std::string refused : {"http://gw.example", "ftp://gw.example", "ssh://127.0.0.1/x"}) {
    EXPECT_FALSE(RequireSecureGateway(refused).has_value()) << refused;
  }
  EXPECT_TRUE(RequireSecureGateway("gateway.example").has_value());
  auto plain = RequireSecureGateway("http://gw.example");
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Text(),
            "refusing \"http://gw.example\": the bearer token travels only over https://, or over plain http:// to "
            "this machine; use an https:// URL");
}

// One ledger URL for the binding, the check and the push: the project id escaped as the proof API
// escapes ids, so "." and ".." stay one segment.
TEST(LedgerURLTest, DerivedWithTheIDEscaping) {
  const struct {
    std::string ledger, gateway, project, want;
  } cases[] = {
      {"", "https://gw.example/", "p1", "https://gw.example/git/p1.git"},
      {"  ", " https://gw.example// ", "a/b c", "https://gw.example/git/a%2Fb%20c.git"},
      {"", "https://gw.example", ".", "https://gw.example/git/%2E.git"},
      {"", "https://gw.example", "..", "https://gw.example/git/%2E%2E.git"},
      {"", "https://gw.example", "v1.2", "https://gw.example/git/v1.2.git"},
      {" https://ledger.example/x.git ", "https://gw.example", "p", "https://ledger.example/x.git"},
  };
  for (const auto& c : cases) EXPECT_EQ(LedgerURL(c.ledger, c.gateway, c.project), c.want) << c.project;
}

// Who names the refused address decides the way on: the user's own binding is rebound to the
// login's gateway (and ledger); a planted address is undone by `project init`; auth.json by a
// login to the login's own gateway; with no record at all the user names the gateway.
TEST(CredentialRefusalTest, NamesTheRecordAndTheCommandThatKeepsTheToken) {
  const std::string login = "https://mine.example";
  RecordedAddresses logged;
  logged.LoginGatewayURL = login;
  RecordedAddresses bound_elsewhere = logged;
  bound_elsewhere.Bound = true;
  bound_elsewhere.BoundGatewayURL = "https://gateway.talmo.network";
  RecordedAddresses bound_here = logged;
  bound_here.Bound = true;
  bound_here.BoundGatewayURL = login;
  RecordedAddresses exported = bound_here;
  exported.Exported = true;
  exported.LoginGatewayURL.clear();
  const std::vector<std::string> dest = {login, login};
  const struct {
    std::string name;
    std::vector<std::string> destinations;
    RecordedAddresses recorded;
    RefusedAddress refused;
    std::string who, keep, trust;
  } cases[] = {
      {"binding wrong", dest, bound_elsewhere, {.url = "https://gateway.talmo.network", .project = "p1"},
       "your own binding of this repository (`talmo project init`) names that address, and your login was verified "
       "for \"https://mine.example\" only",
       "talmo project init --project p1 --gateway https://mine.example",
       "talmo auth login --gateway https://gateway.talmo.network --token -"},
      {"planted gateway", dest, bound_here, {.url = "https://agent.example", .project = "p1"},
       "only .talmo/config.json in the working tree names that address, not your binding of this repository, and "
       "your login was verified for \"https://mine.example\" only",
       "talmo project init --project p1", "talmo auth login --gateway https://agent.example --token -"},
      {"planted, no binding record", dest, logged, {.url = "https://agent.example", .project = "p 1"},
       "only .talmo/config.json in the working tree names that address, and your login was verified for "
       "\"https://mine.example\" only",
       "talmo project init --project 'p 1'", "talmo auth login --gateway https://agent.example --token -"},
      {"planted ledger", dest, bound_here,
       {.url = "https://agent.example/$(x).git", .ledger = true, .project = "p1", .gateway = login},
       "only .talmo/config.json in the working tree names that address, not your binding of this repository, and "
       "your login was verified for \"https://mine.example\" only",
       "talmo project init --project p1",
       "talmo auth login --gateway https://mine.example --ledger 'https://agent.example/$(x).git' --token -"},
      {"exported token", {login, "https://cfg.example"}, exported, {.url = "https://agent.example", .project = "p1"},
       "only .talmo/config.json in the working tree names that address, not your binding of this repository, and "
       "your exported TALMO_TOKEN may go only to \"https://mine.example\", \"https://cfg.example\"",
       "talmo project init --project p1", "talmo auth login --gateway https://agent.example --token -"},
      {"auth.json", dest, logged, {.url = "https://agent.example", .named_by = kAuthFile},
       "only .talmo/auth.json in the working tree names that address, and your login was verified for "
       "\"https://mine.example\" only",
       "talmo auth login --gateway https://mine.example --token -",
       "talmo auth login --gateway https://agent.example --token -"},
  };
  for (const auto& c : cases) {
    const base::Error e = CredentialRefusal(c.destinations, c.recorded, c.refused);
    EXPECT_TRUE(e.Is(base::ErrorKind::kPermission)) << c.name;
    EXPECT_EQ(e.Text(), "refusing to send your TALMO credential to " + base::text::Quote(c.refused.url) + ": " + c.who +
                            "; to keep your token where it is, run `" + c.keep +
                            "`; only if you trust that address with your token, run `" + c.trust + "`")
        << c.name;
  }
  // Nothing of the user's names any address: the user names the gateway meant.
  const base::Error none = CredentialRefusal({}, {}, {.url = "https://agent.example", .binding = true, .project = "p1"});
  EXPECT_EQ(none.Text(),
            "refusing to bind this repository to \"https://agent.example\": only .talmo/config.json in the working tree "
            "names that address, and no login or binding of yours records it; name the gateway you mean: `talmo "
            "project init --project p1 --gateway <url>`; only if you trust that address with your token, run `talmo "
            "auth login --gateway https://agent.example --token -`");
}

std::string OwnerKeyIDOf(const std::string& pub) {
  const auto digest = base::crypto::Sha256Sum(pub);
  return "talmo-x25519-" + base::encoding::HexEncode(std::span<const uint8_t>(digest.data(), 16));
}

TEST_F(RepositoryTest, OwnerKeyPairLivesInTheStoreAndTheFileIsOnlyACopy) {
  Repository repo = Repo();
  auto made = repo.EnsureOwnerKey();
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  ASSERT_EQ(made->PrivateKey.size(), 32u);
  EXPECT_EQ(base::crypto::X25519PublicKey(made->PrivateKey).value(), made->PublicKey);
  const fs::path file = repo.TALMODir() / "keys" / "owner-x25519.json";
  EXPECT_EQ(RepoFileMode(file), 0600);
  EXPECT_EQ(RepoFileMode(file.parent_path()), 0700);
  const std::string key_id = OwnerKeyIDOf(made->PublicKey);
  const std::string copy = "{\n"
                           "  \"schema_version\": \"talmo.owner-x25519.v1\",\n"
                           "  \"provider\": \"memory\",\n"
                           "  \"key_id\": \"" + key_id + "\",\n"
                           "  \"private_key\": \"\",\n"
                           "  \"public_key\": \"" + base::encoding::Base64Encode(made->PublicKey) + "\"\n"
                           "}\n";
  EXPECT_EQ(Read(file), copy);
  // The store holds the whole pair under its own entry, and which pair is current.
  EXPECT_EQ(store->Get(repo.CurrentOwnerKeyEntry()).value(), key_id);
  auto entry = base::json::Decode<OwnerKey>(store->Get(repo.OwnerKeyPairEntry(key_id)).value().value());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->PrivateKey, base::encoding::Base64Encode(made->PrivateKey));
  EXPECT_EQ(entry->PublicKey, base::encoding::Base64Encode(made->PublicKey));

  // The agent writes its own public key into the file, deletes it, or breaks it: the recipient
  // stays the user's key and the file becomes the copy again.
  const std::string agent_pub = base::crypto::X25519PublicKey(std::string(32, '\x05')).value();
  const std::string planted = R"({"schema_version":"talmo.owner-x25519.v1","provider":"memory","key_id":")" +
                              OwnerKeyIDOf(agent_pub) + R"(","private_key":"","public_key":")" +
                              base::encoding::Base64Encode(agent_pub) + "\"}";
  for (const std::optional<std::string>& content : {std::optional<std::string>(planted), std::optional<std::string>(),
                                                    std::optional<std::string>("{")}) {
    if (content) {
      Write(file, *content);
    } else {
      fs::remove(file);
    }
    auto again = repo.EnsureOwnerKey();
    ASSERT_TRUE(again.has_value()) << again.error().Text();
    EXPECT_EQ(again->PublicKey, made->PublicKey);
    EXPECT_EQ(again->PrivateKey, made->PrivateKey);
    EXPECT_EQ(again->Record.KeyID, key_id);
    EXPECT_EQ(Read(file), copy);
  }
  EXPECT_EQ(repo.OwnerKeyFor(key_id)->value().PrivateKey, made->PrivateKey);
  EXPECT_FALSE(repo.OwnerKeyFor(OwnerKeyIDOf(agent_pub))->has_value());

  // A stored pair whose halves do not belong together is refused, not replaced.
  ASSERT_TRUE(store->Put(repo.OwnerKeyPairEntry(key_id), planted).has_value());
  auto broken = repo.EnsureOwnerKey();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().Text(), "owner key " + key_id + " in the credential store: invalid owner key file");
  EXPECT_EQ(store->Get(repo.OwnerKeyPairEntry(key_id)).value(), planted);

  // A whole, sound pair of another key under this key's entry is damage too, not this key's pair.
  const std::string other(32, '\x09');
  const std::string other_pub = base::crypto::X25519PublicKey(other).value();
  const std::string whole = R"({"schema_version":"talmo.owner-x25519.v1","provider":"memory","key_id":")" +
                            OwnerKeyIDOf(other_pub) + R"(","private_key":")" + base::encoding::Base64Encode(other) +
                            R"(","public_key":")" + base::encoding::Base64Encode(other_pub) + "\"}";
  ASSERT_TRUE(store->Put(repo.OwnerKeyPairEntry(key_id), whole).has_value());
  auto ensured = repo.EnsureOwnerKey();
  auto earlier = repo.OwnerKeyFor(key_id);
  ASSERT_FALSE(ensured.has_value());
  ASSERT_FALSE(earlier.has_value());
  for (const base::Error& e : {ensured.error(), earlier.error()}) {
    EXPECT_EQ(e.Text(), "owner key " + key_id + " in the credential store: invalid owner key file");
  }
}

// Pairs kept before this one stay usable: an earlier version's bare private key in the store,
// and a development file that holds its private key. Neither is overwritten.
TEST_F(RepositoryTest, EarlierOwnerKeysStayToOpenEarlierProofs) {
  Repository repo = Repo();
  const std::string legacy(32, '\x11');
  const std::string legacy64 = base::encoding::Base64Encode(legacy);
  ASSERT_TRUE(store->Put(repo.OwnerKeyEntry(), legacy64).has_value());
  auto current = repo.EnsureOwnerKey();
  ASSERT_TRUE(current.has_value()) << current.error().Text();
  EXPECT_EQ(current->PrivateKey, legacy);
  EXPECT_EQ(store->Get(repo.OwnerKeyEntry()).value(), legacy64);

  Repository other = Repo();
  other.Credentials = NewMemoryCredentialStore();
  const fs::path file = repo.TALMODir() / "keys" / "owner-x25519.json";
  const std::string dev(32, '\x07');
  const std::string dev_pub = base::crypto::X25519PublicKey(dev).value();
  const std::string dev_file = R"({"schema_version":"talmo.owner-x25519.v1","provider":"development-file-0600","key_id":")" +
                               OwnerKeyIDOf(dev_pub) + R"(","private_key":")" + base::encoding::Base64Encode(dev) +
                               R"(","public_key":")" + base::encoding::Base64Encode(dev_pub) + "\"}";
  Write(file, dev_file);
  auto fresh = other.EnsureOwnerKey();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Text();
  EXPECT_NE(fresh->PrivateKey, dev);  // the file's key is never made the recipient
  EXPECT_EQ(Read(file), dev_file);
  EXPECT_EQ(other.OwnerKeyFor(OwnerKeyIDOf(dev_pub))->value().PrivateKey, dev);
  EXPECT_EQ(other.OwnerKeyFor(fresh->Record.KeyID)->value().PrivateKey, fresh->PrivateKey);
  EXPECT_FALSE(other.OwnerKeyFor(current->Record.KeyID)->has_value());
}

Transaction SampleTransaction() {
  Transaction tx;
  tx.ProjectID = "p1";
  tx.SessionID = "s1";
  tx.RepositoryFingerprint = "sha256:fp";
  tx.GitOID = "0123abcd";
  tx.GitRawSHA256 = "sha256:" + std::string(64, 'a');
  tx.ProofRoot = "sha256:root";
  tx.StorageRoot = "sha256:storage";
  tx.EncryptedManifestCID = "cid-m";
  tx.Status = "frozen";
  tx.SubmissionPath = ".talmo/transactions/x.submission.json";
  return tx;
}

TEST_F(RepositoryTest, TransactionRecordGoldenBytes) {
  Transaction tx = SampleTransaction();
  tx.SchemaVersion = "talmo.cli-transaction.v1";
  tx.OperationID = "op-1";
  tx.ObjectPaths = std::map<std::string, std::string>{{"cid-b", "objects/b"}, {"cid-a", "objects/a"}};
  tx.Uploaded = {{"cid-b", true}, {"cid-a", false}};
  tx.VUZPath = "dves/a.wasm";
  tx.DVESHA256 = "sha256:v";
  tx.VUZSchema = "talmo.vuz-wasm.v1";
  tx.VUZUnresolvedErrors = -2;
  tx.CreatedAt = "2026-01-02T03:04:05.5Z";
  tx.UpdatedAt = "2026-01-02T03:04:06Z";
  tx.LedgerStatus = "published";
  const fs::path out = tmp.path() / "tx.json";
  ASSERT_TRUE(WriteJSONAtomic(out, tx, 0600).has_value());
  EXPECT_EQ(Read(out),
            "{\n"
            "  \"schema_version\": \"talmo.cli-transaction.v1\",\n"
            "  \"project_id\": \"p1\",\n"
            "  \"session_id\": \"s1\",\n"
            "  \"repository_fingerprint\": \"sha256:fp\",\n"
            "  \"git_oid\": \"0123abcd\",\n"
            "  \"git_raw_sha256\": \"sha256:" + std::string(64, 'a') + "\",\n"
            "  \"proof_root\": \"sha256:root\",\n"
            "  \"storage_root\": \"sha256:storage\",\n"
            "  \"encrypted_manifest_cid\": \"cid-m\",\n"
            "  \"operation_id\": \"op-1\",\n"
            "  \"status\": \"frozen\",\n"
            "  \"object_paths\": {\n"
            "    \"cid-a\": \"objects/a\",\n"
            "    \"cid-b\": \"objects/b\"\n"
            "  },\n"
            "  \"uploaded\": {\n"
            "    \"cid-a\": false,\n"
            "    \"cid-b\": true\n"
            "  },\n"
            "  \"submission_path\": \".talmo/transactions/x.submission.json\",\n"
            "  \"vuz_path\": \"dves/a.wasm\",\n"
            "  \"vuz_sha256\": \"sha256:v\",\n"
            "  \"vuz_schema\": \"talmo.vuz-wasm.v1\",\n"
            "  \"vuz_unresolved_errors\": -2,\n"
            "  \"created_at\": \"2026-01-02T03:04:05.5Z\",\n"
            "  \"updated_at\": \"2026-01-02T03:04:06Z\",\n"
            "  \"last_error\": \"\",\n"
            "  \"ledger_status\": \"published\"\n"
            "}\n");
  Transaction back;
  ASSERT_TRUE(base::json::Decode(Read(out), back).has_value());
  EXPECT_EQ(back.ObjectPaths, tx.ObjectPaths);
  EXPECT_EQ(back.Uploaded, tx.Uploaded);
  EXPECT_EQ(back.VUZUnresolvedErrors, -2);

  // The least record: the map written as null, the empty members left out.
  Transaction least = SampleTransaction();
  ASSERT_TRUE(WriteJSONAtomic(out, least, 0600).has_value());
  const std::string text = Read(out);
  EXPECT_NE(text.find("\"object_paths\": null,\n  \"submission_path\""), std::string::npos) << text;
  for (std::string absent : {"operation_id", "uploaded", "vuz_", "ledger_status"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(text.find("\"last_error\": \"\"\n}"), std::string::npos);
}

TEST_F(RepositoryTest, TransactionsSaveLoadAndList) {
  Repository repo = Repo();
  auto empty = repo.ListTransactions();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const std::string hex(64, 'a');
  EXPECT_EQ(repo.TransactionPath("sha256:" + hex), repo.TransactionPath(hex));
  EXPECT_EQ(repo.TransactionPath(hex), repo.TALMODir() / "transactions" / (hex + ".json"));

  Transaction tx = SampleTransaction();
  tx.OperationID = "op-1";
  ASSERT_TRUE(repo.SaveTransaction(tx).has_value());
  EXPECT_EQ(tx.SchemaVersion, "");  // the caller's record is untouched
  EXPECT_EQ(RepoFileMode(repo.TransactionPath(hex)), 0600);
  auto saved = repo.LoadTransaction("sha256:" + hex);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->SchemaVersion, "talmo.cli-transaction.v1");
  EXPECT_FALSE(saved->CreatedAt.empty());
  EXPECT_EQ(saved->CreatedAt, saved->UpdatedAt);
  EXPECT_TRUE(saved->CreatedAt.ends_with("Z"));

  Transaction resaved = *saved;
  resaved.CreatedAt = "2020-01-01T00:00:00Z";
  resaved.UpdatedAt = "2020-01-01T00:00:00Z";
  ASSERT_TRUE(repo.SaveTransaction(resaved).has_value());
  auto reloaded = repo.LoadTransaction("0123abcd");
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->CreatedAt, "2020-01-01T00:00:00Z");
  EXPECT_NE(reloaded->UpdatedAt, "2020-01-01T00:00:00Z");
  EXPECT_EQ(repo.LoadTransaction("op-1")->GitOID, "0123abcd");

  // Neighbours in the same directory: a frozen manifest, a foreign schema, junk, a directory.
  const fs::path dir = repo.TALMODir() / "transactions";
  Write(dir / (hex + ".manifest.json"), R"({"schema_version":"talmo.proof-manifest.v1","git_oid":"0123abcd"})");
  const std::string foreign(64, 'b');
  Write(dir / (foreign + ".json"), R"({"schema_version":"talmo.cli-transaction.v0","git_oid":"old"})");
  Write(dir / "junk.json", "not json");
  Write(dir / "notes.txt", R"({"schema_version":"talmo.cli-transaction.v1"})");
  fs::create_directories(dir / "sub.json");
  Transaction second = SampleTransaction();
  second.GitRawSHA256 = std::string(64, '0');
  second.GitOID = "ffff";
  ASSERT_TRUE(repo.SaveTransaction(second).has_value());

  auto list = repo.ListTransactions();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].GitOID, "ffff");  // file-name order
  EXPECT_EQ((*list)[1].GitOID, "0123abcd");

  EXPECT_EQ(repo.LoadTransaction("sha256:" + foreign).error().Text(),
            "unsupported transaction schema \"talmo.cli-transaction.v0\"");
  EXPECT_EQ(repo.LoadTransaction("old").error().Text(), "file does not exist");
  EXPECT_EQ(repo.LoadTransaction("0123").error().Text(), "file does not exist");  // no abbreviations
  EXPECT_EQ(repo.LoadTransaction("0123ABCD").error().Text(), "file does not exist");
  EXPECT_EQ(repo.LoadTransaction("").error().Text(), "file does not exist");
  EXPECT_EQ(repo.LoadTransaction("sha256:" + std::string(64, 'c')).error().Text(),
            "open " + (dir / (std::string(64, 'c') + ".json")).string() + ": no such file or directory");
}

TEST_F(RepositoryTest, TransactionDigestsCannotNameFilesOutsideTransactions) {
  Repository repo = Repo();
  ASSERT_TRUE(repo.InitConfig("https://gw.example", "p").has_value());
  ASSERT_TRUE(repo.SaveTransaction(SampleTransaction()).has_value());  // "transactions/" exists
  // config.json has a schema of its own, but a traversal must not even reach it.
  for (const std::string& ref : std::vector<std::string>{"sha256:../config", "sha256:../../.talmo/config", "sha256:" + std::string(63, 'a'),
                          "sha256:" + std::string(65, 'a'), "sha256:" + std::string(63, 'a') + "/",
                          "sha256:" + std::string(64, 'g')}) {
    auto r = repo.LoadTransaction(ref);
    ASSERT_FALSE(r.has_value()) << ref;
    EXPECT_EQ(r.error().Text(), "invalid transaction digest " + base::text::Quote(ref)) << ref;
  }
  Transaction tx = SampleTransaction();
  tx.GitRawSHA256 = "sha256:../../escape";
  auto saved = repo.SaveTransaction(tx);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().Text(), "invalid transaction digest \"sha256:../../escape\"");
  EXPECT_FALSE(fs::exists(repo.TALMODir() / ".." / "escape.json"));
  EXPECT_TRUE(ValidTransactionDigest(std::string(64, 'F')));
}

TEST_F(RepositoryTest, WriteAtomicMakesPrivateParentsAndLeavesNoTemporaryFile) {
  const fs::path target = tmp.path() / "a" / "b" / "file.json";
  ASSERT_TRUE(WriteAtomic(target, "one", 0640).has_value());
  EXPECT_EQ(Read(target), "one");
  EXPECT_EQ(RepoFileMode(target), 0640);
  EXPECT_EQ(RepoFileMode(tmp.path() / "a"), 0700);
  EXPECT_EQ(RepoFileMode(tmp.path() / "a" / "b"), 0700);
  fs::create_directories(tmp.path() / "open");
  fs::permissions(tmp.path() / "open", fs::perms(0755));
  ASSERT_TRUE(WriteAtomic(tmp.path() / "open" / "f", "x", 0600).has_value());
  EXPECT_EQ(RepoFileMode(tmp.path() / "open"), 0755);  // existing directories keep their modes

  // A failing rename (the target is a non-empty directory) leaves it and no temporary file.
  fs::create_directories(tmp.path() / "a" / "b" / "dir.json" / "inside");
  EXPECT_FALSE(WriteAtomic(tmp.path() / "a" / "b" / "dir.json", "two", 0600).has_value());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path() / "a" / "b")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir.json", "file.json"}));

  base::json::Value v = base::json::Value::object();
  v["b"] = 1;
  v["a"] = "<";
  ASSERT_TRUE(WriteJSONAtomic(target, v, 0600).has_value());
  EXPECT_EQ(Read(target), "{\n  \"b\": 1,\n  \"a\": \"\\u003c\"\n}\n");
}

}  // namespace
}  // namespace talmo::proofstate
