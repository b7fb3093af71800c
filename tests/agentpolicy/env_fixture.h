// Points the user configuration directory at a fresh temporary directory for one test and puts
// the environment back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/fs.h"
#include "support/scoped_env.h"

namespace talmo::agentpolicy {

using testsupport::ScopedEnv;

class ConfigHomeTest : public ::testing::Test {
 protected:
  ConfigHomeTest()
      : home_env_("HOME", (tmp_.path() / "home").string()),
        config_env_("XDG_CONFIG_HOME", (tmp_.path() / "config").string()) {}

  std::filesystem::path config() const { return tmp_.path() / "config"; }
  std::filesystem::path policies() const { return config() / "talmo" / "policies"; }
  std::filesystem::path scratch() const { return tmp_.path(); }

 private:
  base::fs::TempDir tmp_{"agentpolicy"};
  ScopedEnv home_env_;
  ScopedEnv config_env_;
};

}  // namespace talmo::agentpolicy
