// The `wallet` family: secp256k1 keys kept as password-sealed files in a local wallet directory.
// Holding private keys in the command line is a demonstration mode, open only with
// TALMO_ENABLE_DEMO=true; user wallets otherwise live in the controller application.
#include "cmd/wallet.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json_mapping.h"
#include "base/proc.h"
#include "base/secp256k1.h"
#include "cmd/network.h"
#include "cmd/state.h"
#include "core/wallet.h"
#include "globalconfig/store.h"

namespace talmo::cmd {

namespace {

namespace json = base::json;
namespace stdfs = std::filesystem;
using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;

// The messages in newWalletPassword and runWalletExport spell this name out as plain text, so
// renaming the variable means changing those strings too.
constexpr const char* kPasswordEnv = "TALMO_WALLET_PASSWORD";
constexpr const char* kPasswordPrompt = "Wallet password: ";

// One row of `wallet list --format json`.
struct WalletInfo {
  std::string address;
  std::string file_path;
};
template <class IO>
void mapping(IO& io, WalletInfo& w) {
  io.record("WalletInfo");
  io.member("address", w.address);
  // runWalletList fills in an empty path unless --show-paths is given; the member is then left out
  // and a row holds just the address.
  io.member("file_path", w.file_path, json::omit_empty);
}

// The JSON form of `wallet export`.
struct PrivateKeyExport {
  std::string private_key;
  std::string address;
  std::string public_key;
};
template <class IO>
void mapping(IO& io, PrivateKeyExport& k) {
  io.record("PrivateKeyExport");
  // renderKey hands over finished texts: the private and public key already carry their 0x prefix
  // here.
  io.member("private_key", k.private_key);
  io.member("address", k.address);
  io.member("public_key", k.public_key);
}

// Wipes the secret texts of a leaf on every way out.
class Wiper {
 public:
  // Keeps the addresses of the texts, not the texts, so a guarded string must outlive this object.
  // Declare the wiper after its string: locals are destroyed in reverse order, so the wipe runs
  // while the string still exists.
  explicit Wiper(std::initializer_list<std::string*> texts) : texts_(texts) {}
  ~Wiper() {
    // Wipes what the string holds at scope exit, so a value assigned after construction is covered
    // too. Copies made elsewhere are not reached and need their own wiping.
    for (std::string* t : texts_) base::crypto::Cleanse(*t);
  }
  // A copy that went out of scope early would blank texts the rest of the function still needs, so
  // copying is ruled out.
  Wiper(const Wiper&) = delete;
  Wiper& operator=(const Wiper&) = delete;

 private:
  std::vector<std::string*> texts_;
};

// An empty result means that no directory is configured. The callers test for that before they
// build a wallet manager, because each has its own way to go on or to fail.
std::string walletDirectory() { return globalconfig::Global().GetString("wallet_directory"); }

// No wallet directory: the message names the command that sets one up, and the flag (if any)
// that does without it.
Error noWalletDirectory(std::string_view flag = {}) {
  std::string text = "wallet directory not configured; run `talmo init` to set one up";
  // With `--file` the message ends in "(or give --file)"; runWalletImport and runWalletExport pass
  // no flag, since there the directory is needed even when --file is given.
  if (!flag.empty()) text += " (or give " + std::string(flag) + ")";
  return Error(text);
}

// Anything at `path`, a dangling link included: a write there would replace it.
bool pathTaken(const stdfs::path& path) {
  std::error_code ec;
  // symlink_status looks at the link itself and does not follow it, which is how a dangling link
  // counts as present. A lookup that ends in an error reads as not taken.
  return stdfs::symlink_status(path, ec).type() != stdfs::file_type::not_found && !ec;
}

// A key whose public half cannot be derived gives an empty string instead of an error, so
// storeWallet, which calls this after the save, does not turn a stored wallet into a failure.
std::string publicKeyHex(const core::PrivateKey& key) {
  auto pub = base::secp256k1::PublicKeyOf(key.view(), false);
  return pub ? base::encoding::HexEncode(*pub) : std::string();
}

// The password of `new` and `import`: none with --no-password, else one that must not be empty.
Result<std::string> newWalletPassword(cli::Command& cmd, bool* none) {
  base::log::Logger& log = CommandLogger();
  *none = cmd.GetBool("no-password");
  // The flag is reported through `none` because the empty string alone would be ambiguous;
  // storeWallet picks the unencrypted save by `none`, not by looking at the password. No password
  // source is consulted in this case.
  if (*none) {
    log.Warn("Creating unencrypted wallet. This is not recommended for production use.");
    return std::string();
  }
  auto password = resolvePassword(cmd, "password", kPasswordEnv, kPasswordPrompt);
  if (!password) return Fail(Wrap("failed to read password", password.error()));
  // resolvePassword reports "nothing given" as an empty password and not as an error, so the
  // refusal has to happen here. Without it a forgotten password would go on to the save as an
  // empty one.
  if (password->empty()) {
    log.Warn("No password provided. Use --password, TALMO_WALLET_PASSWORD, or an interactive prompt, or use "
             "--no-password for an unencrypted wallet");
    return Fail(Error("password required for wallet encryption"));
  }
  return password;
}

// What `new` and `import` share once the key is known and the default file was looked at: a
// wallet file at the path --file names is not replaced unasked either; then the password, the
// save and the closing lines.
Result<void> storeWallet(cli::Command& cmd, const core::WalletManager& manager, const core::PrivateKey& key,
                         const std::string& address, const stdfs::path& target, std::string_view done) {
  base::log::Logger& log = CommandLogger();
  // The callers have already checked the default file, so this is for a different path. The
  // comparison works on text alone: if the default is `keys/a`, then `--file keys/./a` normalises
  // to the same path and is not checked again.
  if (target.lexically_normal() != manager.GetWalletPath(address) && pathTaken(target)) {
    if (!cmd.GetBool("overwrite")) {
      return Fail(Error(fmt::format("wallet file {} already exists. Use --overwrite to overwrite", target.string())));
    }
    log.Warn(fmt::format("Overwriting existing wallet file: {}", target.string()));
  }
  // The password is asked for after the overwrite checks, so a run that is going to be refused
  // does not make the user type one first.
  bool none = false;
  auto password = newWalletPassword(cmd, &none);
  if (!password) return Fail(password.error());
  // Placed after the error return, because there is a string to point at only when the password
  // was obtained. From here on it is wiped whether the save succeeds or fails.
  Wiper wipe{&*password};
  log.Info(fmt::format("Saving wallet to {}...", target.string()));
  auto saved = none ? manager.SaveWalletWithoutPassword(key, target) : manager.SaveWallet(key, *password, target);
  if (!saved) return Fail(Wrap("failed to save wallet", saved.error()));
  log.Info(fmt::format("{} with address: {}", done, address));
  log.Info(fmt::format("Public key: {}", publicKeyHex(key)));
  return {};
}

Result<void> runWalletNew(cli::Command& cmd, const std::vector<std::string>&) {
  base::log::Logger& log = CommandLogger();
  const std::string file = cmd.GetString("file");
  // The configured directory wins even when --file is given, so that the default location can
  // still be checked for the same address. Without one, the directory comes from the file:
  // `keys/a.json` gives `keys`, and `a.json` gives an empty parent that becomes `.` below.
  std::string dir = walletDirectory();
  // A bare file name lies in the current directory.
  if (dir.empty() && !file.empty()) dir = stdfs::path(file).parent_path().string();
  if (dir.empty() && !file.empty()) dir = ".";
  if (dir.empty()) return Fail(noWalletDirectory("--file"));

  const auto manager = core::NewWalletManager(dir, &log);
  log.Info("Generating new ECDSA key pair...");
  auto key = manager.GenerateKeyPair();
  if (!key) return Fail(Wrap("failed to generate key pair", key.error()));
  // The address is told only once its wallet is saved: a failed run names no wallet.
  const std::string address = core::WalletManager::GetAddressFromPrivateKey(*key);

  // The default file and the one --file names are both checked: neither is replaced unasked.
  const stdfs::path target = file.empty() ? manager.GetWalletPath(address) : stdfs::path(file);
  const bool overwrite = cmd.GetBool("overwrite");
  // Looks in the manager's directory even when --file points elsewhere. storeWallet then checks
  // the --file path itself, so one --overwrite answers both questions.
  if (manager.WalletExists(address)) {
    if (!overwrite) {
      return Fail(Error(fmt::format("wallet with address {} already exists. Use --overwrite to overwrite", address)));
    }
    log.Warn(fmt::format("Overwriting existing wallet with address: {}", address));
  }
  // Returns early on failure, which keeps the address off standard output unless the wallet file
  // was written. A script can therefore take a printed address as proof of a saved wallet.
  TALMO_TRY(storeWallet(cmd, manager, *key, address, target, "Wallet created successfully"));
  // The new address on standard output, for a script to take.
  cmd.Out() << address << '\n';
  return {};
}

Result<void> runWalletImport(cli::Command& cmd, const std::vector<std::string>&) {
  base::log::Logger& log = CommandLogger();
  const std::string dir = walletDirectory();
  // Unlike `new`, import does not fall back to the directory of --file: the configured one is
  // required.
  if (dir.empty()) return Fail(noWalletDirectory());
  const auto manager = core::NewWalletManager(dir, &log);

  std::string text = cmd.GetString("private-key");
  // Set up before the first check, so the key text is wiped on the early returns below as well as
  // at the end.
  Wiper wipeKey{&text};
  if (text.empty()) return Fail(Error("private key is required. Use --private-key to specify a private key"));
  log.Info("Parsing private key...");
  auto key = core::WalletManager::ParsePrivateKey(text);
  if (!key) return Fail(Wrap("failed to parse private key", key.error()));
  // The address is derived from the key, so it names the default file and cannot disagree with
  // what is stored.
  const std::string address = core::WalletManager::GetAddressFromPrivateKey(*key);
  log.Info(fmt::format("Imported wallet with address: {}", address));

  const std::string file = cmd.GetString("file");
  const stdfs::path target = file.empty() ? manager.GetWalletPath(address) : stdfs::path(file);
  const bool overwrite = cmd.GetBool("overwrite");
  // The same rule as in `new`: a wallet already held for this address stops the import unless
  // --overwrite is given, even if --file names another target.
  if (manager.WalletExists(address)) {
    log.Warn(fmt::format("Wallet with address {} already exists", address));
    if (!overwrite) return Fail(Error("use --overwrite to overwrite existing wallet"));
    log.Warn(fmt::format("Overwriting existing wallet with address: {}", address));
  }
  return storeWallet(cmd, manager, *key, address, target, "Wallet imported successfully");
}

Result<void> runWalletList(cli::Command& cmd, const std::vector<std::string>&) {
  base::log::Logger& log = CommandLogger();
  std::string dir = cmd.GetString("directory");
  // --directory takes precedence, and the configured directory is the fallback, so listing works
  // without any configuration when the flag is given.
  if (dir.empty()) dir = walletDirectory();
  if (dir.empty()) return Fail(noWalletDirectory("--directory"));
  const auto manager = core::NewWalletManager(dir, &log);
  auto names = manager.ListWallets();
  if (!names) return Fail(Wrap("failed to list wallets", names.error()));
  if (names->empty()) {
    log.Info("No wallets found");
    return {};
  }

  const std::string format = cmd.GetString("format");
  const bool paths = cmd.GetBool("show-paths");
  std::ostream& out = cmd.Out();
  // The table goes to the log, while the json and csv forms go to standard output, where a script
  // can read them without log lines mixed in by this function.
  if (format == "table") {
    log.Info(fmt::format("Found {} wallets:", names->size()));
    for (size_t i = 0; i < names->size(); ++i) {
      const std::string& name = (*names)[i];
      // Rows are numbered from 1. The path is worked out from the listed name through the manager,
      // and only when it is going to be shown.
      log.Info(paths ? fmt::format("{}. {} ({})", i + 1, name, manager.GetWalletPath(name).string())
                     : fmt::format("{}. {}", i + 1, name));
    }
    return {};
  }
  if (format == "json") {
    json::Writer w;
    w.BeginArray();
    for (const auto& name : *names) {
      json::to_json(w, WalletInfo{name, paths ? manager.GetWalletPath(name).string() : ""});
    }
    w.EndArray();
    // Finish is called on the moved writer, so `w` must not be used after this line.
    if (auto r = writeJSONText(out, std::move(w).Finish()); !r) {
      return Fail(Wrap("failed to marshal wallet info", r.error()));
    }
    return {};
  }
  if (format == "csv") {
    // The header names both columns whatever the flags are. Without --show-paths a row keeps its
    // comma and ends in an empty field, as in `<address>,`, so the column count stays the same.
    out << "address,file_path\n";
    for (const auto& name : *names) {
      out << name << ',' << (paths ? manager.GetWalletPath(name).string() : "") << '\n';
    }
    return {};
  }
  return Fail(Error(fmt::format("unsupported format: {}", format), base::ErrorKind::kInvalid));
}

// PEM armour: the label lines around the Base64 of `der` in lines of 64 characters.
std::string pemBlock(std::string_view label, std::string_view der) {
  std::string b64 = base::encoding::Base64Encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  // append stops at the end of the text, so the last line may be shorter: 160 characters become
  // lines of 64, 64 and 32. Empty input gives no line between the labels.
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", label);
  // The Base64 text is the whole key in another spelling, so this working copy is wiped. The
  // returned block is wiped by runWalletExport.
  base::crypto::Cleanse(b64);
  return out;
}

// The key in the export format asked for.
Result<std::string> renderKey(const core::PrivateKey& key, const std::string& format) {
  const std::string hex = "0x" + base::encoding::HexEncode(key.view());
  if (format == "hex") return hex;
  if (format == "json") {
    PrivateKeyExport rec{hex, core::WalletManager::GetAddressFromPrivateKey(key), "0x" + publicKeyHex(key)};
    // The record holds its own copy of the private key, apart from the encoded text that is
    // returned, so it needs a wipe of its own.
    Wiper wipe{&rec.private_key};
    auto text = json::Encode(rec, "  ");
    if (!text) return Fail(Wrap("failed to marshal private key", text.error()));
    return text;
  }
  if (format == "pem") {
    // A complete SEC 1 key (version, key, curve, public key), as key tools read it.
    auto der = base::secp256k1::MarshalECPrivateKey(key.view());
    if (!der) return Fail(Wrap("failed to encode private key", der.error()));
    return pemBlock("EC PRIVATE KEY", der->view());
  }
  return Fail(Error(fmt::format("unsupported format: {}", format), base::ErrorKind::kInvalid));
}

Result<void> runWalletExport(cli::Command& cmd, const std::vector<std::string>&) {
  base::log::Logger& log = CommandLogger();
  const std::string dir = walletDirectory();
  if (dir.empty()) return Fail(noWalletDirectory());
  const auto manager = core::NewWalletManager(dir, &log);
  const std::string address = cmd.GetString("address");
  const std::string file = cmd.GetString("file");
  if (address.empty() && file.empty()) return Fail(Error("either --address or --file must be specified"));
  // When both flags are given --file decides, and --address is not used.
  const stdfs::path path = file.empty() ? manager.GetWalletPath(address) : stdfs::path(file);
  // Checked before the password lookup, so a mistyped address or path fails without a prompt.
  if (!pathTaken(path)) return Fail(Error(fmt::format("wallet file not found: {}", path.string())));

  auto password = resolvePassword(cmd, "password", kPasswordEnv, kPasswordPrompt);
  if (!password) return Fail(Wrap("failed to read password", password.error()));
  Wiper wipePassword{&*password};

  // This is a stop, not just a notice: without --force the warnings end in an error and the wallet
  // is not decrypted.
  if (!cmd.GetBool("force")) {
    log.Warn("SECURITY WARNING: Exporting your private key is a security risk.");
    log.Warn("Anyone with your private key can access your wallet and steal your funds.");
    log.Warn("Only export your private key in a secure environment.");
    log.Warn("Use --force to skip this warning.");
    return Fail(Error("export aborted for security reasons. Use --force to proceed"));
  }

  log.Info("Decrypting wallet...");
  auto key = manager.LoadWallet(path, *password);
  // The test below compares the exact message text of the load error. If that wording changes, a
  // missing password is reported as a general load failure instead of the hint to supply one.
  if (!key) {
    // The empty password opens only a wallet made with --no-password; for any other it was
    // simply not given.
    if (password->empty() && key.error().Text() == "invalid password or corrupted wallet file") {
      return Fail(Error("password is required; use --password, TALMO_WALLET_PASSWORD, or the interactive prompt"));
    }
    return Fail(Wrap("failed to load wallet", key.error()));
  }

  auto text = renderKey(*key, cmd.GetString("format"));
  if (!text) return Fail(text.error());
  // Covers the rendered key on both ways out, to a file and to standard output, including the
  // failures in between.
  Wiper wipeText{&*text};
  if (cmd.GetBool("to-file")) {
    const std::string output = cmd.GetString("output");
    if (output.empty()) return Fail(Error("output file is required when using --to-file"));
    // Mode 0600 gives read and write to the owner alone. The text is written as rendered, without
    // the newline that the standard output form adds.
    if (auto r = base::fs::WriteFileAtomic(output, *text, 0600); !r) {
      return Fail(Wrap("failed to write output file", r.error()));
    }
    log.Info(fmt::format("Private key exported to {}", output));
    return {};
  }
  log.Warn("SECURITY WARNING: Your private key is being displayed on the screen.");
  log.Warn("Make sure no one is watching your screen.");
  cmd.Out() << *text << '\n';
  return {};
}

// Every leaf runs behind the demonstration gate.
cli::Handler gated(cli::Handler handler) {
  return [handler = std::move(handler)](cli::Command& cmd, const std::vector<std::string>& args) -> Result<void> {
    // The variable is read when a leaf runs, not when the commands are built. Only the exact text
    // `true` opens the gate; `1` or `TRUE` is refused, and the wrapped handler is then not called.
    const auto demo = base::proc::Getenv("TALMO_ENABLE_DEMO");
    if (!demo || *demo != "true") {
      return Fail(Error("CLI private-key custody is disabled; manage user wallets in VAZEZUZOZIRAZER and approve CLI "
                        "signing requests through its remote/QR flow (the demonstration wallets open with "
                        "TALMO_ENABLE_DEMO=true)"));
    }
    return handler(cmd, args);
  };
}

}  // namespace

std::unique_ptr<cli::Command> NewWalletCommand() {
  auto wallet = std::make_unique<cli::Command>(
      "wallet", "Manage ZADODUREDE wallets",
      "Manage ZADODUREDE wallets including creation, import, export, and listing.\n"
      "These commands provide secure wallet management with encryption and key derivation.");
  // The group's own pre-run takes the root's place: the log flags are not applied to its leaves.
  wallet->persistent_pre_run = [](cli::Command&, const std::vector<std::string>&) {};

  // Leaves are made through this helper so that the gate is put around their handlers in one
  // place; a leaf added straight to the group would run without it. The returned reference is used
  // to declare the flags after the group has taken ownership.
  auto add = [&](const char* use, const char* short_desc, const char* long_desc,
                 cli::Handler handler) -> cli::Command& {
    auto c = std::make_unique<cli::Command>(use, short_desc, long_desc);
    c->handler = gated(std::move(handler));
    return wallet->AddCommand(std::move(c));
  };

  cli::Command& create = add("new", "Generate a new wallet",
                             "Generate a new ECDSA key pair and store it securely.\n"
                             "The private key is encrypted with a password using AES-256-GCM.",
                             runWalletNew);
  // resolvePassword fails on a command that lacks the flag it is asked for, so `new`, `import` and
  // `export` each must declare `password`.
  create.Flags().String(nullptr, "password", "", "Wallet encryption password (not recommended for production)");
  create.Flags().String(nullptr, "file", "", "Output file path");
  create.Flags().Bool(nullptr, "no-password", false, "Create unencrypted wallet (development only)");
  // storeWallet and newWalletPassword read `overwrite` and `no-password` from whichever command
  // called them, so `new` and `import` have to declare both under the same names.
  create.Flags().Bool(nullptr, "overwrite", false, "Overwrite existing wallet file");

  cli::Command& import = add("import", "Import an existing private key",
                             "Import an existing private key and store it securely.\n"
                             "The private key is encrypted with a password using AES-256-GCM.",
                             runWalletImport);
  import.Flags().String(nullptr, "private-key", "", "Private key in hex format");
  import.Flags().String(nullptr, "password", "", "Wallet encryption password (not recommended for production)");
  import.Flags().String(nullptr, "file", "", "Output file path");
  import.Flags().Bool(nullptr, "no-password", false, "Create unencrypted wallet (development only)");
  import.Flags().Bool(nullptr, "overwrite", false, "Overwrite existing wallet file");

  cli::Command& list = add("list", "List available wallets",
                           "List all available wallets in the wallet directory.\n"
                           "Displays wallet addresses and file paths.",
                           runWalletList);
  list.Flags().Bool(nullptr, "show-paths", false, "Show file paths");
  list.Flags().String(nullptr, "directory", "", "Specify custom directory to scan");
  // These names must match the ones runWalletList compares against; other values are refused there
  // and not while flags are parsed.
  list.Flags().String(nullptr, "format", "table", "Output format (table, json, csv)");

  cli::Command& exp = add("export", "Export wallet private key",
                          "Export a wallet's private key with proper security warnings.\n"
                          "Requires password confirmation.",
                          runWalletExport);
  exp.Flags().String(nullptr, "address", "", "Wallet address to export");
  exp.Flags().String(nullptr, "file", "", "Wallet file to export");
  exp.Flags().String(nullptr, "password", "", "Wallet password");
  exp.Flags().Bool(nullptr, "to-file", false, "Export to file instead of stdout");
  // Has an effect only together with --to-file, which in turn fails when this is empty.
  exp.Flags().String(nullptr, "output", "", "Output file path for exported key");
  exp.Flags().String(nullptr, "format", "hex", "Output format (hex, json, pem)");
  exp.Flags().Bool(nullptr, "force", false, "Skip security warnings");
  return wallet;
}

}  // namespace talmo::cmd
