/*
 * Queues incoming chat messages and runs them one at a time on the engine, sending each answer
 * back through the adapter. handleMessage appends to the queue and, when no drain thread is
 * active, starts one that takes turns until the queue is empty; commands skip the queue and act at
 * once. mu_ guards the state both sides share, drainMu_ the thread handle. The free functions
 * build the status text, split long messages and classify images.
 */
#include "pellix/bot/runner.h"

#include <cstdio>
#include <variant>

#include "base/fs.h"
#include "base/text.h"
#include "pellix/provider/catalog.h"

namespace pellix::bot {

std::function<void(std::string_view line)> logWriter = [](std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
};

void Logf(std::string_view label, const base::Error& err) {
  logWriter(std::string(label) + " " + err.Text() + "\n");
}

Runner::Runner(std::shared_ptr<TurnEngine> engine, BotAdapter& adapter, Config cfg)
    : agent_(std::move(engine)), adapter_(adapter), cfg_(std::move(cfg)) {}

Runner::~Runner() {
  // The join waits until the drain thread has emptied the queue; it cancels no turn itself.
  // drainQueue never takes drainMu_, so holding it here cannot block that thread.
  std::lock_guard lk(drainMu_);
  if (drain_.joinable()) drain_.join();
}

std::unique_ptr<Runner> NewRunner(std::shared_ptr<TurnEngine> engine, BotAdapter& adapter, Config cfg) {
  return std::make_unique<Runner>(std::move(engine), adapter, std::move(cfg));
}

base::Result<void> Runner::Run(const base::Context& ctx) {
  {
    // Stored before the adapter starts delivering, since drainQueue derives each turn's context
    // from it.
    std::lock_guard lk(mu_);
    runCtx_ = ctx;
  }
  return adapter_.Run(
      ctx, [this](const InboundMessage& m) { handleMessage(m); },
      [this](Command c, const InboundMessage& m) { handleCommand(c, m); });
}

void Runner::UpdateRuntimeConfig(const std::string& provider, const std::string& model,
                                 const std::string& auth_method, const std::string& cwd) {
  std::lock_guard lk(mu_);
  cfg_.Provider = provider;
  cfg_.Model = model;
  cfg_.AuthMethod = auth_method;
  cfg_.CWD = cwd;
}

void Runner::handleMessage(const InboundMessage& msg) {
  if (msg.Text.empty() && msg.Images.empty()) return;
  bool start = false;
  {
    // Pushing and testing busy_ under one lock lets just one caller start a thread. If two more
    // messages come while the first still runs, they merely join the queue.
    std::lock_guard lk(mu_);
    queue_.push_back(queuedTurn{msg.ChannelID, msg.MessageID, msg.Text, msg.Images});
    if (!busy_) {
      busy_ = true;
      start = true;
    }
  }
  if (!start) return;
  // The previous drain task has set busy to false and is at most returning; join it first.
  std::lock_guard lk(drainMu_);
  if (drain_.joinable()) drain_.join();
  drain_ = std::jthread([this] { drainQueue(); });
}

void Runner::answer(const InboundMessage& msg, const std::string& text) {
  (void)adapter_.Send(base::Context::Background(), msg.ChannelID, text, SendOptions{msg.MessageID});
}

void Runner::handleCommand(Command cmd, const InboundMessage& msg) {
  switch (cmd) {
    case Command::CmdStart:
    case Command::CmdHelp:
      answer(msg, std::string(kHelpText));
      break;
    case Command::CmdStatus:
      sendStatus(msg);
      break;
    case Command::CmdStop:
      cancelActiveTurn(msg);
      break;
  }
}

void Runner::drainQueue() {
  base::Context run = base::Context::Background();
  {
    std::lock_guard lk(mu_);
    run = runCtx_;
  }
  for (;;) {
    queuedTurn turn;
    base::Context ctx = base::Context::Background();
    std::function<base::Result<void>()> refresh;
    {
      std::lock_guard lk(mu_);
      if (queue_.empty()) {
        // Cleared under the same lock that saw the queue empty. Otherwise a message pushed in
        // between would find busy_ still true, start no thread and be left in the queue.
        busy_ = false;
        activeCtx_.reset();
        return;
      }
      turn = std::move(queue_.front());
      queue_.pop_front();
      // Each turn gets its own context below the run's, so a stop ends this turn and the queued
      // ones still run.
      ctx = base::Context::WithCancel(run);
      activeCtx_ = ctx;
      // Copied so that it can run after mu_ is released: a hook that calls UpdateRuntimeConfig
      // takes mu_ again.
      refresh = cfg_.RefreshCreds;
    }
    if (refresh) {
      if (auto r = refresh(); !r) Logf("bot: refresh creds:", r.error());
    }
    runTurn(ctx, turn);
    ctx.Cancel();
  }
}

void Runner::runTurn(const base::Context& ctx, const queuedTurn& turn) {
  std::function<void()> stop = adapter_.IndicateWorking(ctx, turn.channelID);
  std::string streamed;
  std::string finalText;
  std::optional<base::Error> err;
  auto sink = [&](const core::AgentEvent& ev) {
    if (const auto* d = std::get_if<core::EvTextDelta>(&ev)) {
      streamed += d->delta;
    } else if (const auto* m = std::get_if<core::EvAssistantMessage>(&ev)) {
      std::string joined;
      for (const provider::Content& c : m->message.content) {
        const auto* t = c.get<provider::TextBlock>();
        if (t == nullptr || t->text.empty()) continue;
        if (!joined.empty()) joined += "\n";
        joined += t->text;
      }
      // A message without text keeps the earlier one. The deltas are cleared either way, so
      // streamed holds just what came after the last full message.
      if (!joined.empty()) finalText = std::move(joined);
      streamed.clear();
    } else if (const auto* e = std::get_if<core::EvTurnEnd>(&ev)) {
      if (e->err) err = *e->err;
    } else if (const auto* u = std::get_if<core::EvUsage>(&ev)) {
      // Cached tokens fill the context window too: 200 new, 9000 read and 800 written count as
      // 10000. An event without input tokens leaves the last figure in place.
      if (u->usage.input_tokens > 0) {
        std::lock_guard lk(mu_);
        lastCtxInput_ = u->usage.input_tokens + u->usage.cache_read_tokens + u->usage.cache_write_tokens;
      }
    }
  };
  if (auto r = agent_->Prompt(ctx, turn.prompt, turn.images, sink); !r) err = r.error();

  // The last full message wins, and loose deltas serve only when there is none. An error replaces
  // both unless the context has ended: a stopped turn sends the text it had, or "(no reply)".
  std::string reply(base::text::TrimSpace(finalText));
  if (reply.empty()) reply = std::string(base::text::TrimSpace(streamed));
  if (err && !ctx.Done()) reply = "error: " + err->Text();
  if (reply.empty()) reply = "(no reply)";
  // The turn's own context may be cancelled by now; the background one still lets the text go out.
  if (auto r = adapter_.Send(base::Context::Background(), turn.channelID, reply, SendOptions{}); !r) {
    Logf("bot: send reply:", r.error());
  }
  if (stop) stop();
}

void Runner::cancelActiveTurn(const InboundMessage& msg) {
  std::optional<base::Context> active;
  {
    std::lock_guard lk(mu_);
    active = activeCtx_;
  }
  // Cancelling and answering work on the copy, outside mu_, so a slow send cannot hold up the
  // drain thread.
  if (active) {
    active->Cancel();
    answer(msg, "cancelled the current turn.");
  } else {
    answer(msg, "nothing running.");
  }
}

void Runner::sendStatus(const InboundMessage& msg) {
  StatusInfo info;
  {
    std::lock_guard lk(mu_);
    info.Busy = busy_;
    info.Queued = static_cast<int64_t>(queue_.size());
    info.ContextUsed = lastCtxInput_;
    info.Provider = cfg_.Provider;
    info.Model = cfg_.Model;
    info.CWD = cfg_.CWD;
    info.Subscription = cfg_.AuthMethod == "oauth";
  }
  if (auto m = provider::FindModel(info.Provider, info.Model)) info.ContextWindow = m->context_window;
  const provider::Usage cost = agent_->Cost();
  info.InputTokens = cost.input_tokens;
  info.OutputTokens = cost.output_tokens;
  info.CacheReadTokens = cost.cache_read_tokens;
  info.CacheWriteTokens = cost.cache_write_tokens;
  info.CostUSD = cost.cost_usd;
  std::string text = FormatStatus(info);
  if (std::string extra = adapter_.StatusText(); !extra.empty()) text += "\n" + extra;
  answer(msg, text);
}

// ---- Texts ------------------------------------------------------------------------------------

namespace {

std::string Printf(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Bytes of one code point at the front of `s`, as Go's decoder counts them: an invalid or cut
// sequence counts as one byte.
size_t RuneLen(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n = 1;
  // Only the second byte has narrower limits. They shut out overlong forms (E0, F0), surrogates
  // (ED) and values above U+10FFFF (F4). s must not be empty, as its first byte is read unchecked.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (s.size() < n) return 1;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 1;
  }
  return n;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += RuneLen(s.substr(i))) ++n;
  return n;
}

// Stops at the end when s has fewer code points. For "aéb" and 2 it returns 3, as é takes two
// bytes.
size_t byteIndexAfterRunes(std::string_view s, size_t runes) {
  size_t i = 0;
  for (size_t k = 0; k < runes && i < s.size(); ++k) i += RuneLen(s.substr(i));
  return i;
}

}  // namespace

// Where whole units are printed, adding half a unit rounds to the nearest: 12600 gives 13100 /
// 1000, so "13k", while 1234 prints "1.2k".
std::string formatTokens(int64_t n) {
  if (n < 0) return "0";
  if (n < 1000) return std::to_string(n);
  if (n < 10000) return Printf("%.1fk", static_cast<double>(n) / 1000);
  if (n < 1000000) return std::to_string((n + 500) / 1000) + "k";
  if (n < 10000000) return Printf("%.1fM", static_cast<double>(n) / 1000000);
  return std::to_string((n + 500000) / 1000000) + "M";
}

// 50000 of 200000 gives "25.0%/200k". Without a known window only the count is shown, or nothing
// when that is 0 too, and FormatStatus then leaves the part out.
std::string contextUsage(int64_t used, int64_t window) {
  if (window <= 0) return used > 0 ? formatTokens(used) : "";
  return Printf("%.1f%%", static_cast<double>(used) / static_cast<double>(window) * 100) + "/" +
         formatTokens(window);
}

std::string shortenHome(const std::string& path) {
  auto home = base::fs::HomeDir();
  if (!home || home->empty()) return path;
  const std::string h = home->string();
  if (path == h) return "~";
  // The added slash keeps "/home/u2" from being shortened when the home is "/home/u".
  if (base::text::HasPrefix(path, h + "/")) return "~" + path.substr(h.size());
  return path;
}

std::string FormatStatus(const StatusInfo& s) {
  std::string provider(base::text::TrimSpace(s.Provider));
  std::string model(base::text::TrimSpace(s.Model));
  if (provider.empty()) provider = "unknown";
  if (model.empty()) model = "unknown";
  std::string head = "(" + provider + ") " + model;
  std::vector<std::string> parts;
  if (s.InputTokens > 0) parts.push_back("↑" + formatTokens(s.InputTokens));
  if (s.OutputTokens > 0) parts.push_back("↓" + formatTokens(s.OutputTokens));
  if (s.CacheReadTokens > 0) parts.push_back("R" + formatTokens(s.CacheReadTokens));
  if (s.CacheWriteTokens > 0) parts.push_back("W" + formatTokens(s.CacheWriteTokens));
  // A subscription shows the cost even at zero, as "$0.000 (sub)".
  if (s.CostUSD > 0 || s.Subscription) parts.push_back(Printf("$%.3f", s.CostUSD) + (s.Subscription ? " (sub)" : ""));
  if (std::string ctx = contextUsage(s.ContextUsed, s.ContextWindow); !ctx.empty()) parts.push_back(ctx);
  if (!parts.empty()) {
    head += "  ";
    for (size_t i = 0; i < parts.size(); ++i) head += (i ? " " : "") + parts[i];
  }
  std::string out = head + "\nstate: " + (s.Busy ? "working" : "idle");
  if (s.Queued > 0) out += "\nqueued: " + std::to_string(s.Queued);
  if (std::string cwd = shortenHome(std::string(base::text::TrimSpace(s.CWD))); !cwd.empty()) out += "\ncwd: " + cwd;
  return out;
}

// Packs whole lines while they fit, counting code points and not bytes. With limit 5,
// "ab\ncd\nefghijk" gives "ab\ncd", "efghi" and "jk"; the newline at a break is dropped. A limit
// of 0 or less means no splitting, and an empty text gives one empty chunk.
std::vector<std::string> ChunkMessage(std::string_view text, int limit) {
  if (limit <= 0 || RuneCount(text) <= static_cast<size_t>(limit)) return {std::string(text)};
  const size_t lim = static_cast<size_t>(limit);
  std::vector<std::string> out;
  std::string cur;
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    size_t k = RuneCount(line);
    if (!cur.empty() && count + 1 + k > lim) {
      out.push_back(std::move(cur));
      cur.clear();
      count = 0;
    }
    // A line longer than lim has already made the step above flush cur, so these pieces keep the
    // order of the text.
    while (k > lim) {
      const size_t cut = byteIndexAfterRunes(line, lim);
      out.emplace_back(line.substr(0, cut));
      line.remove_prefix(cut);
      k -= lim;
    }
    if (!cur.empty()) {
      cur += "\n";
      count += 1;
    }
    cur += line;
    count += k;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The fallback is JPEG, also for a name without an extension, so the result does not prove that
// the file is an image.
std::string GuessImageMIME(std::string_view name) {
  const std::string lower = base::text::ToLower(name);
  auto ends = [&](std::string_view suffix) {
    return lower.size() >= suffix.size() && lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends(".png")) return "image/png";
  if (ends(".jpg") || ends(".jpeg")) return "image/jpeg";
  if (ends(".gif")) return "image/gif";
  if (ends(".webp")) return "image/webp";
  return "image/jpeg";
}

bool IsImageMIME(std::string_view mime) {
  const std::string m = base::text::ToLower(mime);
  return m == "image/gif" || m == "image/jpg" || m == "image/png" || m == "image/jpeg" || m == "image/webp";
}

// The whole text has to match: " Stop\n" counts, "stop it" does not.
bool IsStopCommand(std::string_view text) { return base::text::EqualFoldASCII(base::text::TrimSpace(text), "stop"); }

}  // namespace pellix::bot
