// The agent registration screen: lists the coding agents found on this machine, lets the user
// tick them and add others by path, and writes the ticked ones into the agent registry. Started
// on its own it then continues into a fresh shell; opened from a running shell it hands the
// terminal back to that shell, so the shell's agents keep a model that can stop them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bitmapgfx/capability.h"
#include "registry/store.h"
#include "tuiapp/message.h"
#include "tuiapp/program.h"
#include "tuiapp/textinput.h"
#include "ui/screens/hooks.h"
#include "ui/screens/shell.h"
#include "ui/styles.h"

namespace talmo::screens {

class AgentRegisterModel : public tuiapp::Model {
 public:
  // What follows a successful registration.
  enum class After {
    NewShell,       // build a shell and forward to it from then on
    ReturnToShell,  // clear the screen and hand the shell agentRegistrationDoneMsg
  };

  AgentRegisterModel(std::string themeName, std::string registryPath, std::string networkName,
                     std::string networkEndpoint, bitmapgfx::Capability gfx, ShellHookSet hooks, After after);

  tuiapp::Cmd Init() override;
  tuiapp::Next Update(const tuiapp::Msg& msg) override;
  std::string View() override;

  // ---- Fields (the UI task alone touches them) ----
  ui::Styles styles;
  int64_t width = 156, height = 53;
  std::string themeName;
  std::string registryPath;  // as given (may be empty); handed on to the next shell
  registry::Store store{""};
  bitmapgfx::Capability gfx;
  std::string networkName, networkEndpoint;
  std::vector<DetectedAgent> agents;
  int64_t cursor = 0;
  bool adding = false;
  tuiapp::TextInput pathInput;
  std::string errText;
  std::unique_ptr<tuiapp::Model> active;
  ShellHookSet hooks;  // handed on to the next shell
  After after;
  // Set once the registry was written in ReturnToShell mode: later keys are not acted on while
  // the shell takes the terminal back.
  bool finished = false;

 private:
  tuiapp::Cmd updateKey(const tuiapp::KeyMsg& key);
  void addFromInput();
  tuiapp::Cmd registerAndContinue();
};

// The standalone screen (continues into a fresh shell built with `hooks`).
std::unique_ptr<AgentRegisterModel> NewAgentRegisterModel(const std::string& themeName,
                                                          const std::string& registryPath,
                                                          const std::string& networkName,
                                                          const std::string& networkEndpoint, bool gfxSupported,
                                                          int cellPxW, int cellPxH, ShellHookSet hooks = {});

}  // namespace talmo::screens
