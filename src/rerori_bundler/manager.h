// The pod manager: finds (or installs) a WebAssembly runtime, makes pods from the carried module
// under a data directory, runs pods and packed VUZ artifacts in the foreground with their
// evidence database made available, lists them, reports status, verifies packed artifacts,
// registers the pod identity with a dock server and exports the module as one HTML page.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/sync.h"

namespace talmo::rerori_bundler {

// Where the runtime is downloaded from, only when the user asks for it: Wasmer's release assets.
// Only https addresses are accepted, and what comes from there runs only when its SHA-256 equals
// the digest the user gave, else the one pinned in the program (PinnedWasmerDigest), else the one
// the release source publishes beside the asset (its URL plus ".sha256").
inline constexpr std::string_view kDefaultReleaseSource = "https://github.com/wasmerio/wasmer/releases/download";
inline constexpr std::string_view kWasmerVersion = "5.0.0";

// A release archive's SHA-256 (64 lower-case hexadecimal digits) as the program carries it.
struct PinnedRuntimeDigest {
  std::string_view version;
  std::string_view os;    // as BuildOS names it: "linux", "darwin", "windows"
  std::string_view arch;  // as BuildArch names it: "amd64", "arm64", "arm"
  std::string_view sha256;
};

// The digest pinned for the Wasmer archive of kWasmerVersion on the system and architecture this
// program was built for; empty when none is (the table is empty for now: no digest of the real
// release archives could be checked where this program was written).
std::string_view PinnedWasmerDigest();

struct ManagerOptions {
  std::ostream* out = nullptr;  // printing; standard output when null
  // The per-user directory the runtime is installed into and taken from; empty: talmo/rerori/runtime
  // under the user's data directory. A runtime under the working tree is never run.
  std::filesystem::path runtime_dir;
  std::string release_source = std::string(kDefaultReleaseSource);
  std::shared_ptr<base::http::Transport> transport;  // empty: a curl transport
  std::chrono::milliseconds dock_timeout{std::chrono::seconds(30)};
  // When no runtime is found: with `need_runtime` false the manager is made without one (list,
  // status, dock and bundle run none) and nothing is downloaded.
  bool need_runtime = true;
  // The user asked for the download (a flag). Without it `confirm`, when set, asks; else the
  // missing runtime is an error that says how to install one.
  bool download = false;
  std::function<bool(std::string_view question)> confirm;
  // The SHA-256 the user gave for the archive (hexadecimal); empty: the pinned digest, else the one
  // the release source publishes.
  std::string runtime_sha256;
  // Standard streams given to the runtime (the program's own by default).
  int stdin_fd = 0;
  int stdout_fd = 1;
  int stderr_fd = 2;
};

class Manager {
 public:
  const std::string& runtimePath() const { return runtime_path_; }
  const std::string& runtimeName() const { return runtime_name_; }
  const std::filesystem::path& dataDir() const { return data_dir_; }

  void SetDataDir(std::filesystem::path dir) { data_dir_ = std::move(dir); }

  // Creates a pod from the carried module and runs it.
  base::Result<void> New(const base::Context& ctx);
  // Runs the pod `pod_id`, or the pod whose file name sorts last when it is empty.
  base::Result<void> Run(const base::Context& ctx, std::string_view pod_id);
  // Runs a .wasm file, normally a packed per-commit VUZ artifact.
  base::Result<void> RunFile(const base::Context& ctx, std::string_view path);
  // Writes the single-file HTML export of the carried module.
  base::Result<void> Bundle(const std::filesystem::path& output, std::string_view dock_url);
  // Registers the pod identity with the dock server at `server` (base URL).
  base::Result<void> Dock(const base::Context& ctx, std::string_view server, std::string_view token);
  base::Result<void> ListPods();
  base::Result<void> Status();

 private:
  friend base::Result<Manager> NewManager(ManagerOptions options);
  std::ostream& out() const;
  base::Result<std::filesystem::path> extractWASM();
  base::Result<void> runInPTY(const base::Context& ctx, const std::filesystem::path& pod);
  base::Result<std::filesystem::path> materializePayload(const std::filesystem::path& pod);
  base::Result<void> installWasmer(const std::filesystem::path& runtime_dir, std::string_view sha256);
  base::Result<void> downloadAndExtract(const std::string& url, const std::filesystem::path& runtime_dir,
                                        std::string_view sha256);
  std::shared_ptr<base::http::Transport> transport();

  std::string runtime_path_;
  std::string runtime_name_;
  std::filesystem::path data_dir_;
  ManagerOptions opts_;
};

// The default data directory: .talmo/rerori under the working directory (talmo/rerori under the
// temporary directory when the working directory cannot be determined).
std::filesystem::path DefaultDataDir();

// Finds a runtime on PATH (wasmer, wasmtime, wasmedge), else the installed one, else (only when the
// user asked, see ManagerOptions) downloads one and installs it after checking its digest.
base::Result<Manager> NewManager(ManagerOptions options = {});

// The Wasmer release asset for the build target under `source`.
std::string wasmerReleaseURL(std::string_view source);

// The digest a release source publishes for an asset: the text of "<asset URL>.sha256", lines of
// 64 hexadecimal digits, each optionally followed by blanks and a file name ("*" before it marks
// binary mode). The line naming `asset_name` counts, else the single line that names no file.
// Returns the digest in lower case.
base::Result<std::string> ParsePublishedChecksum(std::string_view text, std::string_view asset_name);

// Verifies a packed VUZ artifact and prints its summary to `out` (when given).
base::Result<void> VerifyFile(std::string_view path, std::ostream* out);

// The HTML export: the page with the module in Base64 and the dock URL (empty: none).
std::string renderHTMLTemplate(std::string_view wasm_b64, std::string_view dock_url);
std::string base64Encode(std::string_view data);

}  // namespace talmo::rerori_bundler
