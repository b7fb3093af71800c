// The extension host: finds extension directories, reads their manifests, starts each extension
// as a child process speaking the line protocol, waits for readiness and stops them. Extensions
// in the project's own directory run only once the user has trusted them. Once running, each
// extension's frames are read on a thread of its own: registrations fill the command and tool
// registries, replies reach the request waiting for them, and the rest goes to the run mode's
// hooks. Everything the host writes to an extension goes through that extension's one ordered
// writer, so neither an event nor a request can be held up without bound by an extension that
// stopped reading.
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
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json_mapping.h"
#include "base/sync.h"
#include "pellix/extproto/frames.h"
#include "pellix/extproto/line_reader.h"
#include "pellix/extensions/writer.h"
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
class Extension : public std::enable_shared_from_this<Extension> {
 public:
  Manifest manifest;
  std::filesystem::path Dir;
  std::filesystem::path LogPath;

  bool Ready() const;
  bool AutoReady() const;
  bool ReadyTimedOut() const;
  std::vector<std::string> Diagnostics() const;
  pid_t Pid() const { return pid_; }
  // Waits until the extension's output has ended and its names are withdrawn; true when it has.
  bool WaitOutputEnded(Duration timeout) const;
  // Writes one frame line through the extension's ordered writer and waits for it until the
  // deadline; fails for an extension without a process.
  talmo::base::Result<void> Send(std::string line, Duration timeout,
                                 const talmo::base::Context& ctx = talmo::base::Context::Background());

  ~Extension();

 private:
  friend class Manager;
  template <class Reply>
  using PendingTable = std::map<std::string, std::shared_ptr<talmo::base::Channel<Reply>>>;

  void FireReady();
  void Log(std::string_view text);
  void Diagnose(std::string text);
  bool WaitReady(std::chrono::steady_clock::time_point deadline);
  void IdleWatch();
  // Ends the process: closes input, waits, terminates, kills. Idempotent.
  void Terminate(std::chrono::steady_clock::time_point deadline);
  // Terminates and joins the extension's threads; nothing of it runs afterwards.
  void Close();
  void Reap();
  // Posts an event line; a full queue drops it and says so in the log once per stall.
  void PostEvent(const std::string& line, const std::string& event);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::mutex log_mu_;
  talmo::base::Fd stdout_, log_;
  std::unique_ptr<FrameWriter> writer_;
  std::unique_ptr<extproto::LineReader> reader_;
  std::jthread reader_thread_, idle_thread_;
  uint64_t ctx_cb_ = 0;
  std::optional<talmo::base::Context> ctx_;

  // Guarded by the manager's lock: what the extension registered, in arrival order.
  std::vector<extproto::RegisterCommandFromExt> commands_;
  std::vector<extproto::RegisterToolFromExt> tools_;

  mutable std::mutex mu_;
  mutable std::condition_variable ready_cv_;  // the ready signal and the end of output
  bool ready_ = false;
  bool ended_ = false;
  std::chrono::steady_clock::time_point last_frame_{};
  bool auto_ready_ = false;
  bool ready_timed_out_ = false;
  bool dropping_events_ = false;
  std::vector<std::string> diagnostics_;
  std::set<std::string> event_subs_, intercept_subs_;
  PendingTable<extproto::CommandResponseFromExt> pending_;
  PendingTable<extproto::ToolResultFromExt> pending_tool_;
  PendingTable<extproto::EventInterceptResponseFromExt> pending_intercept_;
  std::mutex proc_mu_;
};

// A slash command or tool of one extension; shadowed registrations included.
struct CommandInfo {
  std::string Extension, Name, Description;
};
struct ToolInfo {
  std::string Extension, Name, Description;
  std::string Schema;  // raw JSON as registered, possibly empty
};

struct RegisteredCommandDiagnostic {
  std::string Name, Description;
  bool Active = false;  // the index routes the name to this extension
};
using RegisteredToolDiagnostic = RegisteredCommandDiagnostic;

struct ExtensionDiagnostic {
  std::string Name, Version;
  std::filesystem::path Dir, LogPath;
  bool ThemeOnly = false;
  bool Ready = false;
  bool AutoReady = false;
  bool ReadyTimedOut = false;
  std::vector<RegisteredCommandDiagnostic> Commands;
  std::vector<RegisteredToolDiagnostic> Tools;
  std::vector<std::string> Messages;  // oldest first
};

// The outcome of an intercept pass. Empty ModifiedArgs or ReplaceText: unchanged.
struct InterceptResult {
  bool Block = false;
  std::string Reason;
  std::string ModifiedArgs;  // raw JSON
  std::string ReplaceText;
};

// How one request to an extension ended.
enum class ExchangeStatus { kOk, kWriteFailed, kCancelled, kTimedOut };
template <class Reply>
struct Exchanged {
  ExchangeStatus status = ExchangeStatus::kOk;
  std::optional<Reply> reply;      // kOk
  talmo::base::Error err;  // kWriteFailed: the write's error; kCancelled: the context's
};

struct ReloadStats {
  int Stopped = 0;
  int Loaded = 0;
  int Ready = 0;
  std::vector<talmo::base::Error> Errors;
};

// The code of the load error of a project extension that ConfirmTrust did not trust.
inline constexpr std::string_view kNotTrustedCode = "not-trusted";

// Settings beyond the ones every run passes to New.
struct Options {
  // Asked once per project extension that is not yet trusted; nullptr (a run without a user to
  // ask) skips such extensions with a load error saying how to trust them.
  std::function<bool(const std::string& name, const std::filesystem::path& dir)> ConfirmTrust;
  // Discovery is off for this run (--no-ext), for the first load and every reload.
  bool NoDiscover = false;
  // How long an extension may take to write its hello line.
  Duration HelloTimeout = std::chrono::seconds(10);
  // How long one intercept question may take to be written, and then to be answered.
  Duration InterceptTimeout = std::chrono::seconds(5);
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
  // Project extension directories (as Discover finds them) loaded again, each trusted already or
  // asked through ConfirmTrust: for the ones whose question was put off at discovery.
  std::vector<talmo::base::Error> LoadProject(const talmo::base::Context& ctx,
                                              const std::vector<std::filesystem::path>& dirs);
  std::vector<tui::ThemeOption> ThemeOptions();
  void WaitForReady(Duration timeout);
  ReloadStats Reload(const talmo::base::Context& ctx, Duration timeout);
  void SetOnReload(std::function<void()> fn);
  void Stop(Duration timeout);

  std::vector<std::shared_ptr<Extension>> Extensions();
  std::vector<std::shared_ptr<Extension>> All() { return Extensions(); }
  std::shared_ptr<Extension> Get(const std::string& name);

  // Registries. Commands and Tools list every registration, shadowed ones included; the
  // indexes route a name to the first extension that registered it.
  std::vector<CommandInfo> Commands();
  std::vector<ToolInfo> Tools();
  bool HasCommand(const std::string& name);
  bool HasTool(const std::string& name);
  std::string CommandOwner(const std::string& name);
  std::vector<ExtensionDiagnostic> Diagnostics();

  // Requests. The write and then the wait for the reply are each bounded by `timeout`.
  talmo::base::Result<extproto::CommandResponseFromExt> Invoke(const talmo::base::Context& ctx,
                                                               const std::string& command,
                                                               const std::string& args, Duration timeout);
  talmo::base::Result<extproto::ToolResultFromExt> InvokeTool(const talmo::base::Context& ctx,
                                                              const std::string& tool,
                                                              const std::string& args, Duration timeout);
  talmo::base::Result<void> SendPanelKey(const std::string& extension, const std::string& panel_id,
                                         const std::string& key, const std::string& text);
  talmo::base::Result<void> SendPanelClose(const std::string& extension, const std::string& panel_id);

  // Events go to their subscribers through each one's ordered writer; returns at once.
  void EmitEvent(extproto::EventFromHost event);
  // Intercept passes: each subscriber is asked in turn; a failed or late answer allows.
  InterceptResult InterceptToolCall(const talmo::base::Context& ctx, const std::string& id,
                                    const std::string& name, const std::string& args);
  InterceptResult InterceptTurnStart(const talmo::base::Context& ctx, int64_t step);
  InterceptResult InterceptAssistantMessage(const talmo::base::Context& ctx, const std::string& text);

  // Records that the user trusts the project extension in `dir` as it is now.
  talmo::base::Result<void> Trust(const std::filesystem::path& dir);
  bool IsTrusted(const std::filesystem::path& dir);

 private:
  Manager() = default;
  talmo::base::Result<void> LoadDir(const talmo::base::Context& ctx, const std::filesystem::path& dir,
                                    bool explicit_dir);
  // Each (directory, trusted) loaded on a thread of its own; the errors under their directories.
  std::vector<talmo::base::Error> LoadEach(const talmo::base::Context& ctx,
                                           const std::vector<std::pair<std::filesystem::path, bool>>& jobs);
  talmo::base::Result<void> Start(const talmo::base::Context& ctx, Extension& e);
  void WaitUntil(std::chrono::steady_clock::time_point deadline);
  void ReadLoop(Extension& e);
  void HandleFrame(Extension& e, const std::string& line, const extproto::Frame& frame);
  void EndOfOutput(Extension& e);
  template <class Reply>
  void Deliver(Extension& e, Extension::PendingTable<Reply>& table, const std::string& line);
  // Enters the request in `table`, writes it, waits for the reply; each step removes the entry
  // once when it ends the request.
  template <class Reply>
  Exchanged<Reply> Exchange(const talmo::base::Context& ctx, Extension& e, Extension::PendingTable<Reply>& table,
                            const std::string& id, std::string line, Duration timeout);
  template <class Reply>
  talmo::base::Result<Reply> Request(const talmo::base::Context& ctx, Extension& e,
                                     Extension::PendingTable<Reply>& table, const std::string& id,
                                     std::string line, Duration timeout, const std::string& what);
  std::shared_ptr<Extension> Routed(const std::map<std::string, Extension*>& index, const std::string& name);
  std::vector<std::shared_ptr<Extension>> InterceptSubsFor(const std::string& event);
  extproto::EventInterceptResponseFromExt AskIntercept(const talmo::base::Context& ctx, Extension& e,
                                                       extproto::EventInterceptFromHost question);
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
  std::map<std::string, Extension*> command_index_, tool_index_;
  std::vector<std::string> explicit_paths_;
  std::function<void()> on_reload_;
};

// Whether two raw JSON values are the same value: white space and key order do not matter, and
// numbers compare as doubles.
bool JSONEqual(std::string_view a, std::string_view b);

// Whether the directory holds "theme.json" or "themes/theme.json".
bool HasExtensionTheme(const std::filesystem::path& dir);

}  // namespace pellix::extensions
