// `wallet` run in-process through the root: the demonstration gate, password sources, wallet
// files that must not be replaced unasked, and round trips through list, export and import.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"
#include "core/wallet.h"
#include "root_harness.h"

namespace talmo::cmd {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kKey = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
constexpr const char* kCustody =
    "CLI private-key custody is disabled; manage user wallets in VAZEZUZOZIRAZER and approve CLI signing requests "
    "through its remote/QR flow (the demonstration wallets open with TALMO_ENABLE_DEMO=true)\n";
// The SEC 1 key of kKey as `openssl ec` writes it.
constexpr const char* kPEM =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHQCAQEEIMmvqdhFunUWa1whV2ex1pNOUMPbNuibEnuKYisSD2choAcGBSuBBAAK\n"
    "oUQDQgAELIwx/J+ZDGtV44ZaGEpM5Q4JSB8urrPmDsHOoTpq5kVkuV5P22lIwDhu\n"
    "GJsAain2hnabARcEJ15EWYItwzKAhQ==\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr const char* kPub =
    "042c8c31fc9f990c6b55e3865a184a4ce50e09481f2eaeb3e60ec1cea13a6ae64564b95e4fdb6948c0386e189b006a29f686769b011704275e"
    "4459822dc3328085";

class WalletCommandsTest : public ::testing::Test {
 protected:
  WalletCommandsTest() {
    h.env.Set("TALMO_ENABLE_DEMO", "true");
    h.env.Set("WALLET_DIRECTORY", dir().string());
    h.env.Unset("TALMO_WALLET_PASSWORD");
  }

  stdfs::path dir() const { return h.home() / "wallets"; }
  std::string address() const {
    return core::WalletManager::GetAddressFromPrivateKey(core::WalletManager::ParsePrivateKey(kKey).value());
  }
  std::string Out() const { return h.out.str(); }
  int Run(std::vector<std::string> args) {
    h.out.str("");
    return h.Run(std::move(args));
  }
  void Import() { ASSERT_EQ(Run({"wallet", "import", "--private-key", kKey, "--password", "pw"}), 0) << Out(); }

  testing::RootHarness h;
};

TEST_F(WalletCommandsTest, GateOpensOnlyForExactlyTrue) {
  for (const char* value : {"TRUE", "1", " true", ""}) {
    if (*value == '\0') {
      h.env.Unset("TALMO_ENABLE_DEMO");
    } else {
      h.env.Set("TALMO_ENABLE_DEMO", value);
    }
    for (const char* leaf : {"new", "import", "list", "export"}) {
      EXPECT_EQ(Run({"wallet", leaf}), 1) << value << " " << leaf;
      EXPECT_EQ(Out(), kCustody) << value << " " << leaf;
    }
  }
  EXPECT_FALSE(stdfs::exists(dir()));
  EXPECT_EQ(h.Log().find("Generating"), std::string::npos);  // the gate runs before anything a leaf does
  ASSERT_EQ(Run({"wallet"}), 0);
  EXPECT_NE(Out().find("Manage ZADODUREDE wallets including creation"), std::string::npos);
}

// A repository's .env neither opens the gate nor answers the password prompt for the user.
TEST_F(WalletCommandsTest, DotEnvNeitherOpensTheGateNorGivesThePassword) {
  h.Write(h.work() / ".env", "TALMO_ENABLE_DEMO=true\nTALMO_WALLET_PASSWORD=agent-knows-it\n");
  h.env.Unset("TALMO_ENABLE_DEMO");
  EXPECT_EQ(Run({"wallet", "new"}), 1);
  EXPECT_EQ(Out(), kCustody);
  // The gate opened by the user: the password still is not the file's (no terminal: none at all).
  h.env.Set("TALMO_ENABLE_DEMO", "true");
  EXPECT_EQ(Run({"wallet", "new"}), 1);
  EXPECT_EQ(Out(), "password required for wallet encryption\n");
  EXPECT_EQ(std::getenv("TALMO_WALLET_PASSWORD"), nullptr);
  EXPECT_FALSE(stdfs::exists(dir()));
}

// Without a wallet directory `new` names the command that sets one up.
TEST_F(WalletCommandsTest, NewWithoutWalletDirectoryNamesInit) {
  h.env.Unset("WALLET_DIRECTORY");
  EXPECT_EQ(Run({"wallet", "new", "--password", "pw"}), 1);
  EXPECT_EQ(Out(), "wallet directory not configured; run `talmo init` to set one up (or give --file)\n");
  EXPECT_EQ(Run({"wallet", "list"}), 1);
  EXPECT_EQ(Out(), "wallet directory not configured; run `talmo init` to set one up (or give --directory)\n");
}

TEST_F(WalletCommandsTest, ImportListExportAndImportTheExport) {
  Import();
  const std::string addr = address();
  const stdfs::path file = dir() / (addr + ".json");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(h.Log().find("Public key: " + std::string(kPub)), std::string::npos) << h.Log();

  // The list in its three forms, with and without paths.
  ASSERT_EQ(Run({"wallet", "list"}), 0);
  EXPECT_EQ(Out(), "");
  EXPECT_NE(h.Log().find("Found 1 wallets:"), std::string::npos);
  EXPECT_NE(h.Log().find("1. " + addr + "\n"), std::string::npos) << h.Log();
  ASSERT_EQ(Run({"wallet", "list", "--show-paths"}), 0);
  EXPECT_NE(h.Log().find("1. " + addr + " (" + file.string() + ")\n"), std::string::npos) << h.Log();
  ASSERT_EQ(Run({"wallet", "list", "--format", "json"}), 0);
  EXPECT_EQ(Out(), "[\n  {\n    \"address\": \"" + addr + "\"\n  }\n]\n");
  ASSERT_EQ(Run({"wallet", "list", "--format", "json", "--show-paths"}), 0);
  EXPECT_EQ(Out(),
            "[\n  {\n    \"address\": \"" + addr + "\",\n    \"file_path\": \"" + file.string() + "\"\n  }\n]\n");
  ASSERT_EQ(Run({"wallet", "list", "--format", "csv"}), 0);
  EXPECT_EQ(Out(), "address,file_path\n" + addr + ",\n");
  ASSERT_EQ(Run({"wallet", "list", "--format", "csv", "--show-paths"}), 0);
  EXPECT_EQ(Out(), "address,file_path\n" + addr + "," + file.string() + "\n");
  EXPECT_EQ(Run({"wallet", "list", "--format", "CSV"}), 1);
  EXPECT_EQ(Out(), "unsupported format: CSV\n");

  // The key back in each form.
  const std::vector<std::string> exp = {"wallet", "export", "--address", addr, "--password", "pw", "--force"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = exp;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  ASSERT_EQ(Run(exp), 0) << Out();
  EXPECT_EQ(Out(), "0x" + std::string(kKey) + "\n");
  EXPECT_NE(h.Log().find("SECURITY WARNING: Your private key is being displayed on the screen."), std::string::npos);
  ASSERT_EQ(Run(with({"--format", "json"})), 0) << Out();
  EXPECT_EQ(Out(), "{\n  \"private_key\": \"0x" + std::string(kKey) + "\",\n  \"address\": \"" + addr +
                       "\",\n  \"public_key\": \"0x" + kPub + "\"\n}\n");
  ASSERT_EQ(Run(with({"--format", "pem"})), 0) << Out();
  EXPECT_EQ(Out(), std::string(kPEM) + "\n");
  EXPECT_EQ(Run(with({"--format", "der"})), 1);
  EXPECT_EQ(Out(), "unsupported format: der\n");

  // To a file: the text as rendered, private, through a temporary file.
  const stdfs::path pem = h.work() / "key.pem";
  h.Write(pem, "old");
  ASSERT_EQ(::chmod(pem.c_str(), 0644), 0);
  ASSERT_EQ(Run(with({"--format", "pem", "--to-file", "--output", pem.string()})), 0) << Out();
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(base::fs::ReadFile(pem).value(), kPEM);
  ASSERT_EQ(::stat(pem.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Run(with({"--to-file"})), 1);
  EXPECT_EQ(Out(), "output file is required when using --to-file\n");

  // Key tools read the PEM as the same key: an independent encoding of the bare key compared.
  if (auto openssl = base::proc::LookPath("openssl")) {
    const stdfs::path der = h.work() / "bare.der";
    h.Write(der, base::encoding::HexDecode(std::string("302e0201010420") + kKey + "a00706052b8104000a").value());
    base::proc::Command c;
    c.argv = {openssl->string(), "ec", "-inform", "DER", "-in", der.string(), "-outform", "PEM"};
    auto r = base::proc::Run(base::Context::Background(), c);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->out, kPEM);
  }

  // The hex export imported into another directory is the same wallet.
  const stdfs::path hex = h.work() / "key.hex";
  ASSERT_EQ(Run(with({"--to-file", "--output", hex.string()})), 0) << Out();
  h.env.Set("WALLET_DIRECTORY", (h.home() / "other").string());
  ASSERT_EQ(Run({"wallet", "import", "--private-key", base::fs::ReadFile(hex).value(), "--password", "pw2"}), 0)
      << Out();
  EXPECT_TRUE(stdfs::exists(h.home() / "other" / (addr + ".json")));
}

TEST_F(WalletCommandsTest, ExistingWalletFilesAreNotReplacedUnasked) {
  Import();
  const stdfs::path file = dir() / (address() + ".json");
  const std::string before = base::fs::ReadFile(file).value();
  EXPECT_EQ(Run({"wallet", "import", "--private-key", std::string("0x") + kKey, "--password", "pw"}), 1);
  EXPECT_EQ(Out(), "use --overwrite to overwrite existing wallet\n");
  EXPECT_NE(h.Log().find("Wallet with address " + address() + " already exists"), std::string::npos);

  // --file naming another wallet's file: neither `new` nor `import` writes over it.
  const stdfs::path other = h.home() / "elsewhere" / "mine.json";
  h.Write(other, "keep");
  EXPECT_EQ(Run({"wallet", "new", "--file", other.string(), "--password", "pw"}), 1);
  EXPECT_EQ(Out(), "wallet file " + other.string() + " already exists. Use --overwrite to overwrite\n");
  EXPECT_EQ(Run({"wallet", "import", "--private-key", std::string(64, '1'), "--file", other.string(), "--password",
                 "pw"}),
            1);
  EXPECT_EQ(Out(), "wallet file " + other.string() + " already exists. Use --overwrite to overwrite\n");
  EXPECT_EQ(base::fs::ReadFile(other).value(), "keep");
  EXPECT_EQ(base::fs::ReadFile(file).value(), before);

  // Asked for, both go ahead.
  ASSERT_EQ(Run({"wallet", "new", "--file", other.string(), "--password", "pw", "--overwrite"}), 0) << Out();
  EXPECT_NE(base::fs::ReadFile(other).value(), "keep");
  ASSERT_EQ(Run({"wallet", "import", "--private-key", kKey, "--password", "pw3", "--overwrite"}), 0) << Out();
  ASSERT_EQ(Run({"wallet", "export", "--address", address(), "--password", "pw3", "--force"}), 0) << Out();
}

TEST_F(WalletCommandsTest, PasswordSourcesInOrder) {
  // A flag value is used as given, blanks included, and warned about.
  ASSERT_EQ(Run({"wallet", "import", "--private-key", kKey, "--password", " pw "}), 0) << Out();
  EXPECT_NE(h.Log().find("--password is visible in process lists and shell history"), std::string::npos) << h.Log();
  const std::vector<std::string> exp = {"wallet", "export", "--address", address(), "--force"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = exp;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  EXPECT_EQ(Run(with({"--password", "pw"})), 1);
  EXPECT_EQ(Out(), "failed to load wallet: invalid password or corrupted wallet file\n");
  // The environment variable is trimmed; the flag goes first.
  h.env.Set("TALMO_WALLET_PASSWORD", "\t pw \n");
  EXPECT_EQ(Run(exp), 1);
  EXPECT_EQ(Out(), "failed to load wallet: invalid password or corrupted wallet file\n");
  EXPECT_EQ(Run(with({"--password", " pw "})), 0) << Out();
  // Blank counts as absent; with standard input not a terminal nothing is asked.
  h.env.Set("TALMO_WALLET_PASSWORD", "   ");
  EXPECT_EQ(Run({"wallet", "new"}), 1);
  EXPECT_EQ(Out(), "password required for wallet encryption\n");
  EXPECT_EQ(h.err.str().find("Wallet password: "), std::string::npos);
  EXPECT_EQ(Run(exp), 1);
  EXPECT_EQ(Out(), "password is required; use --password, TALMO_WALLET_PASSWORD, or the interactive prompt\n");
  // Without --force the password is still taken, then the export stops.
  EXPECT_EQ(Run({"wallet", "export", "--address", address(), "--password", " pw ", "--format", "pem"}), 1);
  EXPECT_EQ(Out(), "export aborted for security reasons. Use --force to proceed\n");
  EXPECT_NE(h.Log().find("Use --force to skip this warning."), std::string::npos);
}

TEST_F(WalletCommandsTest, WalletWithoutPasswordExportsWithTheEmptyOne) {
  const stdfs::path file = h.home() / "dev" / "w.json";
  h.env.Unset("WALLET_DIRECTORY");
  // With no wallet directory `new` works in the directory of --file; `import` refuses.
  EXPECT_EQ(Run({"wallet", "import", "--private-key", kKey, "--file", file.string(), "--no-password"}), 1);
  EXPECT_EQ(Out(), "wallet directory not configured; run `talmo init` to set one up\n");
  ASSERT_EQ(Run({"wallet", "new", "--file", file.string(), "--no-password"}), 0) << Out();
  EXPECT_NE(h.Log().find("Creating unencrypted wallet."), std::string::npos);
  h.env.Set("WALLET_DIRECTORY", file.parent_path().string());
  ASSERT_EQ(Run({"wallet", "export", "--file", file.string(), "--force"}), 0) << Out();
  EXPECT_EQ(Out().size(), 67u) << Out();
  EXPECT_EQ(Run({"wallet", "export", "--file", file.string(), "--force", "--password", "guess"}), 1);
  EXPECT_EQ(Out(), "failed to load wallet: invalid password or corrupted wallet file\n");
  ASSERT_EQ(Run({"wallet", "list", "--directory", file.parent_path().string(), "--format", "csv"}), 0);
  EXPECT_EQ(Out(), "address,file_path\nw,\n");
}

// `new` names its wallet once the file is written, on standard output; a failed run names none.
// A bare --file name with no wallet directory lies in the current directory.
TEST_F(WalletCommandsTest, NewReportsTheAddressOnlyOnceSaved) {
  EXPECT_EQ(Run({"wallet", "new"}), 1);  // no password anywhere: nothing saved
  EXPECT_EQ(Out(), "password required for wallet encryption\n");
  EXPECT_FALSE(std::regex_search(h.Log(), std::regex("0x[0-9a-fA-F]{40}"))) << h.Log();
  EXPECT_FALSE(stdfs::exists(dir()));

  h.env.Unset("WALLET_DIRECTORY");
  ASSERT_EQ(Run({"wallet", "new", "--file", "w.json", "--password", "pw"}), 0) << Out();
  ASSERT_TRUE(std::regex_match(Out(), std::regex("0x[0-9a-fA-F]{40}\n"))) << Out();
  const std::string address = Out().substr(0, 42);
  EXPECT_TRUE(stdfs::exists(h.work() / "w.json"));
  EXPECT_NE(h.Log().find("Wallet created successfully with address: " + address), std::string::npos) << h.Log();
  h.env.Set("WALLET_DIRECTORY", h.work().string());
  ASSERT_EQ(Run({"wallet", "export", "--file", "w.json", "--password", "pw", "--format", "json", "--force"}), 0);
  EXPECT_NE(Out().find("\"address\": \"" + address + "\""), std::string::npos) << Out();
}

TEST_F(WalletCommandsTest, ListAndExportEdges) {
  // An empty or missing directory lists nothing, whatever the format.
  // The group's own pre-run stands in for the root's: the log flags do not reach the leaves.
  for (const char* format : {"json", "xml"}) {
    ASSERT_EQ(Run({"wallet", "list", "--format", format, "--log-level", "error", "--log-format", "json"}), 0);
    EXPECT_EQ(Out(), "");
  }
  EXPECT_TRUE(std::regex_search(h.Log(), std::regex(R"((^|\n)INFO\[\d+\] No wallets found\n)"))) << h.Log();
  EXPECT_EQ(Run({"wallet", "export", "--password", "pw"}), 1);
  EXPECT_EQ(Out(), "either --address or --file must be specified\n");
  EXPECT_EQ(Run({"wallet", "export", "--address", "0xabc", "--password", "pw"}), 1);
  EXPECT_EQ(Out(), "wallet file not found: " + (dir() / "0xabc.json").string() + "\n");
  EXPECT_EQ(Run({"wallet", "import", "--private-key", std::string("0X") + kKey, "--password", "pw"}), 1);
  EXPECT_TRUE(Out().starts_with("failed to parse private key: invalid private key: ")) << Out();
  EXPECT_EQ(Run({"wallet", "import", "--password", "pw"}), 1);
  EXPECT_EQ(Out(), "private key is required. Use --private-key to specify a private key\n");
}

}  // namespace
}  // namespace talmo::cmd
