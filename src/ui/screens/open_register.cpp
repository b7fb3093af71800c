// Opening the agent registration screen from the shell's agent picker.
#include <memory>

#include "ui/screens/register_screen.h"
#include "ui/screens/shell.h"

namespace talmo::screens {

tuiapp::Cmd BruxShellModel::openAgentRegisterScreen() {
  // The screen writes the file this shell reloads its agent list from, and hands the terminal
  // back to this shell when done (the shell's running agents stay under its control).
  auto screen = std::make_unique<AgentRegisterModel>(theme, store.Path(), networkName, networkEndpoint, gfx, hooks,
                                                     AgentRegisterModel::After::ReturnToShell);
  tuiapp::Cmd sized =
      screen->Update(tuiapp::WindowSizeMsg{static_cast<int>(width), static_cast<int>(height)}).Cmd;
  active = std::move(screen);
  return tuiapp::Batch({tuiapp::ClearScreen(), tuiapp::EnterAltScreen(), std::move(sized)});
}

}  // namespace talmo::screens
