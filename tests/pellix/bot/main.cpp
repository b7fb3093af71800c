// The test program is also the daemon that `telegram-bot start` launches in the tests: started as
// "<this program> telegram-bot run ...", it runs the real subcommand with an echoing engine
// against the fake Bot API whose address the parent put into the environment.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "pellix/bot/command.h"

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "telegram-bot") == 0 && std::strcmp(argv[2], "run") == 0) {
    pellix::bot::RunSetupHook() = [](const pellix::cli::Args& args, std::string_view)
        -> talmo::base::Result<pellix::bot::TurnSetup> {
      // A run's set-up needs the key it was started with, as a real provider's does.
      if (const char* want = std::getenv("PELLIX_TEST_WANT_API_KEY"); want != nullptr && args.APIKey != want) {
        return talmo::base::Fail("no credential for provider \"fake\"");
      }
      pellix::bot::TurnSetup s;
      s.engine = std::make_shared<pellix::testing::FakeEngine>(pellix::testing::Echo());
      s.provider = "fake";
      s.model = args.Model;
      s.cwd = args.CWD;
      return talmo::base::Result<pellix::bot::TurnSetup>(std::move(s));
    };
    std::vector<std::string> words(argv + 1, argv + argc);
    auto r = pellix::bot::runBotCommand(words, "test");
    if (r && !*r) {
      std::fprintf(stderr, "daemon: %s\n", r->error().Text().c_str());
      return 1;
    }
    return 0;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
