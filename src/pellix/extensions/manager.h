// The extension host: finds extension directories, reads their manifests, starts each extension
// as a child process speaking the line protocol, waits for readiness and stops them. Extensions
// in the project's own directory run only once the user has trusted them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json_mapping.h"
#include "base/sync.h"
#include "pellix/extproto/frames.h"
#include "pellix/extproto/line_reader.h"
#include "pellix/tui/theme_files.h"

namespace pellix::extensions {

using Duration = std::chrono::steady_clock::duration;

// "extension.json" of an extension directory.
struct Manifest {
  std::string Name;
  std::string Version;
  std::string Exec;
  std::vector<std::string> Args;
  std::string Language;
  std::optional<bool> Enabled;
  std::string Description;
  bool IsEnabled() const { return !Enabled.has_value() || *Enabled; }
};

template <class IO>
void mapping(IO& io, Manifest& m) {
  using talmo::base::json::omit_empty;
  io.record("Manifest");
  io.member("name", m.Name);
  io.member("version", m.Version, omit_empty);
  io.member("exec", m.Exec);
  io.member("args", m.Args, omit_empty);
  io.member("language", m.Language, omit_empty);
  io.member("enabled", m.Enabled, omit_empty);
  io.member("description", m.Description, omit_empty);
}

// A manifest name names the log file and owns commands: one plain path element only.
talmo::base::Result<void> CheckManifestName(const std::string& name);

// The run mode's answers to extension requests; called from an extension's reader thread.
class HostHooks {
 public:
  virtual ~HostHooks() = default;
  virtual void ClearNotes(const std::string&) {}
  virtual void ClosePanel(const std::string&, const std::string&) {}
  virtual void Display(const std::string&, const std::string&) {}
  virtual void Insert(const std::string&) {}
  virtual void Notify(const std::string&, const std::string&, const std::string&) {}
  virtual void OpenPanel(const std::string&, const extproto::PanelSpec&) {}
  virtual void Submit(const std::string&) {}
  virtual void SubmitSlash(const std::string&) {}
  virtual void UpdatePanel(const std::string&, const std::string&, const std::string&,
                           const std::vector<std::string>&, const std::string&) {}
};

// One loaded extension; owned by the manager's table.
class Extension {
 public:
  Manifest manifest;
  std::filesystem::path Dir;
  std::filesystem::path LogPath;

  bool Ready() const;
  bool AutoReady() const;
  bool ReadyTimedOut() const;
  std::vector<std::string> Diagnostics() const;
  pid_t Pid() const { return pid_; }
  // Writes one frame line in one write; frames from several threads never interleave.
  talmo::base::Result<void> Send(std::string_view line);

  ~Extension();

 private:
  friend class Manager;
  void FireReady();
  void Log(std::string_view text);
  void Diagnose(std::string text);
  bool WaitReady(std::chrono::steady_clock::time_point deadline);
  void ReadLoop();
  void IdleWatch();
  // Ends the process: closes input, waits, terminates, kills. Idempotent.
  void Terminate(std::chrono::steady_clock::time_point deadline);
  void Reap();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::mutex write_mu_;
  talmo::base::Fd stdin_, stdout_, log_;
  std::unique_ptr<extproto::LineReader> reader_;
  std::jthread reader_thread_, idle_thread_;
  uint64_t ctx_cb_ = 0;
  std::optional<talmo::base::Context> ctx_;

  mutable std::mutex mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  bool ended_ = false;
  std::chrono::steady_clock::time_point last_frame_{};
  bool auto_ready_ = false;
  bool ready_timed_out_ = false;
  std::vector<std::string> diagnostics_;
  std::mutex proc_mu_;
};

struct ReloadStats {
  int Stopped = 0;
  int Loaded = 0;
  int Ready = 0;
  std::vector<talmo::base::Error> Errors;
};

// Settings beyond the ones every run passes to New.
struct Options {
  // Asked once per project extension that is not yet trusted; nullptr (a run without a user to
  // ask) skips such extensions with a load error saying how to trust them.
  std::function<bool(const std::string& name, const std::filesystem::path& dir)> ConfirmTrust;
  // Discovery is off for this run (--no-ext), for the first load and every reload.
  bool NoDiscover = false;
  // How long an extension may take to write its hello line.
  Duration HelloTimeout = std::chrono::seconds(10);
};

class Manager {
 public:
  static std::unique_ptr<Manager> New(std::filesystem::path home, std::filesystem::path cwd,
                                      std::string version, std::string provider, std::string model,
                                      std::shared_ptr<HostHooks> hooks, Options options = {});
  ~Manager();

  std::vector<talmo::base::Error> Discover(const talmo::base::Context& ctx);
  std::vector<talmo::base::Error> LoadExplicit(const talmo::base::Context& ctx,
                                               const std::vector<std::string>& dirs);
  std::vector<tui::ThemeOption> ThemeOptions();
  void WaitForReady(Duration timeout);
  ReloadStats Reload(const talmo::base::Context& ctx, Duration timeout);
  void SetOnReload(std::function<void()> fn);
  void Stop(Duration timeout);

  std::vector<std::shared_ptr<Extension>> Extensions();
  std::shared_ptr<Extension> Get(const std::string& name);

  // Records that the user trusts the project extension in `dir` as it is now.
  talmo::base::Result<void> Trust(const std::filesystem::path& dir);
  bool IsTrusted(const std::filesystem::path& dir);

 private:
  Manager() = default;
  talmo::base::Result<void> LoadDir(const talmo::base::Context& ctx, const std::filesystem::path& dir,
                                    bool explicit_dir);
  talmo::base::Result<void> Start(const talmo::base::Context& ctx, Extension& e);
  void WaitUntil(std::chrono::steady_clock::time_point deadline);
  void StopList(const std::vector<std::shared_ptr<Extension>>& list, Duration timeout);
  std::filesystem::path ProjectExtDir() const;

  std::filesystem::path home_, cwd_;
  std::string version_, provider_, model_;
  std::shared_ptr<HostHooks> hooks_;
  Options options_;
  std::mutex trust_mu_;
  std::mutex prompt_mu_;

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Extension>> ext_;
  std::vector<std::string> explicit_paths_;
  std::function<void()> on_reload_;
};

// Whether the directory holds "theme.json" or "themes/theme.json".
bool HasExtensionTheme(const std::filesystem::path& dir);

}  // namespace pellix::extensions
