// The runtime's one message type and its commands. A message is one of the runtime's own (key,
// mouse, window size, ...) or any copyable value of the application's, carried as it is; a command
// is a function the runtime runs on a worker task of its own, whose one result comes back to the
// model's Update as a message.
#pragma once

#include <any>
#include <concepts>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/sync.h"
#include "pellix/tui/keys.h"

namespace talmo::tuiapp {

namespace tui = pellix::tui;

struct Msg;

// A function run on a worker task. It gets a context that ends when the program ends; a command
// that waits (for a queue, a child, a server) waits on it, so the program can join it on its way
// out. An empty command is "no command".
class Cmd {
 public:
  Cmd() = default;
  Cmd(std::nullptr_t) {}  // NOLINT: "no command" reads as nullptr
  // A function of the context, or of nothing, returning a message (or any value, see Msg).
  template <class F>
    requires std::invocable<F&, const base::Context&>
  Cmd(F f);  // NOLINT: a lambda is a command
  template <class F>
    requires(std::invocable<F&> && !std::invocable<F&, const base::Context&>)
  Cmd(F f);  // NOLINT

  explicit operator bool() const { return static_cast<bool>(fn_); }
  Msg operator()(const base::Context& ctx) const;

 private:
  std::function<Msg(const base::Context&)> fn_;
};

// A key from the terminal; String gives the name key bindings compare against (tui::KeyName).
struct KeyMsg {
  tui::Key Key;
  std::string String() const { return tui::KeyName(Key); }
};

// A mouse report: the cell under the pointer (0-based column X and row Y of the whole screen),
// what happened and the modifiers held. The wheel comes as a press of a wheel button.
struct MouseMsg {
  int X = 0;
  int Y = 0;
  bool Shift = false;
  bool Alt = false;
  bool Ctrl = false;
  tui::MouseAction Action = tui::MouseAction::Press;
  tui::MouseButton Button = tui::MouseButton::None;
  bool operator==(const MouseMsg&) const = default;
};

// The terminal's size in cells: sent once at start and after every resize.
struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
  bool operator==(const WindowSizeMsg&) const = default;
};

// Ends the program (the terminal is given back first).
struct QuitMsg {};

// A signal (SIGTERM, SIGHUP, SIGINT) the program was asked to watch: the model sees it in one
// last Update, then the program ends whatever the model returns.
struct SignalMsg {
  int Signal = 0;
};

// Commands to run at the same time (Batch) or one after the other, each result delivered before
// the next starts (Sequence).
struct BatchMsg {
  std::vector<Cmd> Cmds;
};
struct SequenceMsg {
  std::vector<Cmd> Cmds;
};

// Terminal modes switched by commands.
enum class ScreenOp { EnterAltScreen, ExitAltScreen, ClearScreen, EnableMouseCellMotion, DisableMouse };
struct ScreenMsg {
  ScreenOp Op;
};

// The application's own message, any copyable value.
struct AppMsg {
  std::any Value;
};

namespace detail {
struct FrameTick {};  // the frame throttle's timer came due
}  // namespace detail

struct Msg {
  using Variant = std::variant<std::monostate, KeyMsg, MouseMsg, WindowSizeMsg, QuitMsg, SignalMsg, BatchMsg,
                               SequenceMsg, ScreenMsg, AppMsg, detail::FrameTick>;
  Variant V;

  Msg() = default;
  // The runtime's messages go into the variant as they are; every other value is the
  // application's and is carried in AppMsg.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Msg>)
  Msg(T&& v) {  // NOLINT: every value is a message
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_constructible_v<Variant, T&&> && !std::is_same_v<D, std::any>) {
      V = std::forward<T>(v);
    } else {
      V = AppMsg{std::any(std::forward<T>(v))};
    }
  }

  // The runtime message of type T, or null.
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&V);
  }
  // The application's message of type T, or null.
  template <class T>
  const T* App() const {
    const auto* a = std::get_if<AppMsg>(&V);
    return a == nullptr ? nullptr : std::any_cast<T>(&a->Value);
  }
  bool Empty() const { return std::holds_alternative<std::monostate>(V); }
};

template <class F>
  requires std::invocable<F&, const base::Context&>
Cmd::Cmd(F f) : fn_([f = std::move(f)](const base::Context& ctx) mutable -> Msg { return Msg(f(ctx)); }) {}

template <class F>
  requires(std::invocable<F&> && !std::invocable<F&, const base::Context&>)
Cmd::Cmd(F f) : fn_([f = std::move(f)](const base::Context&) mutable -> Msg { return Msg(f()); }) {}

inline Msg Cmd::operator()(const base::Context& ctx) const { return fn_ ? fn_(ctx) : Msg(); }

// The commands, none of them empty unless said.
// All non-empty commands at once; empty when none is left, the one command itself when one is.
Cmd Batch(std::vector<Cmd> cmds);
// The non-empty commands in order, each result delivered before the next command starts.
Cmd Sequence(std::vector<Cmd> cmds);
Cmd Quit();
Cmd EnterAltScreen();
Cmd ExitAltScreen();
Cmd ClearScreen();
Cmd EnableMouseCellMotion();
Cmd DisableMouse();

}  // namespace talmo::tuiapp
