/*
 * Runs the pod's interactive command line: it sets up the TEE context, the environment and the
 * embedded database, then reads, splits and dispatches one line at a time until input ends.
 * Execute offers each command to the tools first and then to the built-in handlers, which write
 * through the Host. The working directory and environment are shared with the tools by pointer, so
 * a change made by cd or dock reaches them as well. Docking registers the pod over HTTP and moves
 * the mode from solo to bridged; the prompt, trust level and network report all follow that mode.
 */
#include "internal/shell/shell.h"

#include <cerrno>
#include <cstdio>

#include "internal/files.h"
#include "internal/jsonlite/json.h"
#include "internal/tee/sha256.h"

namespace talmo::rerori::shell {

namespace {

using namespace ansi;

constexpr std::string_view kDockUsage = "usage: dock <talmoserver-url> [--node-id <id>]";
// Upper limit on matches asked of the store by db query, events and resolutions alike.
constexpr size_t kQueryResults = 10;

struct HelpEntry {
  std::string_view group, usage, description;
};

// Read by Help alone: a row here adds no command, which needs a tool or a branch in Execute. Rows
// of one group must stay together, because Help prints a heading whenever the group changes.
constexpr HelpEntry kHelp[] = {
    {"Filesystem", "ls [-la] [path]", "List directory contents"},
    {"Filesystem", "cat <file>", "Read file"},
    {"Filesystem", "mkdir <dir>", "Create directory"},
    {"Filesystem", "rm <file>", "Remove file"},
    {"Filesystem", "write <f> <text>", "Write text to file"},
    {"Filesystem", "pwd", "Print working directory"},
    {"Filesystem", "cd <dir>", "Change directory"},
    {"System", "env", "Show environment variables"},
    {"System", "ps", "List processes"},
    {"System", "df", "Disk usage"},
    {"System", "uname", "System info"},
    {"System", "whoami", "VUZ identity"},
    {"System", "date", "Current date/time"},
    {"System", "echo <text>", "Echo text"},
    {"System", "clear", "Clear terminal"},
    {"System", "history", "Command history"},
    {"System", "version", "Show version"},
    {"VUZ / TALMO", "tee status", "TEE context info"},
    {"VUZ / TALMO", "tee attest", "Generate attestation report"},
    {"VUZ / TALMO", "db status", "Show embedded database status"},
    {"VUZ / TALMO", "db collections", "List database collections"},
    {"VUZ / TALMO", "db get <c> [id]", "Read database documents"},
    {"VUZ / TALMO", "db query <c> <text>", "Vector-search a collection"},
    {"VUZ / TALMO", "events [query]", "Read or search all events"},
    {"VUZ / TALMO", "resolutions [error-id]", "Read error resolutions"},
    {"VUZ / TALMO", "dock <url>", "Dock to RERUZODAROV"},
    {"VUZ / TALMO", "undock", "Disconnect from RERUZODAROV"},
    {"VUZ / TALMO", "net status", "Network connectivity"},
    {"VUZ / TALMO", "vxt balance", "VXT token balance"},
    {"VUZ / TALMO", "vxt address", "VUZ wallet address"},
    {"VUZ / TALMO", "storage info", "Storage usage"},
    {"VUZ / TALMO", "export", "Not available here (talmo vuz pod bundle)"},
};

// Widths are counted in bytes, and text already longer than the width is kept whole.
std::string Pad(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Puts the words from index `from` on back together with single spaces; the result is empty when
// there are none. Spacing that SplitWords dropped does not come back.
std::string Join(const std::vector<std::string>& words, size_t from) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out.push_back(' ');
    out += words[i];
  }
  return out;
}

// Output is cut at 511 characters, so callers format just the number here and append text of
// unknown length themselves.
std::string Format(const char* fmt, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// The database file: its content, nullopt when it does not exist, or a read failure.
Result<std::optional<std::string>> ReadDatabase(const std::string& path) {
  // Stays 0 unless ReadFile fails, and then tells a database that does not exist yet from one that
  // cannot be read. The first is a normal empty start; the second must stop the boot, so that
  // existing data is not taken for an empty store.
  int err = 0;
  auto data = ReadFile(path, &err);
  if (data) return std::optional<std::string>(std::move(*data));
  if (err == ENOENT) return std::optional<std::string>();
#ifdef ENOTCAPABLE
  // Outside every mapped directory: nothing is there for this pod.
  if (err == ENOTCAPABLE) return std::optional<std::string>();
#endif
  return Fail(data.error());
}

}  // namespace

// Splits on spaces and tabs outside quotes. Either quote character groups text and is itself
// removed, and quoted and bare parts that touch form one word: "a b"c gives the single word a bc.
// There are no backslash escapes, and an unclosed quote runs to the end of the line.
std::vector<std::string> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string current;
  bool have = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        current.push_back(c);
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      // Set by the quote itself, so that '' counts as an empty word instead of vanishing.
      have = true;
    } else if (c == ' ' || c == '\t') {
      if (have) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
      current.clear();
      have = false;
    } else {
      current.push_back(c);
      have = true;
    }
  }
  if (have) words.push_back(std::move(current));
  return words;
}

// cwd_ is taken from paths_, since the parameter has been moved from by then; this needs paths_ to
// be declared before cwd_. The session is handed the addresses of this object's members, so the
// Shell must stay where it is while tools_ is in use.
Shell::Shell(Host& host, Paths paths)
    : host_(host), paths_(std::move(paths)), cwd_(paths_.home), tools_(tools::Session{&host_, &cwd_, &env_}) {}

// Reports a failure in red on the error stream; the command loop carries on afterwards.
void Shell::Error(std::string_view text) { host_.Err(Paint(kRed, text) + "\n"); }

// Joins a relative path to the working directory before cleaning it; an absolute one skips the
// join. Nothing here checks that the path exists, which is left to the caller.
std::string Shell::Resolve(std::string_view path) const {
  if (!path.empty() && path[0] == '/') return tools::CleanPath(path);
  return tools::CleanPath(cwd_ + "/" + std::string(path));
}

std::string Shell::TrustLevel() const {
  if (mode_ == "bridged") return "L2";
  if (mode_ == "tethered") return "L1";
  return "L0 (solo)";
}

// Hashes the key's raw bytes, not its hex text, and keeps 20 hex digits, which are the first 10
// bytes of the digest. ctx_.public_key must hold valid hex, because the result of Unhex is used
// directly.
std::string Shell::Address() const {
  return Hex(tee::AsBytes(tee::Sha256Sum(*Unhex(ctx_.public_key))).substr(0, 20));
}

std::string Shell::Prompt() const {
  std::string where = cwd_;
  if (where == paths_.home) {
    where = "~";
  } else if (where.starts_with(paths_.home + "/")) {
    where = "~" + where.substr(paths_.home.size());
  }
  return "rerori@" + mode_ + ":" + where + "$ ";
}

// Returns 1 when start-up or reading input fails and 0 at the end of input; a failing command does
// not end the loop. The context comes first because the environment and the banner use its node id
// and TEE type.
int Shell::Run() {
  auto ctx = tee::NewContext(host_, paths_);
  if (!ctx) {
    host_.Err("rerori: failed to initialize TEE context: " + ctx.error() + "\n");
    return 1;
  }
  ctx_ = std::move(*ctx);
  env_ = {{"HOME", paths_.home},   {"PATH", "/usr/bin:/bin"},   {"TERM", "xterm-256color"},
          {"USER", "rerori"},      {"VUZ_ID", ctx_.node_id},    {"VUZ_MODE", "solo"},
          {"TEE_TYPE", ctx_.tee_type}, {"TALMO_VERSION", "1.0.0-pod"}};

  // The override comes from the host's environment, not from env_, and a value of nothing but
  // white space counts as unset.
  const std::string from_env(TrimSpace(host_.Getenv("TALMO_VUZ_DB").value_or("")));
  db_path_ = from_env.empty() ? paths_.home + "/.talmo/chromadb.json" : from_env;
  auto data = ReadDatabase(db_path_);
  // Begins as an empty store, which stays in use when the database file does not exist.
  Result<chromadb::Store> store = chromadb::Store();
  if (!data) {
    store = Fail(data.error());
  } else if (data->has_value()) {
    store = chromadb::Store::Load(**data);
  }
  if (!store) {
    host_.Err("rerori: boot failed: open embedded Chroma database: " + store.error() + "\n");
    return 1;
  }
  db_ = std::move(*store);

  Banner();
  for (;;) {
    host_.Out(Prompt());
    std::string err;
    auto line = host_.ReadLine(&err);
    if (!line) {
      // ReadLine gives nullopt both at the end of input and on failure; only a failure fills err.
      if (!err.empty()) {
        host_.Err("rerori: read error: " + err + "\n");
        return 1;
      }
      return 0;
    }
    Execute(*line);
  }
}

void Shell::Banner() {
  const std::string bar = "══════════════════════════════════════════════════";
  const std::string side = Paint(kCyan, "║");
  std::string b;
  b += Paint(kCyan, "╔" + bar + "╗") + "\n";
  // The spaces are counted by hand: 2 + 13 + 2 + 10 + 23 makes 50 columns between the sides, as
  // colour codes take no width. A version text of another length needs a different count.
  b += side + "  " + Paint(std::string(kBold) + std::string(kBrightWhite), "TALMO RER Ori") + "  " +
       Paint(kGrey, "v1.0.0-pod") + std::string(23, ' ') + side + "\n";
  b += side + "  Portable Decentralized Virtual Environment" + std::string(6, ' ') + side + "\n";
  b += Paint(kCyan, "╚" + bar + "╝") + "\n\n";
  b += "  " + Paint(kYellow, "VUZ ID:") + "     " + ctx_.node_id + "\n";
  b += "  " + Paint(kYellow, "TEE Type:") + "   " + ctx_.tee_type + " " + Paint(kGrey, "(simulated enclave)") + "\n";
  b += "  " + Paint(kYellow, "Mode:") + "       " + Paint(kGreen, "Solo") + " " + Paint(kGrey, "(offline-capable)") + "\n";
  b += "  " + Paint(kYellow, "Storage:") + "    Embedded Chroma DB (" + std::to_string(db_.Collections().size()) +
       " collections)\n";
  b += "  " + Paint(kYellow, "WASM Hash:") + "  " + ctx_.wasm_hash + "\n\n";
  b += "  " + Paint(kGrey, "Type ") + "help" + Paint(kGrey, " for available commands.") + "\n\n";
  host_.Out(b);
}

// Runs one input line. The first word selects the command, and the rest are passed on, so in every
// handler args[0] is the first word after the command name.
void Shell::Execute(std::string_view raw) {
  const std::string_view line = TrimSpace(raw);
  if (line.empty()) return;
  // Recorded before dispatch, so history lists its own call, and unknown commands are kept too.
  history_.emplace_back(line);
  std::vector<std::string> words = SplitWords(line);
  if (words.empty()) return;
  const std::string name = words[0];
  words.erase(words.begin());

  // Tools are asked first, so a tool named like a built-in command below would take its place.
  if (tools_.Has(name)) {
    if (auto r = tools_.Run(name, words); !r) Error(r.error());
  } else if (name == "help") {
    Help();
  } else if (name == "cd") {
    Cd(words);
  } else if (name == "write") {
    Write(words);
  } else if (name == "clear") {
    // ANSI sequences: erase the whole screen, then move the cursor to the top left.
    host_.Out("\033[2J\033[H");
  } else if (name == "history") {
    for (size_t i = 0; i < history_.size(); ++i) host_.Out(Format("  %4zu  ", i + 1) + history_[i] + "\n");
  } else if (name == "version") {
    host_.Out("RER Ori v1.0.0-pod\nRuntime:  " + ctx_.tee_type + " (WASI)\nTALMO:    1.0.0\n");
  } else if (name == "tee") {
    Tee(words);
  } else if (name == "db") {
    Db(words);
  } else if (name == "events") {
    Events(words);
  } else if (name == "resolutions") {
    Resolutions(words);
  } else if (name == "dock") {
    Dock(words);
  } else if (name == "undock") {
    Undock();
  } else if (name == "net") {
    Net(words);
  } else if (name == "vxt") {
    Vxt(words);
  } else if (name == "storage") {
    Storage();
  } else if (name == "export") {
    Export();
  } else {
    host_.Err("rerori: " + name + ": command not found\n");
  }
}

void Shell::Help() {
  std::string out = Paint(kBold, "RER Ori — Available Commands") + "\n\n";
  std::string_view group;
  for (const auto& e : kHelp) {
    // The first row differs from the empty starting group and so prints a heading; the blank line
    // is left out there.
    if (e.group != group) {
      if (!group.empty()) out += "\n";
      group = e.group;
      out += "  " + Paint(kYellow, group) + "\n";
    }
    // Padding is done before painting, since the colour codes would otherwise count towards the 22
    // columns.
    out += "    " + Paint(kBrightCyan, Pad(e.usage, 22)) + " " + Paint(kGrey, e.description) + "\n";
  }
  host_.Out(out + "\n");
}

void Shell::Cd(const std::vector<std::string>& args) {
  if (args.empty()) {
    cwd_ = paths_.home;
    return;
  }
  const std::string target = Resolve(args[0]);
  // Checked before cwd_ is assigned, so a failed cd leaves the working directory as it was.
  if (!IsDir(target)) {
    Error("cd: " + args[0] + ": No such directory");
    return;
  }
  cwd_ = target;
}

void Shell::Write(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    Error("write: usage: write <file> <content>");
    return;
  }
  // The content is the remaining words joined by single spaces with no line break added, so
  // spacing survives only inside quotes: x   y is stored as "x y". An existing file is replaced.
  if (auto r = WriteFile(Resolve(args[0]), Join(args, 1)); !r) {
    Error(" write: " + r.error());
    return;
  }
  host_.Out(Paint(kGreen, "✓ wrote " + args[0]) + "\n");
}

void Shell::Tee(const std::vector<std::string>& args) {
  // A bare tee means tee status; db and net fall back to status in the same way.
  const std::string sub = args.empty() ? "status" : args[0];
  if (sub == "status") {
    host_.Out(Paint(std::string(kBold) + std::string(kCyan), "TEE Context") + "\n" +  //
              "  Type:        " + ctx_.tee_type + " " + Paint(kGrey, "(simulated enclave)") + "\n" +
              "  Trust Level: " + TrustLevel() + "\n" +  //
              "  Keypair:     P-256 ECDSA " + Paint(kGreen, "✓ generated") + "\n" +
              "  Attestation: " + Paint(kGreen, "✓ self-signed") + "\n");
  } else if (sub == "attest") {
    host_.Out(Paint(kGrey, "Generating attestation report...") + "\n");
    // The report is made anew on each call from the current time, and a failure leaves the shell
    // running.
    auto a = tee::Attest(ctx_, host_.Now());
    if (!a) {
      Error("✗ attestation failed: " + a.error());
      return;
    }
    host_.Out(Paint(kGreen, "✓ Attestation generated") + "\n" +  //
              "  Node ID:     " + ctx_.node_id + "\n" +         //
              "  TEE Type:    " + ctx_.tee_type + "\n" +        //
              "  WASM Hash:   " + ctx_.wasm_hash + "\n" +       //
              "  Signature:   " + a->signature.substr(0, 32) + "...\n");
  } else if (sub == "verify") {
    host_.Out(Paint(kYellow, "⚠ Verification requires docking to RERUZODAROV (L1+)") + "\n" +
              "  Use: dock <talmoserver-url>\n");
  } else {
    Error("tee: unknown subcommand '" + sub + "'. Try: status, attest, verify");
  }
}

// Prints every record of a collection as its id, a tab and its document, or an error when the
// collection cannot be found.
void Shell::PrintRecords(std::string_view collection) {
  auto c = db_.Find(collection);
  if (!c) {
    Error(c.error());
    return;
  }
  for (const auto& [id, r] : (*c)->records) host_.Out(id + "\t" + r.document + "\n");
}

// Prints the matches for a text with their distances. A non-empty error_id adds a filter on the
// record's metadata; otherwise keep stays an empty function.
void Shell::PrintQuery(std::string_view collection, std::string_view text, std::string_view error_id) {
  std::function<bool(const chromadb::Record&)> keep;
  if (!error_id.empty()) {
    keep = [error_id](const chromadb::Record& r) {
      const jsonlite::Value* v = r.metadata.Find("error_event_id");
      // Records whose error_event_id is absent or not a string are left out, not treated as an
      // error.
      return v != nullptr && v->kind == jsonlite::Value::Kind::kString && v->text == error_id;
    };
  }
  auto matches = db_.Query(collection, text, kQueryResults, keep);
  if (!matches) {
    Error(matches.error());
    return;
  }
  for (const auto& m : *matches) {
    host_.Out(Format("%.5f\t", m.distance) + m.record->id + "\t" + m.record->document + "\n");
  }
}

void Shell::Db(const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "status" : args[0];
  if (sub == "status") {
    host_.Out("Database:    " + db_path_ + "\n" +  //
              "Collections: " + std::to_string(db_.Collections().size()) + "\n" +
              "Documents:   " + std::to_string(db_.DocumentCount()) + "\n");
  } else if (sub == "collections") {
    for (const auto& [name, c] : db_.Collections()) {
      host_.Out(Pad(name, 16) + " documents=" + std::to_string(c.records.size()) +
                " dimension=" + std::to_string(c.dimension) + "\n");
    }
  } else if (sub == "get") {
    // args[0] is the subcommand, so the collection is args[1] and the optional id args[2].
    if (args.size() < 2) {
      Error("db get: usage: db get <collection> [id]");
      return;
    }
    if (args.size() < 3) {
      PrintRecords(args[1]);
      return;
    }
    auto c = db_.Find(args[1]);
    if (!c) {
      Error(c.error());
      return;
    }
    auto it = (*c)->records.find(args[2]);
    if (it == (*c)->records.end()) {
      Error("chromadb: document " + Quote(args[2]) + " not found");
      return;
    }
    host_.Out(it->first + "\t" + it->second.document + "\n");
  } else if (sub == "query") {
    if (args.size() < 3) {
      Error("db query: usage: db query <collection> <text>");
      return;
    }
    // Everything after the collection is the query, so a text of several words needs no quotes.
    PrintQuery(args[1], Join(args, 2));
  } else {
    Error("db: unknown subcommand " + Quote(sub));
  }
}

void Shell::Events(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintRecords("events");
  } else {
    // Here there is no subcommand, so the query starts at the first word.
    PrintQuery("events", Join(args, 0));
  }
}

void Shell::Resolutions(const std::vector<std::string>& args) {
  if (args.empty()) {
    PrintRecords("resolutions");
  } else {
    // The id serves twice: as the search text that the distances are measured from, and as the
    // exact filter on error_event_id. Words after it are ignored.
    PrintQuery("resolutions", args[0], args[0]);
  }
}

// Registers the pod by posting a fresh attestation. The mode, URL and session change only after
// every check has passed, so a failed attempt leaves an earlier docking in place.
Result<void> Shell::DockTo(const std::string& url) {
  auto a = tee::Attest(ctx_, host_.Now());
  if (!a) return Fail(a.error());
  jsonlite::Writer w;
  w.BeginObject();
  // The attestation is already JSON; String would quote it and send text instead of an object.
  w.Key("attestation").Raw(tee::AttestationJSON(*a));
  w.Key("node_id").String(ctx_.node_id);
  w.Key("tee_type").String(ctx_.tee_type);
  w.EndObject();
  // Trailing slashes go, because the path added below starts with its own.
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto reply = host_.Post(base + "/api/vuz/pod/register", "application/json", w.str());
  if (!reply) return Fail(reply.error());
  if (reply->status != 200 && reply->status != 201) {
    return Fail("registration failed (HTTP " + std::to_string(reply->status) + "): " +
                std::string(TrimSpace(reply->body)));
  }
  auto doc = jsonlite::Parse(reply->body);
  if (!doc) return Fail("decode registration response: " + doc.error());
  const jsonlite::Value* sid = doc->Find("session_id");
  // A reply with a good status but no usable session id still counts as a failure.
  if (sid == nullptr || sid->kind != jsonlite::Value::Kind::kString || sid->text.empty()) {
    return Fail("registration response missing session_id");
  }
  mode_ = "bridged";
  dock_url_ = base;
  // Copied out of the parsed reply, which is gone once this function returns; the env_ entry makes
  // the session visible to the tools.
  chain_session_ = sid->text;
  env_["CHAIN_SESSION_ID"] = chain_session_;
  return {};
}

void Shell::Dock(const std::vector<std::string>& args) {
  if (args.empty()) {
    Error("✗ dock failed: " + std::string(kDockUsage));
    return;
  }
  if (auto r = DockTo(args[0]); !r) {
    Error("✗ dock failed: " + r.error());
    return;
  }
  host_.Out(Paint(kGreen, "✓ docked to " + args[0] + " (session: " + chain_session_ + ")") + "\n");
}

// Undoes what DockTo set, including the environment entry. It works on local state alone and sends
// nothing to the server.
void Shell::Undock() {
  if (mode_ == "solo") {
    host_.Out(Paint(kYellow, "Not currently docked.") + "\n");
    return;
  }
  mode_ = "solo";
  dock_url_.clear();
  chain_session_.clear();
  env_.erase("CHAIN_SESSION_ID");
  host_.Out(Paint(kYellow, "Disconnected. Running in solo mode.") + "\n");
}

// Builds its report from mode_ and the fields DockTo fills; in solo mode the URL and session are
// empty.
void Shell::Net(const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "status" : args[0];
  if (sub != "status") {
    Error("net: unknown subcommand '" + sub + "'. Try: status");
    return;
  }
  const bool bridged = mode_ == "bridged";
  host_.Out(Paint(kBold, "Network Status") + "\n" +  //
            "  Mode:        " + mode_ + "\n" +       //
            "  Dock URL:    " + dock_url_ + "\n" +   //
            "  Chain Sess:  " + chain_session_ + "\n" +
            "  WebSocket:   " + (bridged ? Paint(kGreen, "connected") : Paint(kGrey, "disconnected")) + "\n" +
            "  Latency:     " + (bridged ? std::string("< 5ms") : Paint(kGrey, "N/A")) + "\n");
}

// The address is derived from the pod's own key, so it can be shown without docking.
void Shell::Vxt(const std::vector<std::string>& args) {
  const std::string sub = args.empty() ? "balance" : args[0];
  if (sub == "address") {
    host_.Out("0x" + Address() + "\n");
  } else if (sub == "balance") {
    std::string out = Paint(kBold, "VXT Balance") + "\n" + "  Address:  0x" + Address() + "\n";
    if (mode_ == "solo") out += Paint(kYellow, "⚠ Dock to RERUZODAROV to query on-chain balance") + "\n";
    out += "  Balance:  0.0000 VXT\n  Staked:   0.0000 VXT\n  Pending:  0.0000 VXT\n";
    host_.Out(out);
  } else {
    Error("vxt: unknown subcommand '" + sub + "'. Try: balance, address");
  }
}

void Shell::Storage() {
  // Pad lines up the descriptions: "/home/rerori/" has 13 characters and gets 9 spaces to reach
  // 22.
  host_.Out(Paint(kBold, "Storage Info") + "\n" +  //
            "  Backend:  WASI Filesystem\n" +      //
            "  Chroma:   " + db_path_ + "\n" +     //
            "  Node ID:  " + ctx_.node_id + "\n" +
            Paint(kGrey, "  " + Pad(paths_.home + "/", 22) + "workspace files") + "\n" +
            Paint(kGrey, "  " + Pad(paths_.home + "/.talmo/", 22) + "identity, config, attestation") + "\n" +
            Paint(kGrey, "  " + Pad("/tmp/", 22) + "ephemeral scratch space") + "\n" +
            Paint(kGrey, "  " + Pad("/var/run/talmo/", 22) + "agent socket (simulated)") + "\n");
}

// The pod cannot bundle itself: the single-file export is built by the host program. Saying so
// as a failure keeps a user from trusting a bundle that was never written.
void Shell::Export() { Error("export: not available in this build (on the host: talmo vuz pod bundle)"); }

}  // namespace talmo::rerori::shell
