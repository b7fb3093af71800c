/*
 * Routes the bot subcommand through a table of bot kinds: runBotCommand picks the entry by the
 * first word and the action by the second. The start action relaunches this same program in the
 * background with run, records its pid and waits on a pipe for word that it is up. The run action
 * joins an adapter and the engine set-up in a Runner and blocks until that ends. Separate
 * invocations meet through files found from the home path: the settings, pid file, log and pairing
 * code. A file left behind may therefore describe a process that is gone, which is why pids are
 * checked before use.
 */
#include "pellix/bot/command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/fd.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/signal_watch.h"
#include "base/term_line.h"
#include "base/term_sanitize.h"
#include "base/text.h"
#include "pellix/bot/adapter.h"
#include "pellix/bot/process.h"
#include "pellix/bot/telegram.h"
#include "pellix/cli/home.h"
#include "pellix/selfcmd/selfcmd.h"

namespace pellix::bot {

namespace fs = base::fs;

// The function-local static is built on the first call, so a hook can be installed from another
// static initializer. Callers assign through the returned reference; botRun tests it for
// emptiness.
TurnSetupHook& RunSetupHook() {
  static TurnSetupHook hook;
  return hook;
}

// The struct holds plain pointers and owns nothing, so a stream put in here must outlive every
// command that writes to it.
CommandIO& IO() {
  static CommandIO io{&std::cin, &std::cout, &std::cerr};
  return io;
}

namespace {

std::ostream& Out() { return *IO().out; }

// The count is used as minutes without conversion, so the constant has to stay a duration in
// minutes. Declared in seconds, it would make the messages show a number sixty times too large.
int PairingMinutes() { return static_cast<int>(telegram::kPairingCodeLifetime.count()); }

// ---- The bot kind -----------------------------------------------------------------------------

struct botSpec {
  // Name is for messages. CommandName is what the user types and also what botStart puts on the
  // child's command line, so specFor must be able to find it.
  std::string Name;
  std::string CommandName;
  std::vector<std::string> Aliases;
  std::function<std::string(const std::string&)> PIDPathFor;
  std::function<std::string(const std::string&)> LogPathFor;
  // False means that no set-up was done, while an error means that the settings could not be read.
  // botStart and botRun report the two differently.
  std::function<base::Result<bool>(const std::string&)> Configured;
  std::function<void()> ShowHelp;
  std::function<base::Result<void>(const std::vector<std::string>&)> RunSetup;
  std::function<base::Result<void>()> ShowStatus;
  std::function<base::Result<void>()> RunReset;
  // botRun keeps ownership of the adapter and hands NewRunner the dereferenced object, so the
  // adapter has to be destroyed after the runner.
  std::function<base::Result<std::unique_ptr<BotAdapter>>(const std::string&)> MakeAdapter;
};

// The bot's pid and whether it is alive and really the bot (a reused pid counts as stale).
base::Result<RunningInfo> daemonAt(const std::string& pid_path) {
  auto info = IsRunningAt(pid_path);
  if (!info) return info;
  // The pid stays set when alive is cleared, which lets telegramBotStatus name the stale number.
  if (info->alive && !IsBotProcess(info->pid)) info->alive = false;
  return info;
}

// An unset variable reads as empty, and anything other than exactly "1" counts as a foreground
// run.
bool Detached() { return base::proc::Getenv(std::string(kDetachedEnv)).value_or("") == "1"; }

void PrintPairingCode(const std::string& code) {
  Out() << "pairing code: " << code << " (valid for " << PairingMinutes() << " minutes)\n"
        << "send \"/start " << code << "\" to your bot from telegram to pair it with your account.\n";
}

base::Result<void> telegramBotSetup(const std::vector<std::string>&) {
  const std::string home = cli::PellixHome();
  // The loaded value is dropped; the call is a check. Settings that cannot be read stop the set-up
  // here, before a token is asked for and before SaveConfig would replace them.
  TALMO_TRY(telegram::LoadConfig(home));
  // At a terminal nothing typed in answer appears on the screen.
  auto line = base::term::ReadLineNoEcho(*IO().in, Out(), "telegram bot token (from @BotFather): ");
  if (!line) return base::Fail(base::Wrap("read token", std::move(line).error()));
  // A pasted token can bring spaces or a line end along; input of nothing but blanks ends up as no
  // token.
  const std::string token(base::text::TrimSpace(*line));
  if (token.empty()) return base::Fail("no token provided");
  // Nothing is saved until Telegram has accepted the token. The same answer supplies the username
  // and id stored with it.
  auto me = telegram::Client(token).GetMe(base::Context::Background());
  if (!me) return base::Fail(base::Wrap("token rejected by telegram", std::move(me).error()));
  // Starts from a default Config and not from the loaded one, so a user paired under earlier
  // settings is not carried over to the new token.
  telegram::Config cfg;
  cfg.BotToken = token;
  cfg.BotUsername = me->Username;
  cfg.BotID = me->ID;
  TALMO_TRY(telegram::SaveConfig(home, cfg));
  Out() << "\nsaved: @" << me->Username << " (id=" << me->ID << ") to " << telegram::ConfigPath(home) << "\n";
  // The code is issued only once the settings are saved, so a failed save leaves the user with no
  // new code to send.
  auto code = telegram::IssuePairingCode(home);
  if (!code) return base::Fail(base::Wrap("pairing code", std::move(code).error()));
  PrintPairingCode(*code);
  Out() << "next: run `" << selfcmd::CommandName() << " telegram-bot run`, then send /start " << *code << " to your bot from telegram.\n";
  return {};
}

base::Result<void> telegramBotStatus() {
  const std::string home = cli::PellixHome();
  auto cfg = telegram::LoadConfig(home);
  if (!cfg) return base::Fail(std::move(cfg).error());
  if (cfg->BotToken.empty()) {
    Out() << "telegram: not configured (run `" << selfcmd::CommandName() << " telegram-bot setup`)\n";
    return {};
  }
  std::ostream& o = Out();
  o << "telegram bot: @" << cfg->BotUsername << " (id=" << cfg->BotID << ")\n";
  o << "token:        " << maskToken(cfg->BotToken) << "\n";
  if (cfg->AllowedUserID != 0) {
    o << "paired with:  telegram user id " << cfg->AllowedUserID << "\n";
  } else {
    o << "paired with:  (unpaired — send /start and the pairing code from telegram to claim)\n";
  }
  o << "last update:  " << cfg->LastUpdateID << "\n";
  o << "config file:  " << telegram::ConfigPath(home) << "\n";
  const std::string pid_path = telegram::PIDPath(home);
  auto info = daemonAt(pid_path);
  // A failed pid lookup becomes an empty RunningInfo instead of ending the command, so the
  // settings above and the log line below are still shown.
  const RunningInfo run = info ? *info : RunningInfo{};
  // Pid 0 stands for no recorded process, and a non-zero pid without a live bot is stale. Status
  // only reports a stale entry; botStart and botStop are the ones that remove it.
  if (run.alive) {
    o << "process:      running (pid " << run.pid << ")\n";
  } else if (run.pid == 0) {
    o << "process:      stopped\n";
  } else {
    o << "process:      stopped (stale pid " << run.pid << " in " << pid_path << ")\n";
  }
  std::error_code ec;
  const std::string log = telegram::LogPath(home);
  // The error_code overload keeps a missing log from throwing; its line is then simply left out.
  if (const auto size = std::filesystem::file_size(log, ec); !ec) {
    o << "log file:     " << log << " (" << size << " bytes)\n";
  }
  return {};
}

base::Result<void> telegramBotReset() {
  const std::string home = cli::PellixHome();
  const std::string path = telegram::ConfigPath(home);
  auto exists = fs::Exists(path);
  // A failed check is an error, whereas a file that is not there counts as success, so reset can
  // be repeated.
  if (!exists) return base::Fail(std::move(exists).error());
  if (!*exists) {
    Out() << "no bot config to reset\n";
    return {};
  }
  if (::unlink(path.c_str()) != 0) return base::Fail(base::ErrnoError("remove " + path, errno));
  // A pending pairing code belongs to the settings it would complete.
  std::error_code ignored;
  // The result is ignored because there may be no pending code, and the settings are already gone
  // by this point.
  std::filesystem::remove(telegram::PairingPath(home), ignored);
  Out() << "removed " << path << "\n";
  return {};
}

base::Result<std::unique_ptr<BotAdapter>> makeTelegramAdapter(const std::string& home) {
  auto cfg = telegram::LoadConfig(home);
  if (!cfg) return base::Fail(std::move(cfg).error());
  auto client = std::make_shared<telegram::Client>(cfg->BotToken);
  // Both callbacks capture home by value, since they are kept by the adapter after this function
  // has returned.
  auto adapter = telegram::NewAdapter(
      client, *cfg, [home](const telegram::Config& c) { return telegram::SaveConfig(home, c); },
      [home](std::string_view code) { return telegram::ConsumePairingCode(home, code); });
  // Out() is looked up on each call, so a stream replaced in IO() takes effect at once. The flush
  // gets every line into the log promptly, where `logs -f` picks it up.
  adapter->print = [](std::string_view s) { Out() << s << std::flush; };
  return std::unique_ptr<BotAdapter>(std::move(adapter));
}

const std::vector<botSpec>& botSpecs() {
  // Built once and not changed afterwards, so the pointers specFor hands out stay valid until the
  // program exits.
  static const std::vector<botSpec> specs = {botSpec{
      "telegram",
      "telegram-bot",
      {"tg"},
      telegram::PIDPath,
      telegram::LogPath,
      [](const std::string& home) -> base::Result<bool> {
        // The settings are read afresh on each call, so a token saved since the last check is
        // noticed.
        auto cfg = telegram::LoadConfig(home);
        if (!cfg) return base::Fail(std::move(cfg).error());
        return !cfg->BotToken.empty();
      },
      [] { *IO().err << TelegramBotHelp() << std::flush; },
      telegramBotSetup,
      telegramBotStatus,
      telegramBotReset,
      makeTelegramAdapter,
  }};
  return specs;
}

const botSpec* specFor(std::string_view word) {
  for (const botSpec& s : botSpecs()) {
    if (s.CommandName == word) return &s;
    for (const std::string& a : s.Aliases) {
      if (a == word) return &s;
    }
  }
  return nullptr;
}

base::Result<void> notConfigured(const botSpec& spec) {
  return base::Fail(spec.Name + " is not configured — run `" + selfcmd::CommandName() + " " + spec.CommandName +
                    " setup` first");
}

// How long `start` waits for the daemon's set-up (credential, model, adapter) to pass.
constexpr std::chrono::seconds kReadyWait{15};

enum class Readiness { kReady, kEnded, kUnknown };

// The daemon's word on its set-up: a byte (passed), the pipe's end unwritten (it ended), or
// nothing within `wait`.
Readiness WaitReady(int fd, std::chrono::seconds wait) {
  // The deadline is fixed once and the remainder recomputed on each pass, so signals cannot
  // stretch the wait. Interrupted after 4 of 15 seconds, the next poll gets at most 11000 ms. The
  // steady clock keeps changes of the system time out of it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Readiness::kUnknown;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A timeout and a poll error both give kUnknown, which botStart treats as a slow start and not
    // as a failure.
    if (n <= 0) return Readiness::kUnknown;
    char b = 0;
    // poll wakes for a byte as well as for a closed pipe, and only the read tells them apart: 1
    // means the daemon wrote its byte, 0 that every write end is closed.
    const ssize_t r = ::read(fd, &b, 1);
    if (r < 0 && errno == EINTR) continue;
    return r == 1 ? Readiness::kReady : Readiness::kEnded;
  }
}

// The last non-blank line the log gained from `from` on, cleaned for the terminal.
std::string LastLineFrom(const std::string& path, off_t from) {
  auto body = fs::ReadFile(path);
  // The log may have been cut or replaced since `from` was measured, and substr throws when the
  // start lies past the end. With 500 bytes before the start and 560 now, the last 60 are
  // searched.
  if (!body || static_cast<size_t>(from) > body->size()) return {};
  const std::string text = talmo::base::term::StripTerminalControls(std::string_view(*body).substr(from), false);
  std::string last;
  for (std::string_view line : base::text::NonEmptyLines(text)) {
    // Each non-blank line overwrites the one before, so the final one remains. That is where a
    // daemon that gave up is likely to have printed its reason.
    if (!base::text::TrimSpace(line).empty()) last = std::string(base::text::TrimSpace(line));
  }
  return last;
}

// The daemon's end of the set-up pipe, out of its environment and closed on exec, so the tools
// it runs never hold it open.
base::Fd TakeReadyFD() {
  // Read before the variable is removed. The removal happens even when the value goes unused
  // below, so programs started later do not inherit it.
  auto v = base::proc::Getenv(std::string(kReadyFDEnv));
  ::unsetenv(std::string(kReadyFDEnv).c_str());
  // Without the detached mark the number is not taken up, because in a foreground run it could
  // name an unrelated descriptor.
  if (!Detached() || !v) return base::Fd();
  int fd = -1;
  // stoi throws on text that is no number or does not fit an int. The bot then runs on without
  // reporting to `start`.
  try {
    fd = std::stoi(*v);
  } catch (...) {
    return base::Fd();
  }
  // Numbers below 3 are the standard streams and must not be taken over. The fcntl call also fails
  // for a descriptor that is not open, so it doubles as a check.
  if (fd < 3 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return base::Fd();
  return base::Fd(fd);
}

base::Result<void> botStart(const botSpec& spec, const std::vector<std::string>& rest) {
  const std::string home = cli::PellixHome();
  const std::string pid_path = spec.PIDPathFor(home);
  // Only a live process that daemonAt accepts as the bot blocks the start. A stale entry is
  // cleared right after, so that it cannot be mistaken for the new daemon.
  if (auto info = daemonAt(pid_path); info && info->alive) {
    return base::Fail(spec.Name + " is already running (pid " + std::to_string(info->pid) + "); use `" + selfcmd::CommandName() + " " +
                      spec.CommandName + " stop` first");
  }
  (void)RemovePIDFile(pid_path);
  auto configured = spec.Configured(home);
  if (!configured) return base::Fail(std::move(configured).error());
  if (!*configured) return notConfigured(spec);
  auto exe = base::proc::Executable();
  if (!exe) return base::Fail(base::Wrap("locate pellix binary", std::move(exe).error()));
  const std::string log_path = spec.LogPathFor(home);
  TALMO_TRY(fs::MkdirAll(std::filesystem::path(log_path).parent_path(), 0755));
  // Appending keeps the output of earlier runs, which is why the size is measured below before the
  // daemon adds to it.
  auto log = fs::OpenAppend(log_path, 0644);
  if (!log) return base::Fail(base::Wrap("open log file", std::move(log).error()));

  // An --api-key given to start reaches the daemon through its environment, never its
  // command line, which every user of the machine can read.
  const cli::ChildLaunch launch = cli::ChildLaunchFor(rest);
  // The child is launched under CommandName even if the user typed an alias: `tg start` becomes
  // `telegram-bot run` with the remaining flags behind it.
  std::vector<std::string> words = {spec.CommandName, "run"};
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> argv = {exe->string()};
  for (std::string& w : selfcmd::Args(words)) argv.push_back(std::move(w));
  std::vector<std::string> env;
  // An inherited mark is dropped before a new one is added, so the child's environment does not
  // hold the variable twice with different values.
  const std::string detached_prefix = std::string(kDetachedEnv) + "=";
  for (std::string& e : base::proc::Environ()) {
    if (!base::text::HasPrefix(e, detached_prefix)) env.push_back(std::move(e));
  }
  env.insert(env.end(), launch.env.begin(), launch.env.end());
  env.push_back(detached_prefix + "1");
  // The 3 is an agreement with SpawnDetached, which receives ready_wr below and has to place it at
  // that descriptor in the child. Change both together, and keep the number at 3 or above for
  // TakeReadyFD.
  env.push_back(std::string(kReadyFDEnv) + "=3");
  int ends[2];
  // Close-on-exec applies to both ends, so the child does not keep the read end, and another
  // program launched meanwhile does not hold the write end open.
  if (::pipe2(ends, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  base::Fd ready_rd(ends[0]), ready_wr(ends[1]);
  struct stat log_st {};
  // Taken before the spawn, so an old error in the log is not shown as the reason for this
  // failure. If fstat fails, the offset is 0 and the whole log is searched.
  const off_t log_from = ::fstat(log->get(), &log_st) == 0 ? log_st.st_size : 0;

  auto pid = SpawnDetached(argv, env, log->get(), ready_wr.get());
  // The parent must give up its own write end before waiting. While that copy is open the pipe has
  // no end of file, and a daemon that died at once would look like 15 seconds of silence instead
  // of kEnded.
  ready_wr.Reset();
  if (!pid) return base::Fail(base::Wrap("spawn", std::move(pid).error()));
  // Later commands find the daemon only through this file, so if it cannot be written the child is
  // killed rather than left running where `stop` would not see it.
  if (auto w = WritePIDFile(pid_path, *pid); !w) {
    ::kill(*pid, SIGKILL);
    return base::Fail(base::Wrap("write pid", std::move(w).error()));
  }
  const std::string self = selfcmd::CommandName() + " " + spec.CommandName;
  const Readiness ready = WaitReady(ready_rd.get(), kReadyWait);
  if (ready == Readiness::kEnded) {
    // Removed only while it still names this child; another start may have put its own pid there
    // during the wait.
    if (auto p = ReadPIDFile(pid_path); p && *p == *pid) (void)RemovePIDFile(pid_path);
    std::string why = LastLineFrom(log_path, log_from);
    return base::Fail(self + " ended as it started (pid " + std::to_string(*pid) + ")" +
                      (why.empty() ? std::string() : ": " + why) + "; its log: " + log_path);
  }
  // Reached for kUnknown too: a slow daemon is left running and the command succeeds with a hint
  // added.
  Out() << "started " << self << " as pid " << *pid << " (logs: " << log_path << ")\n";
  Out() << "use `" << self << " logs -f` to tail, `" << self << " stop` to stop.\n";
  if (ready == Readiness::kUnknown) {
    Out() << "not ready after " << kReadyWait.count() << " s; `" << self << " logs -f` shows what it is doing.\n";
  }
  if (auto cfg = telegram::LoadConfig(home); cfg && cfg->AllowedUserID == 0) {
    auto code = telegram::CurrentPairingCode(home);
    if (!code) return base::Fail(base::Wrap("pairing code", std::move(code).error()));
    PrintPairingCode(*code);
  }
  return {};
}

base::Result<void> botStop(const botSpec& spec) {
  const std::string pid_path = spec.PIDPathFor(cli::PellixHome());
  auto info = IsRunningAt(pid_path);
  if (!info) return base::Fail(std::move(info).error());
  // Only a process that is this program running the bot is signalled; a pid the system has
  // given to another process since is a stale entry.
  if (info->alive && IsBotProcess(info->pid)) {
    // StopProcess gets five seconds for the stop. The pid file is removed only after it succeeds,
    // so after a failure the entry is still there for another `stop`.
    if (auto r = StopProcess(info->pid, std::chrono::seconds(5)); !r) {
      return base::Fail(base::Wrap("stop pid " + std::to_string(info->pid), std::move(r).error()));
    }
    (void)RemovePIDFile(pid_path);
    Out() << "stopped pid " << info->pid << "\n";
    return {};
  }
  // Nothing recorded means nothing to do, and that is a success, so scripts can call `stop`
  // without checking first.
  if (info->pid == 0) {
    Out() << spec.Name << " is not running\n";
    return {};
  }
  (void)RemovePIDFile(pid_path);
  Out() << "no live process; cleared stale pid " << info->pid << "\n";
  return {};
}

base::Result<void> botRun(const botSpec& spec, const std::vector<std::string>& rest, std::string_view version) {
  base::Fd ready = TakeReadyFD();  // closed unwritten on every early return: `start` reports it
  auto args = cli::ParseArgs(rest);
  if (!args) return base::Fail(std::move(args).error());
  // Has to come after ParseArgs, since it works on the parsed arguments, and before the hook,
  // which builds the engine from them.
  cli::TakeInheritedAPIKey(*args);  // `start` hands its --api-key over this way
  const std::string home = cli::PellixHome();
  auto configured = spec.Configured(home);
  if (!configured) return base::Fail(std::move(configured).error());
  if (!*configured) return notConfigured(spec);
  auto adapter = spec.MakeAdapter(home);
  if (!adapter) return base::Fail(std::move(adapter).error());

  TurnSetup setup;
  // The hook runs after the settings check and the adapter, so a missing token is reported before
  // any session is opened.
  if (const TurnSetupHook& hook = RunSetupHook()) {
    auto s = hook(*args, version);
    if (!s) return base::Fail(std::move(s).error());
    setup = std::move(*s);
  } else {
    setup.engine = std::make_shared<UnavailableEngine>();
    setup.provider = args->Provider;
    setup.model = args->Model;
    setup.cwd = args->CWD;
  }
  // Runs setup.close on every way out from here, early returns included. It is declared before the
  // runner and so destroyed after it, which keeps the session open until no turn can be using it.
  struct Closer {
    std::function<void()> fn;
    ~Closer() {
      if (fn) fn();
    }
  } closer{setup.close};

  if (!Detached()) {
    if (auto cfg = telegram::LoadConfig(home); cfg && cfg->AllowedUserID == 0) {
      auto code = telegram::CurrentPairingCode(home);
      if (!code) return base::Fail(base::Wrap("pairing code", std::move(code).error()));
      PrintPairingCode(*code);
    }
  }

  Config cfg{home, setup.provider, setup.model, setup.auth_method, setup.cwd.empty() ? args->CWD : setup.cwd, {}};
  // The callback goes into cfg before the runner exists, so it captures this local variable by
  // reference and finds the pointer once it is filled in below; the null test covers a call before
  // that. The reference is good only while this function is active, so the runner must not outlive
  // it.
  Runner* runner_ptr = nullptr;
  if (setup.refresh) {
    cfg.RefreshCreds = [refresh = setup.refresh, &runner_ptr]() -> base::Result<void> {
      if (runner_ptr == nullptr) return {};
      return refresh(*runner_ptr);
    };
  }
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto runner = NewRunner(setup.engine, **adapter, std::move(cfg));
  runner_ptr = runner.get();

  const std::string pid_path = spec.PIDPathFor(home);
  // Written in a foreground run as well, which gives `status` and `stop` an entry to look up for a
  // bot that `start` did not launch.
  const int own_pid = static_cast<int>(::getpid());
  (void)WritePIDFile(pid_path, own_pid);
  struct PIDCleanup {
    std::string path;
    int pid;
    ~PIDCleanup() {
      // Only our own entry: a later daemon may have written its pid meanwhile.
      if (auto p = ReadPIDFile(path); p && *p == pid) (void)RemovePIDFile(path);
    }
  } pid_cleanup{pid_path, own_pid};

  // `start` is told the daemon is up only once the Bot API has answered its first call: a
  // revoked token or an unreachable API ends the daemon before that, and `start` says why.
  (*adapter)->on_online = [&ready] {
    // A foreground run has no descriptor and returns here. So does any later call, because the
    // first one closes the pipe after its byte.
    if (ready.get() < 0) return;
    (void)!::write(ready.get(), "R", 1);
    ready.Reset();
  };
  base::Result<void> result;
  {
    // The watch lives just for this block: while Run blocks, an interrupt cancels ctx and so makes
    // Run return.
    const auto signals = base::CancelOnInterrupt(ctx);
    result = runner->Run(ctx);
    // Stopped by a signal (`stop`, Ctrl+C): the run ended as asked, not with an error.
    if (!result && ctx.Done()) result = {};
    // Run can also end by itself with ctx still live. Cancelling here ends a turn still in
    // progress, so that the reset below does not wait for it to finish its work.
    ctx.Cancel();
  }
  runner.reset();  // waits for the turn that the cancel ended
  return result;
}

base::Result<void> botLogs(const botSpec& spec, const std::vector<std::string>& rest) {
  bool follow = false;
  for (const std::string& a : rest) follow = follow || a == "-f" || a == "--follow";
  const std::string path = spec.LogPathFor(cli::PellixHome());
  // The file is opened once and kept open, so the descriptor's offset remembers how much has been
  // printed.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) {
      Out() << "no log file at " << path << "\n";
      return {};
    }
    return base::Fail(base::ErrnoError("open " + path, errno));
  }
  // The log holds what the bot printed, Telegram's replies among it.
  talmo::base::term::ControlStripper text(true, true);
  // Reads from the current offset to the end of the file, so the first call prints the whole log
  // and each later one only what was added. The stripper lives outside the lambda and therefore
  // sees all reads as one continuous stream.
  auto copy = [&]() -> base::Result<void> {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("read " + path, errno));
      }
      if (n == 0) break;
      Out() << text.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    Out().flush();
    // Checked after the flush, when a failed write shows. Without it, `logs -f` would go on
    // polling after its output had gone away.
    if (!Out()) return base::Fail("write log to standard output failed", base::ErrorKind::kIO);
    return {};
  };
  TALMO_TRY(copy());
  if (!follow) {
    // Finish is called only here, because when following, more text may still come and complete
    // what the stripper has seen so far.
    Out() << text.Finish() << std::flush;
    return {};
  }
  const base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // An interrupt cancels ctx, which ends the wait and the loop, and the command returns success.
  // Until then the log is read again every half second.
  const auto signals = base::CancelOnInterrupt(ctx);
  while (!ctx.WaitFor(std::chrono::milliseconds(500))) TALMO_TRY(copy());
  return {};
}

}  // namespace

std::string TelegramBotHelp() {
  const std::string self = selfcmd::CommandName();
  const std::vector<std::pair<std::string, std::string>> usage = {
      {self + " telegram-bot setup", "paste a BotFather token, verify, save"},
      {self + " telegram-bot status", "show bridge config and whether it's running"},
      {self + " telegram-bot run [flags]", "run in the foreground (ctrl+c to stop)"},
      {self + " telegram-bot start [flags]", "launch in background, detach, return immediately"},
      {self + " telegram-bot stop", "sigterm the running background bot, sigkill if needed"},
      {self + " telegram-bot logs [--follow]", "tail the background bot's log file"},
      {self + " telegram-bot reset", "forget token + allowed user"},
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      {"$PELLIX_HOME/bot.json", "bot token + paired user (mode 0600)"},
      {"$PELLIX_HOME/bot.pid", "pid of the running bot (written by run/start)"},
      {"$PELLIX_HOME/logs/bot.log", "stdout+stderr from \"" + self + " telegram-bot start\""},
  };
  // Aligns the second column to the longest first entry plus the gap. With entries of 10 and 14
  // characters and a gap of 3, the first gets 7 spaces and the second 3, so both texts begin at
  // the same column.
  auto pad = [](const std::vector<std::pair<std::string, std::string>>& rows, size_t gap, std::string_view mark) {
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.first.size());
    std::string out;
    for (const auto& r : rows) {
      out += "  " + r.first + std::string(width - r.first.size() + gap, ' ') + std::string(mark) + r.second + "\n";
    }
    return out;
  };
  std::string s = self + " telegram-bot — telegram bridge\n\nusage:\n";
  s += pad(usage, 13, "");
  s += "\nsetup flow:\n";
  s += "  1. talk to @BotFather on telegram, /newbot, copy the token\n";
  s += "  2. run \"" + self + " telegram-bot setup\" and paste the token\n";
  s += "  3. run \"" + self + " telegram-bot start\" (background) or \"" + self + " telegram-bot run\" (foreground)\n";
  s += "  4. send /start and the pairing code that setup, start or run showed to your bot from telegram\n"
       "     (the code works once and expires after " +
       std::to_string(PairingMinutes()) + " minutes)\n";
  s += "\nwhile the bot is running, dm it anything and the message is forwarded\n"
       "to the agent the same way it would be from the tui. image attachments\n"
       "(photos or image/* documents) are passed to vision-capable models.\n"
       "telegram commands the bot handles directly: /help, /status, /stop.\n";
  s += "\nconfig & state:\n";
  s += pad(files, 3, "# ");
  return s;
}

std::string maskToken(std::string_view token) {
  // Short input is hidden whole, because the pieces kept below would reveal most of it.
  if (token.size() <= 10) return "<hidden>";
  const size_t colon = token.find(':');
  if (colon == std::string_view::npos) {
    // Without a colon there is no public id to keep, so four characters remain at each end:
    // "abcdefghijkl" becomes "abcd...ijkl".
    return std::string(token.substr(0, 4)) + "..." + std::string(token.substr(token.size() - 4));
  }
  const std::string head(token.substr(0, colon + 1));
  // The part up to the colon stays readable and the rest is shortened. "12345:abcdefghij" has 10
  // characters after the colon and gives "12345:abc...hij"; "1234567:abcdefg" has 7, below the
  // limit of 8, and gives "1234567:<hidden>".
  if (token.size() - colon - 1 < 8) return head + "<hidden>";
  return head + std::string(token.substr(colon + 1, 3)) + "..." + std::string(token.substr(token.size() - 3));
}

cli::SubcommandResult runBotCommand(const std::vector<std::string>& words, std::string_view version) {
  // nullopt tells the harness that the words are not for a bot. Once a kind has matched, a Result
  // is returned in every case, even for an unknown subcommand.
  if (words.empty()) return std::nullopt;
  const botSpec* spec = specFor(words[0]);
  if (spec == nullptr) return std::nullopt;
  const std::string sub = words.size() > 1 ? words[1] : "";
  // With two words or fewer both iterators are the end, which gives an empty list and avoids
  // stepping past it. {"tg", "logs", "-f"} leaves {"-f"}.
  const std::vector<std::string> rest(words.size() > 2 ? words.begin() + 2 : words.end(), words.end());
  if (sub.empty() || sub == "help" || sub == "-h" || sub == "--help") {
    spec->ShowHelp();
    return base::Result<void>();
  }
  if (sub == "setup") return spec->RunSetup(rest);
  if (sub == "status") return spec->ShowStatus();
  if (sub == "run") return botRun(*spec, rest, version);
  if (sub == "start") return botStart(*spec, rest);
  if (sub == "stop") return botStop(*spec);
  if (sub == "logs") return botLogs(*spec, rest);
  if (sub == "reset") return spec->RunReset();
  // Unlike a request for help, an unknown word shows the help and still fails, so the caller gets
  // an error.
  spec->ShowHelp();
  return base::Result<void>(
      base::Fail("unknown " + spec->CommandName + " subcommand " + base::text::Quote(sub)));
}

// Must run before the harness dispatches its words, since the bot commands are reached through
// this hook.
void InstallTelegramBot() { cli::RunHooks().bot = runBotCommand; }

}  // namespace pellix::bot
