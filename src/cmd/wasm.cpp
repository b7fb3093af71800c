/*
 * Builds the `wasm` commands, which run, validate and describe local modules and call methods on a
 * remote service. Running passes the module to wasmtime or wasmer as a child process, gathers its
 * output within a size limit, may post it to a node, and prints it. Descriptions come from reading
 * the module's own interface, which validation also uses for its counts. A remote call sends one
 * JSON request over a WebSocket and waits for one reply. Local commands first check that the file
 * exists, and handler results pass through Cleaned before they reach the command framework.
 */
#include "cmd/wasm.h"

#include <sys/stat.h>

#include <cerrno>
#include <fmt/format.h>
#include <optional>

#include "base/term_sanitize.h"
#include "base/fs.h"
#include "base/json_mapping.h"
#include "base/proc.h"
#include "base/time.h"
#include "base/url.h"
#include "base/ws.h"
#include "cmd/node_submit.h"
#include "cmd/state.h"
#include "vuz_artifact/wasm_sections.h"

namespace talmo::cmd {

namespace json = base::json;
using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;

namespace {

// Modules are read whole; no module a runtime would load comes near this.
constexpr size_t kMaxModuleBytes = size_t{256} << 20;
// The most of a runtime's output that is kept.
constexpr size_t kMaxRuntimeOutputBytes = size_t{16} << 20;
// The largest reply of a remote call that is read.
constexpr uint64_t kMaxReplyBytes = uint64_t{32} << 20;

// The result post to "/wasm/result": members in this (sorted) order.
struct wasmResultPost {
  std::string Result;
  int64_t Timestamp = 0;
  // sendResultToNode gives just the first two members, so this default is what gets sent. It must
  // stay last for that short initialiser to work.
  std::string Type = "wasm_result";
};

template <class IO>
void mapping(IO& io, wasmResultPost& p) {
  io.record("wasmResultPost", json::write_only);
  io.member("result", p.Result);
  io.member("timestamp", p.Timestamp);
  io.member("type", p.Type);
}

// The remote call request: `Args` is the decoded object with its keys sorted, or null.
struct wasmCallRequest {
  // Null when --args is empty, so a remote service sees a null `args` and not an empty object.
  json::Value Args;
  std::string Method;
  std::string ModuleID;
};

template <class IO>
void mapping(IO& io, wasmCallRequest& r) {
  io.record("wasmCallRequest", json::write_only);
  // The struct keeps the object as parsed; the sorting asked for here gives the same request text
  // whatever order the user typed the keys in.
  io.member("args", r.Args, json::sorted_object);
  io.member("method", r.Method);
  io.member("module_id", r.ModuleID);
}

// stat(2) of `path`; the errno on failure.
std::optional<int> statFile(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) == 0) return std::nullopt;
  // errno is read straight after the failed call, because another library call in between could
  // change it. The empty optional stands for success, so `if (auto err = statFile(...))` enters
  // the failure branch.
  return errno;
}

// "WASM file does not exist: %s" when nothing is at `path`; other failures are left to later steps.
Result<void> requireFile(const std::string& path) {
  struct stat st {};
  // ENOTDIR counts as missing as well: it is what stat gives for `notes.txt/m.wasm` when
  // `notes.txt` is a plain file.
  if (auto err = statFile(path, &st); err && (*err == ENOENT || *err == ENOTDIR)) {
    return Fail(Error(fmt::format("WASM file does not exist: {}", path), base::ErrorKind::kNotFound));
  }
  return {};
}

// `--args`: empty, or a JSON object (or null).
Result<json::Value> decodeArgs(const std::string& text) {
  if (text.empty()) return json::Value();
  auto v = json::Parse(text);
  if (!v) return Fail(Wrap("invalid JSON arguments", std::move(v).error()));
  // Valid JSON is not enough: `[1]` and `5` parse but are refused here, so later code can rely on
  // an object or null.
  if (!v->is_object() && !v->is_null()) {
    return Fail(Wrap("invalid JSON arguments", json::KindError(*v, "map[string]interface {}")));
  }
  return v;
}

// The arguments as the log lines show them; none reads as an empty map.
std::string argsText(const json::Value& args) {
  return args.is_null() ? "map[]" : Clean(core::FormatValue(args));
}

// Gives "1 page" but "0 pages" and "2 pages".
std::string pages(uint32_t n) { return fmt::format("{} page{}", n, n == 1 ? "" : "s"); }

std::string memoryText(const std::vector<vuz_artifact::MemoryLimits>& memories) {
  if (memories.empty()) return "none";
  // Describes the first memory alone, however many the module has.
  const auto& m = memories.front();
  // A WebAssembly page is 64 KiB, so a minimum of 2 reads "2 pages (128KB)". The count is widened
  // before the multiplication, since 67,108,864 pages times 64 would no longer fit in 32 bits.
  std::string text = fmt::format("{} ({}KB)", pages(m.Min), uint64_t{m.Min} * 64);
  // Tests whether a maximum is present, not its size, so a declared maximum of 0 is still shown.
  if (m.Max) text += ", max " + pages(*m.Max);
  if (m.Shared) text += ", shared";
  if (m.Imported) text += " (imported)";
  return text;
}

// Runs a runtime with the module's arguments text on its standard input, under a deadline of
// `timeout` seconds; output and error together, in the order written.
Result<std::string> runRuntime(std::vector<std::string> argv, const std::string& args, int timeout) {
  base::proc::Command c;
  c.argv = std::move(argv);
  c.combined_output = true;
  // With no arguments the command's input data is left unset instead of being set to an empty
  // text.
  if (!args.empty()) c.stdin_data = args;
  // A module printing in a loop must not fill memory before the deadline: keep the first part.
  std::string output;
  bool truncated = false;
  // The callback below gathers the output, so the command is told not to keep a second copy, which
  // would escape the size limit.
  c.keep_output = false;
  c.on_stdout = [&](std::string_view chunk) {
    // The output never grows past the limit, so this subtraction cannot wrap. With 16,777,000 of
    // 16,777,216 bytes held there is room for 216: a chunk of 300 adds its first 216 bytes and
    // marks the output as cut, and later chunks add nothing.
    const size_t room = kMaxRuntimeOutputBytes - output.size();
    if (chunk.size() > room) truncated = true;
    output.append(chunk.substr(0, std::min(room, chunk.size())));
  };
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(timeout));
  auto out = base::proc::Run(ctx, c);
  if (!out) return Fail(std::move(out).error());
  // Added after the run and outside the limit, so the returned text can be longer than the limit
  // by this notice.
  if (truncated) output += fmt::format("\n[output truncated after {} bytes]", kMaxRuntimeOutputBytes);
  return output;
}

Result<std::string> executeWithWasmtime(const std::string& file, const std::string& function, const std::string& args,
                                        int timeout, bool verbose) {
  // The module path goes last, after the options, because wasmtime passes what follows the path on
  // to the module as its own arguments.
  std::vector<std::string> argv = {"wasmtime", "--invoke", function};
  if (verbose) argv.push_back("--verbose");
  argv.push_back(file);
  return runRuntime(std::move(argv), args, timeout);
}

Result<std::string> executeWithWasmer(const std::string& file, const std::string& function, const std::string& args,
                                      int timeout, bool verbose) {
  // wasmer takes the module right after its `run` subcommand, so the order differs from the
  // wasmtime line and the two lists cannot be built by one shared rule.
  std::vector<std::string> argv = {"wasmer", "run", file, "--invoke", function};
  if (verbose) argv.push_back("--verbose");
  return runRuntime(std::move(argv), args, timeout);
}

Result<void> sendResultToNode(const WasmCommandOptions& options, const std::string& nodeURL,
                              const std::string& output, int timeout) {
  std::vector<core::APIClientOption> opts = {core::WithTimeout(std::chrono::seconds(timeout)), core::WithRetries(3),
                                             core::WithLogger(LoggerRef(WasmLogger()))};
  // The options given to NewWasmCommand are placed after the defaults above, so the order in which
  // the client receives them is fixed.
  opts.insert(opts.end(), options.client.begin(), options.client.end());
  auto client = core::NewAPIClient(nodeURL, std::move(opts));
  const wasmResultPost post{output,
                            std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count()};
  // The body is supplied as a callable that encodes the post. It holds `post` by reference, which
  // works because `post` lives until this call has returned.
  return client->Post(base::Context::Background(), "/wasm/result", [&post] { return json::Encode(post); });
}

// The looked-up flag is used without a null check, so a command that calls this must declare
// `timeout`, as `run` and `connect` do.
int timeoutFlag(const cli::Command& cmd) { return static_cast<int>(cmd.LookupFlag("timeout")->int_value()); }

Result<void> runWasm(const WasmCommandOptions& options, cli::Command& cmd) {
  base::log::Logger& log = WasmLogger();
  const std::string file = cmd.GetString("file");
  const std::string runtime = cmd.GetString("runtime");
  const std::string argsText_ = cmd.GetString("args");
  const std::string connectTo = cmd.GetString("connect-to");
  const std::string function = cmd.GetString("function");
  const int timeout = timeoutFlag(cmd);
  const bool verbose = cmd.GetBool("verbose");

  if (auto ok = requireFile(file); !ok) return ok;
  // Decoding happens before the runtime starts, so malformed arguments fail early. The decoded
  // value serves the debug line; the runtime gets the text exactly as the user typed it.
  auto args = decodeArgs(argsText_);
  if (!args) return Fail(std::move(args).error());

  log.Info("Executing WASM module...");
  if (verbose) {
    // The level has to be raised before the Debug calls that follow, or they could be dropped.
    log.SetLevel(base::log::Level::kDebug);
    log.Debug("File: " + file);
    log.Debug("Runtime: " + runtime);
    log.Debug("Function: " + function);
    log.Debug("Arguments: " + argsText(*args));
    if (!connectTo.empty()) log.Debug("Connecting to: " + connectTo);
  }

  // A placeholder, since a Result must hold something. Both runtime branches replace it, and the
  // unsupported case returns before it is looked at.
  Result<std::string> output = Fail(Error(""));
  if (runtime == "wasmtime") {
    output = executeWithWasmtime(file, function, argsText_, timeout, verbose);
  } else if (runtime == "wasmer") {
    output = executeWithWasmer(file, function, argsText_, timeout, verbose);
  } else {
    return Fail(Error(fmt::format("unsupported runtime: {}", runtime), base::ErrorKind::kInvalid));
  }
  if (!output) return Fail(Wrap("failed to execute WASM module", std::move(output).error()));

  if (!connectTo.empty()) {
    log.Info("Connecting to TALMO node...");
    // The module has already run by now, so a node that cannot be reached costs a warning and not
    // the result: the output is still printed and the command succeeds. The same number of seconds
    // is given to the client anew, apart from what the runtime used.
    if (auto sent = sendResultToNode(options, connectTo, *output, timeout); !sent) {
      log.Warn("Failed to send result to node: " + Clean(sent.error().Text()));
    } else {
      log.Info("Result sent to TALMO node successfully");
    }
  }
  std::ostream& out = cmd.Out();
  out << "\u2705 WASM execution completed successfully!\n";
  // The module's output keeps its lines: only what acts on the terminal goes.
  out << "\U0001F4CB Result:\n" << base::term::StripTerminalControls(*output, /*keepColours=*/true) << "\n";
  return {};
}

Result<void> validateWasm(cli::Command& cmd) {
  const std::string file = cmd.GetString("file");
  if (auto ok = requireFile(file); !ok) return ok;
  WasmLogger().Info("Validating WASM module...");
  base::proc::Command c;
  c.argv = {"wasmtime", "--validate", file};
  c.combined_output = true;
  // Receives what the process printed even when the run fails, which a failed Result alone would
  // not carry. Error text lands in the same place because the two streams are combined.
  base::proc::Output partial;
  if (auto run = base::proc::Run(base::Context::Background(), c, &partial); !run) {
    return Fail(Error(fmt::format("WASM validation failed: {}", partial.out), base::ErrorKind::kInvalid));
  }
  std::ostream& out = cmd.Out();
  const bool exports = cmd.GetBool("check-exports");
  const bool imports = cmd.GetBool("check-imports");
  const bool memory = cmd.GetBool("check-memory");
  // The three flags default to true, so this short way out is taken only when each of them is
  // switched off; the module's interface is then not read.
  if (!exports && !imports && !memory) {
    out << "\u2705 WASM module is valid!\n";
    return {};
  }
  // The checks read the module before any verdict is printed: a module they cannot read is not
  // called valid first.
  auto info = getWasmModuleInfo(file);
  if (!info) return Fail(std::move(info).error());
  out << "\u2705 WASM module is valid!\n";
  // The counts cover functions alone, because getWasmModuleInfo leaves out exported memories,
  // tables and globals.
  if (exports) out << fmt::format("\U0001F4E4 Exports: {} functions found\n", info->Exports.size());
  if (imports) out << fmt::format("\U0001F4E5 Imports: {} functions found\n", info->Imports.size());
  if (memory) out << "\U0001F4BE Memory: " << info->Memory << "\n";
  return {};
}

void numbered(std::ostream& out, const std::vector<std::string>& names) {
  // Names come from inside the module, so they pass through Clean before they reach the terminal.
  // Numbering starts at 1, as in `  1. env.log`.
  for (size_t i = 0; i < names.size(); ++i) out << fmt::format("  {}. {}\n", i + 1, Clean(names[i]));
}

Result<void> getWasmInfo(cli::Command& cmd) {
  const std::string file = cmd.GetString("file");
  if (auto ok = requireFile(file); !ok) return ok;
  WasmLogger().Info("Getting WASM module information...");
  struct stat st {};
  // requireFile lets failures other than a missing file through, and the file may have gone since
  // that check, so here any failure of stat is an error.
  if (auto err = statFile(file, &st)) {
    return Fail(Wrap("failed to get file info", base::ErrnoError("stat " + file, *err)));
  }
  auto info = getWasmModuleInfo(file);
  if (!info) return Fail(std::move(info).error());
  // Takes whole seconds; the fraction of the modification time is dropped.
  const base::SysTime modified{std::chrono::seconds(st.st_mtim.tv_sec)};
  std::ostream& out = cmd.Out();
  out << "\U0001F50D WASM Module Information\n";
  // The rule is written as a repeated string because this character takes three bytes in UTF-8 and
  // would not fit in a single char.
  for (int i = 0; i < 59; ++i) out << "\u2550";
  out << "\n";
  out << "\U0001F4C1 File: " << file << "\n";
  out << fmt::format("\U0001F4CF Size: {} bytes\n", static_cast<int64_t>(st.st_size));
  out << "\U0001F4C5 Modified: " << base::FormatLocalRFC3339(modified) << "\n";
  // An empty list prints no heading, while the memory line below appears even for a module without
  // memory, where it reads "none".
  if (cmd.GetBool("show-exports") && !info->Exports.empty()) {
    out << fmt::format("\n\U0001F4E4 Exported Functions ({}):\n", info->Exports.size());
    numbered(out, info->Exports);
  }
  if (cmd.GetBool("show-imports") && !info->Imports.empty()) {
    out << fmt::format("\n\U0001F4E5 Imported Functions ({}):\n", info->Imports.size());
    numbered(out, info->Imports);
  }
  if (cmd.GetBool("show-memory")) out << "\n\U0001F4BE Memory: " << info->Memory << "\n";
  return {};
}

Result<std::string> callRemoteWasmMethod(const std::string& wsURL, const std::string& moduleID,
                                         const std::string& method, const json::Value& args, int timeout) {
  base::log::Logger& log = WasmLogger();
  log.Info(fmt::format("Calling remote WASM method: {}.{}", moduleID, method));
  log.Info("Arguments: " + argsText(args));
  // One deadline is fixed at the start and spans connecting, sending and reading, so a slow step
  // leaves less time for the next. With 30 seconds and a connection that takes 4, 26 remain for
  // the request and reply.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
  // Parsed just to report a malformed URL with its own message; the parsed form is dropped and
  // Dial is given the original text.
  if (auto u = base::url::Parse(wsURL); !u) return Fail(Wrap("invalid WebSocket URL", std::move(u).error()));

  // Connecting gets at most 10 seconds and never more than the whole call has: a timeout of 30
  // gives 10, a timeout of 5 gives 5.
  const auto dialDeadline = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  const base::Context dialCtx = base::Context::WithDeadline(base::Context::Background(), dialDeadline);
  base::ws::DialOptions dial;
  dial.handshake_timeout = std::chrono::seconds(10);
  auto conn = base::ws::Dial(dialCtx, wsURL, dial);
  if (!conn) return Fail(Wrap("failed to connect to WebSocket", std::move(conn).error()));
  // Closed on every way out, without a closing handshake.
  struct closer {
    // Holds a reference into `conn`, which is declared earlier and so is destroyed later; the
    // connection still exists when the destructor closes it.
    base::ws::Conn& c;
    ~closer() { (void)c.Close(); }
  } close{**conn};

  const wasmCallRequest request{args, method, moduleID};
  auto body = json::Encode(request);
  if (!body) return Fail(Wrap("failed to marshal request", std::move(body).error()));
  if (auto sent = (*conn)->Write(base::ws::MessageType::kText, *body, deadline); !sent) {
    return Fail(Wrap("failed to send request", std::move(sent).error()));
  }
  // The reply is bounded by the same deadline and in size.
  (*conn)->SetReadDeadline(deadline);
  (*conn)->SetReadLimit(kMaxReplyBytes);
  // Reads a single message and takes it as the reply.
  auto message = (*conn)->Read();
  if (!message) return Fail(Wrap("failed to read response", std::move(message).error()));
  auto reply = json::Parse(message->data);
  if (!reply) return Fail(Wrap("failed to unmarshal response", std::move(reply).error()));
  if (!reply->is_object()) {
    return Fail(Wrap("failed to unmarshal response", json::KindError(*reply, "map[string]interface {}")));
  }
  // Looked at before `result`, so a reply that carries both an error status and a result is
  // reported as a failure.
  if (auto status = reply->find("status"); status != reply->end() && status->is_string() && *status == "error") {
    auto text = reply->find("message");
    // A missing message, or one that is not a string, falls through to "unknown error" instead of
    // failing on its type.
    if (text != reply->end() && text->is_string()) {
      return Fail(Error("remote WASM error: " + text->get<std::string>()));
    }
    return Fail(Error("remote WASM error: unknown error"));
  }
  // A string comes back without JSON quotes, and other values come back as JSON text:
  // `{"result":"ok"}` gives ok, `{"result":3}` gives 3. A reply without `result`, such as
  // `{"sum":3}`, is returned whole.
  if (auto result = reply->find("result"); result != reply->end()) {
    if (result->is_string()) return result->get<std::string>();
    return json::MarshalSorted(*result);
  }
  return json::MarshalSorted(*reply);
}

Result<void> connectToWasm(cli::Command& cmd) {
  // Decoded before anything is logged or dialled, so malformed arguments never open a connection.
  auto args = decodeArgs(cmd.GetString("args"));
  if (!args) return Fail(std::move(args).error());
  WasmLogger().Info("Connecting to remote WASM service...");
  auto result = callRemoteWasmMethod(cmd.GetString("url"), cmd.GetString("module-id"), cmd.GetString("method"),
                                     *args, timeoutFlag(cmd));
  if (!result) return Fail(Wrap("failed to call remote WASM method", std::move(result).error()));
  std::ostream& out = cmd.Out();
  out << "\u2705 Remote WASM call completed successfully!\n";
  out << "\U0001F4CB Result:\n" << Clean(*result) << "\n";  // the server's text on its one line
  return {};
}

std::unique_ptr<cli::Command> leaf(std::string use, std::string short_help, std::string long_help,
                                   std::function<Result<void>(cli::Command&)> handler) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help), std::move(long_help));
  // Adapts a handler that takes just the command to the framework's signature. Positional
  // arguments are dropped, and the handler's result goes through Cleaned, so a leaf built without
  // this helper would miss that step.
  c->handler = [handler = std::move(handler)](cli::Command& cmd, const std::vector<std::string>&) {
    return Cleaned(handler(cmd));
  };
  return c;
}

constexpr const char* kFileHelp = "Path to WASM file";

}  // namespace

Result<WasmModuleInfo> getWasmModuleInfo(const std::filesystem::path& path) {
  // The size limit is passed to the read itself, so it applies before the bytes reach the parser.
  auto bytes = base::fs::ReadFile(path, kMaxModuleBytes);
  if (!bytes) return Fail(Wrap("failed to read WASM module", std::move(bytes).error()));
  auto m = vuz_artifact::ReadModuleInterface(*bytes);
  if (!m) return Fail(Wrap("failed to read WASM module", std::move(m).error()));
  WasmModuleInfo info;
  for (const auto& e : m->Exports) {
    if (e.Kind == vuz_artifact::ExternalKind::kFunction) info.Exports.push_back(e.Name);
  }
  for (const auto& i : m->Imports) {
    // An import is named by its module and field together: `log` from `env` becomes `env.log`.
    // Exports have no module part and keep their plain name.
    if (i.Kind == vuz_artifact::ExternalKind::kFunction) info.Imports.push_back(i.Module + "." + i.Name);
  }
  info.Memory = memoryText(m->Memories);
  return info;
}

std::unique_ptr<cli::Command> NewWasmCommand(WasmCommandOptions options) {
  auto wasm = std::make_unique<cli::Command>(
      "wasm", "Execute and manage WASM modules",
      "Execute WASM modules and manage WASM-based capabilities.\n"
      "This command provides functionality to run WASM modules locally or connect to remote WASM services.");

  // The handler holds its own copy of `options`, because it runs after this function has returned
  // and the parameter is gone.
  auto run = leaf("run", "Execute a WASM module",
                  "Execute a WASM module using Wasmtime runtime.\n"
                  "This command can execute WASM modules locally and connect them to TALMO network services.\n\n"
                  "Example:\n"
                  "  talmo wasm run --file module.wasm --function main --args '{\"input\":\"hello\"}'",
                  [options](cli::Command& cmd) { return runWasm(options, cmd); });
  Required(run->Flags().String(nullptr, "file", "", kFileHelp));
  run->Flags().String(nullptr, "runtime", "wasmtime", "WASM runtime to use (wasmtime, wasmer)");
  run->Flags().String(nullptr, "args", "", "JSON arguments to pass to WASM module");
  run->Flags().String(nullptr, "connect-to", "", "URL of TALMO node to connect to");
  run->Flags().String(nullptr, "function", "main", "Function to call in WASM module");
  run->Flags().Int(nullptr, "timeout", 30, "Timeout in seconds");
  run->Flags().Bool(nullptr, "verbose", false, "Enable verbose output");
  // Flags are declared before this move: afterwards `run` is empty and must not be used. The
  // leaves below follow the same order.
  wasm->AddCommand(std::move(run));

  auto validate = leaf("validate", "Validate a WASM module",
                       "Validate a WASM module for compatibility with TALMO network.\n"
                       "This command checks if a WASM module meets the requirements for deployment on TALMO.\n\n"
                       "Example:\n"
                       "  talmo wasm validate --file module.wasm",
                       validateWasm);
  Required(validate->Flags().String(nullptr, "file", "", kFileHelp));
  validate->Flags().Bool(nullptr, "check-exports", true, "Check required exports");
  validate->Flags().Bool(nullptr, "check-imports", true, "Check imports compatibility");
  validate->Flags().Bool(nullptr, "check-memory", true, "Check memory usage");
  wasm->AddCommand(std::move(validate));

  auto info = leaf("info", "Get information about a WASM module",
                   "Get detailed information about a WASM module including exports, imports, and metadata.\n\n"
                   "Example:\n"
                   "  talmo wasm info --file module.wasm",
                   getWasmInfo);
  Required(info->Flags().String(nullptr, "file", "", kFileHelp));
  info->Flags().Bool(nullptr, "show-exports", true, "Show exported functions");
  info->Flags().Bool(nullptr, "show-imports", true, "Show imported functions");
  info->Flags().Bool(nullptr, "show-memory", true, "Show memory information");
  wasm->AddCommand(std::move(info));

  auto connect = leaf("connect", "Connect to a remote WASM service",
                      "Connect to a remote WASM service and execute commands.\n"
                      "This command allows interaction with WASM modules running on remote TALMO nodes.\n\n"
                      "Example:\n"
                      "  talmo wasm connect --url ws://localhost:8080/wasm --module-id calc --method add "
                      "--args '{\"a\":1,\"b\":2}'",
                      connectToWasm);
  Required(connect->Flags().String(nullptr, "url", "", "WebSocket URL of WASM service"));
  Required(connect->Flags().String(nullptr, "module-id", "", "ID of the WASM module"));
  Required(connect->Flags().String(nullptr, "method", "", "Method to call"));
  connect->Flags().String(nullptr, "args", "", "JSON arguments");
  // Read through timeoutFlag, like the flag of the same name on `run`, and it limits the whole
  // remote call, including the connection.
  connect->Flags().Int(nullptr, "timeout", 30, "Timeout in seconds");
  wasm->AddCommand(std::move(connect));
  return wasm;
}

}  // namespace talmo::cmd
