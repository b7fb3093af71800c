/*
 * The thread that calls run reads the requests and answers the quick ones itself; prompts and
 * compactions go through startTask to threads that wait for their turn by ticket. A task whose
 * turn has come copies the stored settings into the agent and puts its context in a slot where
 * abort finds it. Both sides send their lines through write. Tickets, settings, the task list and
 * the output each have their own lock. Tasks use the server and the agent, so run and the
 * destructor wait for them.
 */
#include "pellix/rpc/server.h"

#include "base/proc.h"

#include <unistd.h>

#include <cerrno>

#include "base/crypto.h"
#include "base/json_decode.h"
#include "base/text.h"
#include "base/time.h"
#include "pellix/headless/event_json.h"
#include "pellix/provider/catalog.h"
#include "pellix/rpc/line_reader.h"
#include "pellix/rpc/records.h"

namespace pellix::rpc {

namespace {

constexpr int kProtocolVersion = 1;
constexpr int kCompactKeepTail = 4;

// A message time as the agent event JSON writes times; an unset time is the zero time.
std::string TimeText(const base::ZonedTime& t) {
  if (t.time == base::SysTime{} && t.offset_seconds == 0) return std::string(json::kZeroTime);
  return base::FormatRFC3339Nano(t.time, t.offset_seconds);
}

json::Value ObjectOf(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value o = json::Value::object();
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

// The empty string counts as a level too. Callers normalize first, as the comparison is exact.
bool IsReasoningLevel(std::string_view level) {
  for (std::string_view ok : {"", "minimum", "low", "medium", "high", "xhigh", "max"}) {
    if (level == ok) return true;
  }
  return false;
}

json::Value ModelObject(const provider::Model& m) {
  return ObjectOf({{"id", m.id},
                   {"provider", m.provider},
                   {"context_window", m.context_window},
                   {"max_output", m.max_output},
                   {"reasoning", m.reasoning}});
}

}  // namespace

bool tokenMatches(std::string_view got, std::string_view want) { return base::crypto::ConstantTimeEqual(got, want); }

json::Value messagesToJSON(const std::vector<provider::Message>& msgs) {
  json::Value arr = json::Value::array();
  for (const provider::Message& m : msgs) {
    arr.push_back(ObjectOf({{"role", m.role}, {"content", headless::ContentToJSON(m.content)}, {"time", TimeText(m.time)}}));
  }
  return arr;
}

// Reads the starting reasoning level from `agent`, which must therefore not be null. The first
// turn writes the same level back unless set_reasoning came in between.
rpcServer::rpcServer(base::Context ctx, cli::Args args, core::Agent* agent, std::string provider, std::string model,
                     int out_fd, std::string version)
    : ctx_(std::move(ctx)),
      args_(std::move(args)),
      agent_(agent),
      provider_(std::move(provider)),
      out_(out_fd),
      version_(std::move(version)),
      model_(std::move(model)),
      reasoning_(agent->reasoning) {}

rpcServer::~rpcServer() { waitForTasks(); }

// The line is built before the lock is taken, so the lock covers only the output. Holding it for
// the whole line keeps events from a task and responses from the reader from mixing within a line.
void rpcServer::write(const json::Value& obj) {
  std::string line = json::MarshalSorted(obj);
  line.push_back('\n');
  std::lock_guard lk(writeMu_);
  // A reader that went away loses the line; it must not end the process with SIGPIPE.
  (void)talmo::base::proc::WriteAllNoSigpipe(out_, line);
}

void rpcServer::writeResponse(const std::string& id, const std::string& command,
                              const std::optional<json::Value>& data) {
  json::Value o = ObjectOf({{"type", "response"}, {"command", command}, {"success", true}});
  // An empty id is left out of the response, so a request without an id gets an answer without
  // one.
  if (!id.empty()) o["id"] = id;
  if (data) o["data"] = *data;
  write(o);
}

void rpcServer::writeError(const std::string& id, const std::string& command, const std::string& message) {
  json::Value o = ObjectOf({{"type", "response"}, {"command", command}, {"success", false}, {"error", message}});
  if (!id.empty()) o["id"] = id;
  write(o);
}

void rpcServer::setCancel(std::optional<base::Context> c) {
  std::lock_guard lk(writeMu_);
  activeCancel_ = std::move(c);
}

// Empties the slot as it reads it, so a second abort in the same turn finds nothing to cancel.
std::optional<base::Context> rpcServer::takeCancel() {
  std::lock_guard lk(writeMu_);
  return std::exchange(activeCancel_, std::nullopt);
}

json::Value rpcServer::helloData() {
  std::lock_guard lk(settingsMu_);
  return ObjectOf({{"protocol_version", kProtocolVersion}, {"version", version_}, {"provider", provider_}, {"model", model_}});
}

json::Value rpcServer::snapshotState() {
  bool busy;
  {
    // This lock is released before settingsMu_ is taken; the two are not held together here or in
    // beginTurn, so they need no fixed order.
    std::lock_guard lk(writeMu_);
    busy = activeCancel_.has_value();
  }
  const provider::Usage u = agent_->Cost();
  std::lock_guard lk(settingsMu_);
  return ObjectOf({{"provider", provider_},
                   {"model", model_},
                   {"reasoning", reasoning_},
                   {"cwd", args_.CWD},
                   {"message_count", static_cast<int64_t>(agent_->Messages().size())},
                   {"busy", busy},
                   {"usage", ObjectOf({{"input", u.input_tokens},
                                       {"output", u.output_tokens},
                                       {"cache_read", u.cache_read_tokens},
                                       {"cache_write", u.cache_write_tokens},
                                       {"cost_usd", u.cost_usd}})}});
}

base::Result<void> rpcServer::run(int in_fd, std::string_view token) {
  // With an empty token the connection counts as authenticated from the start; otherwise only a
  // matching hello sets this.
  authed_ = token.empty();
  LineReader reader(in_fd, "stdin");
  base::Result<void> result;
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      result = base::Fail(std::move(next).error());
      break;
    }
    // An empty optional is the end of input, which ends the loop with a successful result; a read
    // error above ends it with a failure.
    if (!*next) break;
    const std::string line(base::text::TrimSpace(**next));
    if (line.empty()) continue;
    auto env = decodeEnvelope(line);
    if (!env) {
      // A line that does not decode has no usable id or type, so both go out empty. The loop
      // carries on with the next line.
      writeError("", "", "malformed json: " + env.error().Text());
      continue;
    }
    if (authed_) {
      dispatch(env->type, env->id, line);
      continue;
    }
    if (env->type != "hello") {
      writeError(env->id, env->type, "auth required: send hello with token first");
      continue;
    }
    auto hello = decodeHello(line);
    // A hello that fails to decode counts as an empty token. It cannot match, because this point
    // is reached only when `token` is not empty.
    const std::string got = hello ? hello->token : std::string();
    if (!tokenMatches(got, token)) {
      writeError(env->id, "hello", "invalid token");
      result = base::Fail("rpc: bad auth token");
      break;
    }
    authed_ = true;
    writeResponse(env->id, "hello", helloData());
  }
  // Started prompts and compactions run to their end, also after the input is gone.
  waitForTasks();
  return result;
}

// Runs on the reader thread, so whatever is answered here directly can overtake a running turn.
// Each branch gets `line` again to decode the members of its own type.
void rpcServer::dispatch(const std::string& type, const std::string& id, const std::string& line) {
  if (type == "ping") {
    writeResponse(id, type, ObjectOf({{"pong", true}}));
  } else if (type == "abort") {
    // Cancels only the turn that is running; queued tasks create their contexts later and still
    // run. With nothing to cancel, abort succeeds all the same.
    if (auto c = takeCancel()) c->Cancel();
    writeResponse(id, type, std::nullopt);
  } else if (type == "clear") {
    agent_->SetMessages({});
    writeResponse(id, type, std::nullopt);
  } else if (type == "hello") {
    writeResponse(id, type, helloData());
  } else if (type == "prompt") {
    auto req = decodePrompt(line);
    if (!req) {
      writeError(id, type, req.error().Text());
      return;
    }
    // The request moves into the task, as the reader goes on to other lines. The "started"
    // response is written by runPrompt, so a queued prompt stays unanswered until its turn comes.
    startTask([this, id, r = std::move(*req)](uint64_t ticket) { runPrompt(ticket, id, r.message, r.images); });
  } else if (type == "compact") {
    startTask([this, id](uint64_t ticket) { runCompact(ticket, id); });
  } else if (type == "get_state") {
    writeResponse(id, type, snapshotState());
  } else if (type == "set_model") {
    auto req = decodeSetModel(line);
    if (!req) {
      writeError(id, type, req.error().Text());
      return;
    }
    // The model must be known for this server's provider. An unknown one is refused before model_
    // changes, so the old choice stays in force.
    if (auto found = provider::FindModel(provider_, req->model); !found) {
      writeError(id, type, found.error().Text());
      return;
    }
    {
      std::lock_guard lk(settingsMu_);
      model_ = req->model;
    }
    writeResponse(id, type, ObjectOf({{"model", req->model}}));
  } else if (type == "get_models") {
    json::Value models = json::Value::array();
    for (const provider::Model& m : provider::Active()) {
      if (m.provider == provider_) models.push_back(ModelObject(m));
    }
    writeResponse(id, type, ObjectOf({{"models", models}}));
  } else if (type == "get_messages") {
    writeResponse(id, type, ObjectOf({{"messages", messagesToJSON(agent_->Messages())}}));
  } else if (type == "set_reasoning") {
    auto req = decodeSetReasoning(line);
    if (!req) {
      writeError(id, type, req.error().Text());
      return;
    }
    // Validates and stores the normalized level, and the response returns that form, which may
    // differ from what the client sent.
    std::string level = provider::NormalizeReasoning(req->reasoning);
    if (!IsReasoningLevel(level)) {
      writeError(id, type, "reasoning must be off|minimum|low|medium|high|xhigh|max");
      return;
    }
    {
      std::lock_guard lk(settingsMu_);
      reasoning_ = level;
    }
    writeResponse(id, type, ObjectOf({{"reasoning", level}}));
  } else {
    writeError(id, type, "unknown command");
  }
}

void rpcServer::startTask(std::function<void(uint64_t)> fn) {
  uint64_t ticket;
  {
    // Drawn on the calling thread, before the new thread exists, so tickets follow the order of
    // requests however the threads are scheduled. The first ticket is 0, which equals the initial
    // serving_, so the first task need not wait.
    std::lock_guard turn(turnMu_);
    ticket = nextTicket_++;
  }
  std::lock_guard lk(tasksMu_);
  // Tasks that have ended are joined here, so a long session does not collect threads.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Erasing joins the thread while tasksMu_ is held. This cannot deadlock: `finished` is set
    // under the same lock, so a thread seen as finished has already released it.
    it = *it->finished ? tasks_.erase(it) : std::next(it);
  }
  // Counted before the thread starts, so waitForTasks cannot see zero while a task is about to
  // run.
  ++inFlight_;
  auto finished = std::make_shared<bool>(false);
  tasks_.push_back(Task{std::jthread([this, fn = std::move(fn), finished, ticket] {
                          fn(ticket);
                          // A task that ends at once blocks here until startTask has put it in the
                          // list and released the lock.
                          std::lock_guard done(tasksMu_);
                          *finished = true;
                          --inFlight_;
                          tasksCv_.notify_all();
                        }),
                        finished});
}

void rpcServer::waitForTasks() {
  std::list<Task> ended;
  {
    std::unique_lock lk(tasksMu_);
    tasksCv_.wait(lk, [&] { return inFlight_ == 0; });
    // Moves the list out so that the joins happen without the lock. It also leaves tasks_ empty,
    // so the destructor's call after run has nothing left to join.
    ended.swap(tasks_);
  }
  // Each thread is past its last use of the server; joining ends them.
  ended.clear();
}

void rpcServer::awaitTurn(uint64_t ticket) {
  std::unique_lock lk(turnMu_);
  turnCv_.wait(lk, [&] { return serving_ == ticket; });
}

void rpcServer::finishTurn() {
  std::lock_guard lk(turnMu_);
  ++serving_;
  // Wakes every waiter because each waits for a different ticket; waking just one might pick a
  // task whose turn has not come. With tickets 1 and 2 waiting, serving_ going from 0 to 1 lets
  // only ticket 1 through.
  turnCv_.notify_all();
}

// Call only between awaitTurn and finishTurn: the agent's fields are written here, and the turn is
// what keeps two tasks from doing so at once. Each turn gets a new context, so an abort does not
// carry over to the next.
base::Context rpcServer::beginTurn() {
  {
    std::lock_guard lk(settingsMu_);
    agent_->model = model_;
    agent_->reasoning = reasoning_;
  }
  base::Context turn = base::Context::WithCancel(ctx_);
  setCancel(turn);
  return turn;
}

void rpcServer::endTurn() { setCancel(std::nullopt); }

// Writes "started", the agent's events, an "error" line if the prompt failed, and finally "done".
// finishTurn comes after that last line, so the next task's output cannot slip in before it.
void rpcServer::runPrompt(uint64_t ticket, const std::string& id, const std::string& message,
                          const std::vector<rpcImage>& images) {
  awaitTurn(ticket);
  const base::Context turn = beginTurn();
  writeResponse(id, "prompt", ObjectOf({{"started", true}}));
  std::vector<provider::ImageBlock> blocks;
  blocks.reserve(images.size());
  for (const rpcImage& im : images) blocks.push_back(provider::ImageBlock{im.mime_type, im.data});
  auto r = agent_->Prompt(turn, message, blocks, [this](const core::AgentEvent& ev) {
    // The agent's own done event is held back, as "done" is written below once the slot is
    // cleared.
    if (std::holds_alternative<core::EvDone>(ev)) return;
    write(headless::EventToJSON(ev));
  });
  // A cancelled prompt is not reported as an error; the client sees just "done".
  if (!r && !r.error().Is(base::ErrorKind::kCanceled)) {
    write(ObjectOf({{"type", "error"}, {"message", r.error().Text()}}));
  }
  // Idle before "done" goes out: a client that asks for the state at once sees it so.
  endTurn();
  write(ObjectOf({{"type", "done"}}));
  finishTurn();
}

void rpcServer::runCompact(uint64_t ticket, const std::string& id) {
  awaitTurn(ticket);
  const base::Context turn = beginTurn();
  writeResponse(id, "compact", ObjectOf({{"started", true}}));
  auto summary = agent_->Compact(turn, kCompactKeepTail, nullptr);
  // Clears the slot before the result goes out, so a client reacting to "compact_done" finds the
  // server idle. A cancelled compaction writes no further line.
  endTurn();
  if (summary) {
    write(ObjectOf({{"type", "compact_done"}, {"summary", *summary}}));
  } else if (!summary.error().Is(base::ErrorKind::kCanceled)) {
    write(ObjectOf({{"type", "error"}, {"message", summary.error().Text()}}));
  }
  finishTurn();
}

}  // namespace pellix::rpc
