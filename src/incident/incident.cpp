/*
 * Builds a record of one failed agent run, renders it as a markdown note, writes that note into
 * the vault and opens it through a URI. Data flows one way: New fills the record, WriteToVault
 * renders it and returns the file's path, and OpenInObsidian turns that path into a URI. The vault
 * settings are read from the global configuration on each call, so writing and opening agree only
 * while the configuration stays the same. The one state shared here is the installed opener,
 * guarded by a mutex.
 */
#include "incident/incident.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/proc.h"
#include "base/text.h"
#include "base/url.h"
#include "base/uuid.h"
#include "globalconfig/store.h"

namespace talmo::incident {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kDefaultVault = "TALMOVault";
constexpr double kBounty = 25;

struct Calendar {
  int year, month, day, hour, minute, second;
};

// The cast comes first because to_time_t takes only the system clock's own duration. The _r
// variants fill a caller-owned tm, so concurrent calls don't share a buffer.
Calendar calendar(base::SysTime t, bool local) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  // tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 0 becomes year 2025,
  // month 1.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Hold this around every use of the reference opener() returns; the static's own initialisation is
// thread-safe, later reads and writes are not.
std::mutex openerMu;
URIOpener& opener() {
  static URIOpener o;
  return o;
}

}  // namespace

Incident New(std::string_view agentName, std::string_view agentType, const std::vector<std::string>& logs,
             std::string triggerLine, std::string signature, int exitCode, base::Clock& clock) {
  base::SysTime now = clock.Now();
  // Local time, so the day in the ID is the user's own. RenderNote prints UTC, and the two can
  // differ: 23:30 at UTC-5 is captured as 04:30 of the next day.
  Calendar day = calendar(now, true);
  // Without a random UUID the incident is still created, but its ID then ends in "00000000" and is
  // no longer unique within the day.
  std::string uuid = base::NewUUIDv4().value_or("00000000-0000-4000-8000-000000000000");
  Incident inc;
  inc.ID = fmt::format("INC-{:04d}{:02d}{:02d}-{}", day.year, day.month, day.day, uuid.substr(0, 8));
  inc.AgentName = std::string(agentName);
  inc.AgentType = std::string(agentType);
  inc.Status = "DRAFT";
  inc.ExitCode = exitCode;
  inc.Timestamp = now;
  inc.Environment = std::string(agentType);
  inc.ErrorSignature = std::move(signature);
  inc.TriggerLine = std::move(triggerLine);
  inc.VXTBounty = kBounty;
  size_t from = logs.size() > kLogLines ? logs.size() - kLogLines : 0;
  inc.LogSnapshot.assign(logs.begin() + static_cast<std::ptrdiff_t>(from), logs.end());
  inc.Tags = {"incident", "error-node", "vuvazodi-capture"};
  return inc;
}

std::string RenderNote(const Incident& inc) {
  std::string tags;
  for (size_t i = 0; i < inc.Tags.size(); ++i) tags += (i ? ", " : "") + inc.Tags[i];
  Calendar c = calendar(inc.Timestamp, false);
  std::string out;
  out += "---\n";
  out += "id: \"" + inc.ID + "\"\n";
  out += "agent: \"[[" + inc.AgentName + "]]\"\n";
  out += "status: \"" + inc.Status + "\"\n";
  out += "exit_code: " + std::to_string(inc.ExitCode) + "\n";
  out += "timestamp: " + base::FormatRFC3339(inc.Timestamp) + "\n";
  out += "environment: \"" + inc.Environment + "\"\n";
  out += "error_signature: \"" + inc.ErrorSignature + "\"\n";
  out += "vxt_bounty_suggested: " + base::text::FormatFloatG(inc.VXTBounty) + "\n";
  out += "tags: [" + tags + "]\n";
  out += "---\n\n";
  out += "## 🚨 Incident Summary\n\n";
  out += "**Agent:** " + inc.AgentName + "  \n";
  out += "**Signature:** `" + inc.ErrorSignature + "`  \n";
  out += "**Trigger:** `" + inc.TriggerLine + "`  \n";
  out += fmt::format("**Captured:** {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} UTC\n\n", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
  out += "## 🧠 Brain State\n\n";
  out += "> _LLM prompt/response pairs — populate from agent memory if available._\n\n";
  out += "## 🛠 Tool Context\n\n";
  out += "> _Active tool JSON arguments at time of failure — populate from agent context._\n\n";
  out += "## 📜 Raw Forensic Trace\n\n";
  out += "> [!ABSTRACT] Standard Error (stderr — last " + std::to_string(inc.LogSnapshot.size()) + " lines)\n";
  out += "> ```bash\n";
  for (const auto& line : inc.LogSnapshot) out += line + "\n";
  out += "```";
  return out;
}

base::Result<std::string> VaultPath() {
  std::string configured = globalconfig::Global().GetString("obsidian.vault_path");
  if (!configured.empty()) return configured;
  auto home = base::fs::HomeDir();
  if (!home) return std::unexpected(home.error());
  return (*home / "Documents" / kDefaultVault).string();
}

base::Result<std::string> WriteToVault(const Incident& inc) {
  auto vault = VaultPath();
  if (!vault) return std::unexpected(vault.error());
  stdfs::path dir = stdfs::path(*vault) / "Incidents";
  TALMO_TRY(base::fs::MkdirAll(dir, 0755));
  std::string path = (dir / (inc.ID + ".md")).string();
  TALMO_TRY(base::fs::WriteFile(path, RenderNote(inc), 0666));
  return path;
}

std::string ObsidianURI(const std::string& notePath) {
  std::string name = globalconfig::Global().GetString("obsidian.vault_name");
  if (name.empty()) name = kDefaultVault;
  std::string rel;
  if (auto vault = VaultPath()) {
    // Purely textual, so the note need not exist; both sides are cleaned first so that they
    // compare alike. Vault /v and note /v/Incidents/a.md give Incidents/a.md. If the vault path
    // can't be found, rel stays empty and the URI is still built.
    stdfs::path r = stdfs::path(base::fs::CleanPath(notePath)).lexically_relative(base::fs::CleanPath(*vault));
    if (!r.empty()) rel = r.string();
  }
  return "obsidian://open?file=" + base::url::QueryEscape(rel) + "&vault=" + base::url::QueryEscape(name);
}

void OpenInObsidian(const std::string& notePath) {
  std::string uri = ObsidianURI(notePath);
  URIOpener o;
  {
    std::lock_guard lk(openerMu);
    // Copied so the call runs outside the lock: an opener may then call SetURIOpener without
    // deadlocking, and a slow one holds nobody up.
    o = opener();
  }
  if (o) {
    o(uri);
  } else {
    OpenWithXdgOpen(uri);
  }
}

void SetURIOpener(URIOpener o) {
  std::lock_guard lk(openerMu);
  opener() = std::move(o);
}

void OpenWithXdgOpen(const std::string& uri) {
  auto program = base::proc::LookPath("xdg-open");
  if (!program) return;
  // Everything the children need is made before fork; after it only async-signal-safe calls run.
  std::string file = program->string();
  std::string arg0 = "xdg-open";
  std::string arg1 = uri;  // one argument: the "&" inside never meets a shell
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  std::vector<std::string> envS = base::proc::Environ();
  // These pointers refer into envS, which must stay unchanged until execve; the closing null marks
  // the end of the list.
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Close-on-exec drops this descriptor in the new program, while the dup2 copies on 0, 1 and 2
  // don't inherit the flag and stay open.
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return;

  // The opener runs as a grandchild that init adopts, so nothing is left to reap or wait for.
  pid_t mid = ::fork();
  if (mid == 0) {
    pid_t leaf = ::fork();
    if (leaf == 0) {
      sigset_t none;
      sigemptyset(&none);
      // A blocked mask and ignored signals both survive execve, so they are reset here or the
      // opener would inherit them.
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
      ::setsid();
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
      ::execve(file.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::_exit(leaf < 0 ? 1 : 0);
  }
  ::close(devNull);
  // Reaps only the middle child, which exits right after its own fork, so the wait is short. A
  // signal can interrupt waitpid, hence the retry on EINTR.
  if (mid > 0) {
    int status;
    while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {}
  }
}

}  // namespace talmo::incident
