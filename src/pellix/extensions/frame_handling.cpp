// What the host does with each frame an extension sends, the registries of its commands and
// tools, and the request exchanges (slash commands, tool calls, panel frames).
#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "pellix/extensions/manager.h"

namespace pellix::extensions {

namespace text = talmo::base::text;
using talmo::base::Context;
using talmo::base::Error;
using talmo::base::Fail;
using talmo::base::Result;
using Clock = std::chrono::steady_clock;

// Body of the extension's reader thread. It runs until the output ends or a read fails; a
// malformed line is recorded and skipped, so one bad frame does not end the connection.
void Manager::ReadLoop(Extension& e) {
  for (;;) {
    auto line = e.reader_->Next();
    if (!line || !line->has_value()) break;
    {
      // Stamped before decoding, so even a malformed line counts as activity for IdleWatch.
      std::lock_guard l(e.mu_);
      e.last_frame_ = Clock::now();
    }
    // This first decode mainly yields the type; HandleFrame decodes the same line again into the
    // matching frame.
    auto frame = extproto::Decode<extproto::Frame>(**line);
    if (!frame) {
      e.Diagnose("malformed json frame: " + frame.error().Text());
      e.Log("[pellix] malformed json from extension: " + frame.error().Text() + "\n");
      continue;
    }
    HandleFrame(e, **line, *frame);
  }
  EndOfOutput(e);
}

// Runs on the reader thread once no more frames will come. It withdraws the extension's routes,
// marks the output as ended and releases those waiting for readiness, since a ready frame can no
// longer arrive.
void Manager::EndOfOutput(Extension& e) {
  {
    std::unique_lock l(mu_);
    // Matching by pointer, not by name, spares the routes of another extension, including a
    // successor of the same name loaded by a reload.
    std::erase_if(command_index_, [&](const auto& kv) { return kv.second == &e; });
    std::erase_if(tool_index_, [&](const auto& kv) { return kv.second == &e; });
  }
  // Logged before the end is signalled, so whoever waits for the end finds the line written.
  e.Log(fmt::format("[pellix] extension {} read loop exited at {}\n", e.manifest.Name,
                    talmo::base::FormatLocalRFC3339(talmo::base::Now())));
  {
    std::lock_guard l(e.mu_);
    e.ended_ = true;
    // WaitOutputEnded waits on this same condition variable.
    e.ready_cv_.notify_all();
  }
  // Called after the block above because FireReady locks mu_ itself.
  e.FireReady();
}

// Hands a reply to the Exchange that waits for its ID. The slot leaves the table under the lock,
// so an ID is answered at most once; a late or repeated reply finds no slot and is dropped.
template <class Reply>
void Manager::Deliver(Extension& e, Extension::PendingTable<Reply>& table, const std::string& line) {
  auto reply = extproto::Decode<Reply>(line);
  if (!reply) return;
  std::shared_ptr<talmo::base::Channel<Reply>> slot;
  {
    std::lock_guard l(e.mu_);
    auto it = table.find(reply->ID);
    if (it == table.end()) return;  // nobody waits (any more) for this id
    slot = std::move(it->second);
    table.erase(it);
  }
  // The channel has room for one reply and the slot is used once, so the reader thread need not
  // wait for the receiver here.
  slot->TrySend(std::move(*reply));
}

namespace {

// Routes `name` to `e` unless routed already. Only an extension of the current table is routed:
// one a reload replaced keeps its registrations to itself.
bool Route(std::map<std::string, Extension*>& index, const std::map<std::string, std::shared_ptr<Extension>>& table,
           const std::string& name, Extension& e) {
  if (index.contains(name)) return false;
  auto it = table.find(e.manifest.Name);
  if (it != table.end() && it->second.get() == &e) index.emplace(name, &e);
  return true;
}

}  // namespace

// Dispatches one frame by its type, on the reader thread. Host hooks are called with no lock of
// the manager or the extension held. Most frames that fail to decode into their own type are
// dropped without a message. A shutdown_ack needs no action but has its own branch, so that it is
// not reported as unknown.
void Manager::HandleFrame(Extension& e, const std::string& line, const extproto::Frame& frame) {
  const std::string& name = e.manifest.Name;
  HostHooks& hooks = *hooks_;
  const std::string& type = frame.Type;
  if (type == "ready") {
    e.FireReady();
  } else if (type == "notify") {
    if (auto f = extproto::Decode<extproto::NotifyFromExt>(line)) hooks.Notify(name, f->Level, f->Message);
  } else if (type == "submit") {
    auto f = extproto::Decode<extproto::SubmitFromExt>(line);
    if (!f) return;
    std::string t(text::TrimSpace(f->Text));
    // Text that is blank after trimming is not submitted.
    if (!t.empty()) hooks.Submit(t);
  } else if (type == "submit_slash") {
    auto f = extproto::Decode<extproto::SubmitSlashFromExt>(line);
    if (!f) return;
    std::string t(text::TrimSpace(f->Text));
    // Checked after trimming: " /help " is submitted as "/help", while "help" is refused and
    // logged.
    if (!t.empty() && t.front() == '/') {
      hooks.SubmitSlash(t);
    } else {
      e.Log(fmt::format("[pellix] submit_slash refused (not a slash command): {}\n", text::Quote(f->Text)));
    }
  } else if (type == "subscribe") {
    auto f = extproto::Decode<extproto::SubscribeFromExt>(line);
    if (!f) return;
    // The subscription sets belong to the extension's mu_; EmitEvent and InterceptSubsFor read
    // them under the same lock.
    std::lock_guard l(e.mu_);
    e.event_subs_.insert(f->Events.begin(), f->Events.end());
    for (const auto& n : f->Intercept) {
      // Only these three points have an intercept pass, so other names are dropped. Event names
      // above are stored unchecked and simply never match if no such event is emitted.
      if (n == "tool_call" || n == "turn_start" || n == "assistant_message") e.intercept_subs_.insert(n);
    }
  } else if (type == "open_panel") {
    if (auto f = extproto::Decode<extproto::OpenPanelFromExt>(line)) hooks.OpenPanel(name, f->Panel);
  } else if (type == "panel_render") {
    if (auto f = extproto::Decode<extproto::PanelRenderFromExt>(line))
      hooks.UpdatePanel(name, f->PanelID, f->Title, f->Lines, f->Footer);
  } else if (type == "panel_close") {
    if (auto f = extproto::Decode<extproto::PanelCloseFromExt>(line)) hooks.ClosePanel(name, f->PanelID);
  } else if (type == "clear_notes") {
    hooks.ClearNotes(name);
  } else if (type == "shutdown_ack") {
  } else if (type == "register_command") {
    auto f = extproto::Decode<extproto::RegisterCommandFromExt>(line);
    if (!f) return;
    bool conflict;
    {
      // One exclusive lock covers the list and the index, so Diagnostics cannot see a command
      // between being listed and being routed.
      std::unique_lock l(mu_);
      // The command is recorded even if its name is taken; Commands still lists it, and
      // Diagnostics shows it as not routed.
      e.commands_.push_back(*f);
      // First come, first served: if /deploy is already in the index, the present owner keeps it
      // and this registration is a conflict.
      conflict = !Route(command_index_, ext_, f->Name, e);
    }
    if (conflict)
      e.Diagnose(fmt::format("command /{} conflicts with another extension registering the same name", f->Name));
  } else if (type == "register_tool") {
    auto f = extproto::Decode<extproto::RegisterToolFromExt>(line);
    if (!f) {
      e.Log(fmt::format("[pellix] bad register_tool frame: {}\n", f.error().Text()));
      return;
    }
    // An empty schema is accepted; one that is present must parse, or the tool is neither listed
    // nor routed.
    if (!f->Schema.empty()) {
      if (auto v = talmo::base::json::Parse(f->Schema); !v) {
        e.Diagnose(fmt::format("tool {} schema is not valid json: {}", text::Quote(f->Name), v.error().Text()));
        e.Log(fmt::format("[pellix] tool {}: schema is not valid json ({}); skipped\n", text::Quote(f->Name),
                          v.error().Text()));
        return;
      }
    }
    bool conflict;
    {
      std::unique_lock l(mu_);
      e.tools_.push_back(*f);
      conflict = !Route(tool_index_, ext_, f->Name, e);
    }
    if (conflict)
      e.Diagnose(fmt::format("tool {} conflicts with another extension registering the same name", f->Name));
  } else if (type == "command_response") {
    // Each kind of reply has its own pending table, so a reply is only matched with a request of
    // the same kind.
    Deliver(e, e.pending_, line);
  } else if (type == "tool_result") {
    Deliver(e, e.pending_tool_, line);
  } else if (type == "event_intercept_response") {
    Deliver(e, e.pending_intercept_, line);
  } else {
    // An unknown type is only recorded, and the reader goes on with the next frame.
    e.Diagnose("unknown frame type " + text::Quote(type));
    e.Log("[pellix] unknown frame type " + text::Quote(type) + "\n");
  }
}

// ---- Registries ----------------------------------------------------------------------------------

std::vector<CommandInfo> Manager::Commands() {
  std::shared_lock l(mu_);
  std::vector<CommandInfo> out;
  for (const auto& [name, e] : ext_) {
    for (const auto& c : e->commands_) out.push_back(CommandInfo{name, c.Name, c.Description});
  }
  return out;
}

std::vector<ToolInfo> Manager::Tools() {
  std::shared_lock l(mu_);
  std::vector<ToolInfo> out;
  for (const auto& [name, e] : ext_) {
    for (const auto& t : e->tools_) out.push_back(ToolInfo{name, t.Name, t.Description, t.Schema});
  }
  return out;
}

// Asks the index, so it is true only for a name that Invoke can route at this moment.
bool Manager::HasCommand(const std::string& name) {
  std::shared_lock l(mu_);
  return command_index_.contains(name);
}

bool Manager::HasTool(const std::string& name) {
  std::shared_lock l(mu_);
  return tool_index_.contains(name);
}

std::string Manager::CommandOwner(const std::string& name) {
  std::shared_lock l(mu_);
  auto it = command_index_.find(name);
  // An unrouted name gives an empty string.
  return it == command_index_.end() ? "" : it->second->manifest.Name;
}

// Takes a snapshot for display. The registration lists and indexes are read under the manager's
// mu_, the readiness state and messages under each extension's mu_.
std::vector<ExtensionDiagnostic> Manager::Diagnostics() {
  std::shared_lock l(mu_);
  std::vector<ExtensionDiagnostic> out;
  for (const auto& [name, e] : ext_) {  // the table is ordered by name
    ExtensionDiagnostic d;
    d.Name = e->manifest.Name;
    d.Version = e->manifest.Version;
    d.Dir = e->Dir;
    d.LogPath = e->LogPath;
    // Without an exec no process is started, so the extension can only provide themes.
    d.ThemeOnly = e->manifest.Exec.empty();
    {
      std::lock_guard el(e->mu_);
      d.Ready = e->ready_;
      d.AutoReady = e->auto_ready_;
      d.ReadyTimedOut = e->ready_timed_out_;
      d.Messages = e->diagnostics_;
    }
    // A name counts as routed only if the index points to this very extension, which tells the
    // owner of a contested name from the others.
    auto routed = [&](const std::map<std::string, Extension*>& index, const std::string& n) {
      auto it = index.find(n);
      return it != index.end() && it->second == e.get();
    };
    for (const auto& c : e->commands_)
      d.Commands.push_back({c.Name, c.Description, routed(command_index_, c.Name)});
    for (const auto& t : e->tools_) d.Tools.push_back({t.Name, t.Description, routed(tool_index_, t.Name)});
    out.push_back(std::move(d));
  }
  return out;
}

// ---- Requests ------------------------------------------------------------------------------------

template <class Reply>
Exchanged<Reply> Manager::Exchange(const Context& ctx, Extension& e, Extension::PendingTable<Reply>& table,
                                   const std::string& id, std::string line, Duration timeout) {
  Exchanged<Reply> out;
  // An extension that was never started has no writer.
  if (!e.writer_) {
    out.status = ExchangeStatus::kWriteFailed;
    out.err = Error("extension has no process");
    return out;
  }
  // Shared, because the table's reference goes away in Deliver or forget while this call may still
  // be receiving.
  auto slot = std::make_shared<talmo::base::Channel<Reply>>(1);
  {
    std::lock_guard l(e.mu_);
    // Registered before the write: the reply may arrive before Write returns, and Deliver would
    // drop it if the slot were not there yet.
    table[id] = slot;
  }
  auto forget = [&] {
    std::lock_guard l(e.mu_);
    table.erase(id);
  };
  // The request's timeout also bounds the write, so an extension that stopped reading its input
  // cannot hold the caller before the wait for the reply begins.
  if (auto w = e.writer_->Write(std::move(line), Clock::now() + timeout, ctx); !w) {
    forget();
    // The caller's context decides whether a failed write is reported as a cancellation or as a
    // write error.
    if (ctx.Done()) {
      out.status = ExchangeStatus::kCancelled;
      out.err = ctx.Err().value_or(w.error());
    } else {
      out.status = ExchangeStatus::kWriteFailed;
      out.err = w.error();
    }
    return out;
  }
  // The wait starts a fresh timeout after the write, so with 5 seconds a slow write and a slow
  // reply together can take nearly 10.
  auto wait = Context::WithTimeout(ctx, timeout);
  if (auto reply = slot->Receive(wait)) {
    out.reply = std::move(*reply);
    // Success does not set the status, so a new Exchanged must start out as kOk.
    return out;
  }
  forget();
  // The derived context ends by the timeout or with its parent; if the parent is not done, it was
  // the timeout.
  if (ctx.Done()) {
    out.status = ExchangeStatus::kCancelled;
    out.err = ctx.Err().value_or(Error("context canceled"));
  } else {
    out.status = ExchangeStatus::kTimedOut;
  }
  return out;
}

// Runs Exchange and turns its status into a Result, so that commands and tools report failures
// alike. The name in `what` is used only in the timeout message.
template <class Reply>
Result<Reply> Manager::Request(const Context& ctx, Extension& e, Extension::PendingTable<Reply>& table,
                               const std::string& id, std::string line, Duration timeout,
                               const std::string& what) {
  auto x = Exchange(ctx, e, table, id, std::move(line), timeout);
  switch (x.status) {
    case ExchangeStatus::kOk:
      return std::move(*x.reply);
    case ExchangeStatus::kWriteFailed:
      return Fail(talmo::base::Wrap("write", x.err));
    case ExchangeStatus::kCancelled:
      return Fail(x.err);
    case ExchangeStatus::kTimedOut:
      break;
  }
  return Fail(fmt::format("timeout waiting for {}/{}", e.manifest.Name, what));
}

// Looks up a route and returns an owning pointer, so the extension outlives the call even if a
// reload removes it from the table meanwhile.
std::shared_ptr<Extension> Manager::Routed(const std::map<std::string, Extension*>& index,
                                           const std::string& name) {
  std::shared_lock l(mu_);
  auto it = index.find(name);
  // A routed extension is in the table, which keeps it alive while the lock is held.
  return it == index.end() ? nullptr : it->second->shared_from_this();
}

// The template's body is in this source file, but AskIntercept uses it from another one; without
// this instantiation that call would not link.
template Exchanged<extproto::EventInterceptResponseFromExt> Manager::Exchange(
    const Context&, Extension&, Extension::PendingTable<extproto::EventInterceptResponseFromExt>&,
    const std::string&, std::string, Duration);

// Runs a slash command in the extension that owns it and blocks until the reply, the timeout or a
// cancellation.
Result<extproto::CommandResponseFromExt> Manager::Invoke(const Context& ctx, const std::string& command,
                                                         const std::string& args, Duration timeout) {
  auto e = Routed(command_index_, command);
  if (!e) return Fail("no extension registered for /" + command);
  extproto::CommandInvokedFromHost f;
  f.ID = extproto::NewCorrelationID();
  f.Name = command;
  f.Args = args;
  auto line = extproto::Encode(f);
  if (!line) return Fail(line.error());
  return Request(ctx, *e, e->pending_, f.ID, std::move(*line), timeout, command);
}

// The tool counterpart of Invoke, with its own index and pending table.
Result<extproto::ToolResultFromExt> Manager::InvokeTool(const Context& ctx, const std::string& tool,
                                                        const std::string& args, Duration timeout) {
  auto e = Routed(tool_index_, tool);
  if (!e) return Fail("no extension registered for tool " + text::Quote(tool));
  extproto::ToolCallFromHost f;
  f.ID = extproto::NewCorrelationID();
  f.Name = tool;
  // Empty arguments become an empty JSON object, so the frame still carries valid JSON.
  f.Args = args.empty() ? "{}" : args;
  auto line = extproto::Encode(f);
  if (!line) return Fail(line.error());
  return Request(ctx, *e, e->pending_tool_, f.ID, std::move(*line), timeout, tool);
}

namespace {

// Panel frames come from the interactive loop, which must never wait on an extension: they are
// queued in order and the call returns at once.
template <class F>
Result<void> PostTo(const std::shared_ptr<Extension>& e, const std::string& name, const F& frame,
                    FrameWriter* writer) {
  // The extension is checked before the writer, because callers pass a null writer for an unknown
  // extension too.
  if (!e) return Fail("no extension " + text::Quote(name));
  if (!writer) return Fail("extension " + text::Quote(name) + " has no process");
  auto line = extproto::Encode(frame);
  if (!line) return Fail(line.error());
  // Post only queues the line, so success does not mean that the extension has read it.
  if (auto r = writer->Post(std::move(*line)); !r) return Fail(talmo::base::Wrap("write", r.error()));
  return {};
}

}  // namespace

Result<void> Manager::SendPanelKey(const std::string& extension, const std::string& panel_id,
                                   const std::string& key, const std::string& text) {
  auto e = Get(extension);
  extproto::PanelKeyFromHost f;
  f.PanelID = panel_id;
  f.Key = key;
  f.Text = text;
  // The pointer `e` stays held until PostTo returns, which keeps the raw writer pointer valid.
  return PostTo(e, extension, f, e ? e->writer_.get() : nullptr);
}

// Tells the extension that the host closed the panel; as with keys, no answer is awaited.
Result<void> Manager::SendPanelClose(const std::string& extension, const std::string& panel_id) {
  auto e = Get(extension);
  extproto::PanelCloseFromHost f;
  f.PanelID = panel_id;
  return PostTo(e, extension, f, e ? e->writer_.get() : nullptr);
}

}  // namespace pellix::extensions
