/*
 * Tests the tool that hands a task to a background sub-agent and the two that send a picture or a
 * file to Telegram, with fakes in place of the swarm and the bridge. The fakes record each spawn
 * or send that reaches them, which lets a test show that a refusal came earlier. Two kinds of
 * failure are told apart: a Result that holds no value, and a Result whose value has is_error set.
 * Settings, defaults and sandbox are changed between calls on the same tool object, so the order
 * of steps within a test matters.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/json.h"
#include "pellix/tools/swarm_spawn.h"
#include "pellix/tools/telegram_send.h"

namespace pellix::tools {
namespace {

namespace stdfs = std::filesystem;
namespace fs = talmo::base::fs;
namespace json = talmo::base::json;

std::string ResultText(const core::ToolResult& r) {
  const auto* t = r.content.at(0).get<provider::TextBlock>();
  return t ? t->text : "<not text>";
}

class FakeAgent : public SpawnedAgent {
 public:
  std::string ID() const override { return "agent-1"; }
};

class FakeSwarm : public SwarmSpawner {
 public:
  base::Result<std::shared_ptr<SpawnedAgent>> SpawnReq(const base::Context&,
                                                       const SpawnRequest& req) override {
    // The request is stored before fail is looked at, so requests also holds one that was then
    // turned down.
    requests.push_back(req);
    if (fail) return base::Fail("swarm: empty task");
    return std::make_shared<FakeAgent>();
  }
  std::vector<SpawnRequest> requests;
  bool fail = false;
};

class SwarmSpawn : public ::testing::Test {
 protected:
  // The callables capture the fixture, so a test can flip setting or read spawned without
  // rebuilding the tool. The blanks around the default model are there to show that defaults are
  // trimmed too.
  void SetUp() override {
    tool.swarm = swarm;
    tool.enabled = [this] { return setting; };
    tool.default_model = [] { return " host-model "; };
    tool.default_provider = [] { return "host-provider"; };
    tool.on_spawned = [this](std::shared_ptr<SpawnedAgent> a, const std::string& task) {
      spawned.push_back(a->ID() + ":" + task);
    };
  }
  base::Result<core::ToolResult> Run(const std::string& args) {
    return tool.Execute(base::Context::Background(), args, nullptr);
  }
  std::shared_ptr<FakeSwarm> swarm = std::make_shared<FakeSwarm>();
  SwarmSpawnTool tool;
  bool setting = true;
  std::vector<std::string> spawned;
};

TEST_F(SwarmSpawn, RefusalsComeBeforeAnySpawn) {
  // These refusals are values with is_error set, not failed Results. A model or provider made of
  // blanks counts as absent, so " p " with " " is one without the other.
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"task":"  "})", "swarm_spawn: task is required"},
      {R"({"task":"x","model":"m"})",
       "swarm_spawn: omit both model/provider to inherit the host, or provide both explicitly"},
      {R"({"task":"x","provider":" p ","model":" "})",
       "swarm_spawn: omit both model/provider to inherit the host, or provide both explicitly"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.args);
    ASSERT_TRUE(r.has_value()) << c.args;
    EXPECT_TRUE(r->is_error);
    EXPECT_EQ(ResultText(*r), c.want);
  }
  setting = false;  // the setting is read on every call
  auto off = Run(R"({"task":"x"})");
  EXPECT_EQ(ResultText(*off),
            "swarm_spawn: auto-swarm is disabled. Ask the user to enable it from /settings before "
            "delegating sub-tasks.");
  tool.enabled = nullptr;
  EXPECT_TRUE(Run(R"({"task":"x"})")->is_error);
  // The swarm check comes first: enabled is still null and "{}" has no task, yet the supervisor
  // message is the one returned.
  tool.swarm = nullptr;
  EXPECT_EQ(ResultText(*Run("{}")), "swarm_spawn: swarm supervisor not available in this mode");
  // A new tool, as swarm and enabled were cleared on the fixture's. A task of the wrong type is a
  // failed Result, unlike the refusals above.
  auto bad = SwarmSpawnTool{};
  bad.swarm = swarm;
  bad.enabled = [] { return true; };
  auto err = bad.Execute(base::Context::Background(), R"({"task":5})", nullptr);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Text().starts_with("invalid args: ")) << err.error().Text();
  EXPECT_TRUE(swarm->requests.empty());
  EXPECT_TRUE(spawned.empty());
}

TEST_F(SwarmSpawn, SpawnsWithDefaultsAndReports) {
  // The report cuts these 201 characters to 197 and "...", 200 in all, while the request, the
  // callback and the details keep the full task without the blanks around it.
  const std::string task(201, 't');
  auto r = Run(R"({"task":"  )" + task + R"(  "})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->is_error);
  ASSERT_EQ(swarm->requests.size(), 1u);
  EXPECT_EQ(swarm->requests[0].task, task);
  EXPECT_EQ(swarm->requests[0].model, "host-model");
  EXPECT_EQ(swarm->requests[0].provider, "host-provider");
  EXPECT_EQ(spawned, std::vector<std::string>{"agent-1:" + task});
  EXPECT_EQ(ResultText(*r), "spawned sub-agent agent-1\ntask: " + std::string(197, 't') +
                          "...\nmodel: host-model\nprovider: host-provider\n\nThe sub-agent is "
                          "running in the background. Use /swarm in the TUI to monitor it. This "
                          "conversation continues immediately; do not wait for the sub-agent to "
                          "finish before working on the next thing.");
  auto d = std::any_cast<json::Value>(r->details);
  EXPECT_EQ(d["agent_id"], "agent-1");
  EXPECT_EQ(d["task"].get<std::string>().size(), 201u);

  // Both given: used as passed, the defaults are not consulted; no defaults: no model lines.
  tool.default_model = [] { return std::string("unused"); };
  ASSERT_TRUE(Run(R"({"task":"b","model":" m ","provider":"p"})").has_value());
  EXPECT_EQ(swarm->requests[1].model, "m");
  EXPECT_EQ(swarm->requests[1].provider, "p");
  tool.default_model = nullptr;
  tool.default_provider = nullptr;
  auto plain = Run(R"({"task":"c"})");
  EXPECT_TRUE(ResultText(*plain).starts_with("spawned sub-agent agent-1\ntask: c\n\nThe sub-agent"));
  auto pd = std::any_cast<json::Value>(plain->details);
  // Without defaults the model and provider lines vanish from the text, but details still has the
  // model member, as an empty string.
  EXPECT_EQ(pd["model"], "");

  swarm->fail = true;
  auto failed = Run(R"({"task":"d"})");
  ASSERT_FALSE(failed.has_value());
  // An error from the swarm fails the Result, with the tool's name put before the swarm's own
  // text, which already begins with "swarm: ".
  EXPECT_EQ(failed.error().Text(), "swarm_spawn: swarm: empty task");
}

TEST(SwarmSpawnSchema, IndentedInOrder) {
  SwarmSpawnTool t;
  // Compared as text, which fixes the two-space indent, the order of members and the lack of a
  // trailing newline; parsing the schema would hide these.
  const std::string s = t.Schema();
  EXPECT_TRUE(s.starts_with("{\n  \"type\": \"object\",\n  \"properties\": {\n    \"task\": {\n      \"type\": \"string\",\n"))
      << s;
  EXPECT_LT(s.find("\"model\""), s.find("\"provider\""));
  EXPECT_TRUE(s.ends_with("  \"required\": [\n    \"task\"\n  ]\n}")) << s;
}

class FakeSender : public TelegramSender {
 public:
  bool Active() override { return active; }
  base::Result<void> SendDocument(const base::Context&, const std::string& path,
                                  const std::string& caption) override {
    sent.push_back("doc " + path + " " + caption);
    return {};
  }
  base::Result<void> SendImage(const base::Context&, const std::string& path,
                               const std::string& caption) override {
    sent.push_back("img " + path + " " + caption);
    if (fail) return base::Fail("telegram bridge is not connected");
    return {};
  }
  bool active = true;
  bool fail = false;
  std::vector<std::string> sent;
};

class TelegramTools : public ::testing::Test {
 protected:
  // The sizes test the KB figure, which is whole division by 1024: 1023 bytes print as 0 KB and
  // 2048 as 2 KB. The files hold nothing but the letter x, so pic.jpeg can be accepted only by its
  // name. sub.png is a folder with a picture's extension.
  void SetUp() override {
    dir = stdfs::canonical(tmp.path());
    ASSERT_TRUE(fs::WriteFile(dir / "pic.jpeg", std::string(1023, 'x')));
    ASSERT_TRUE(fs::WriteFile(dir / "pic.bmp", std::string(2048, 'x')));
    stdfs::create_directories(dir / "sub.png");
    sandbox = NewSandbox(dir.string());
    image.cwd = file.cwd = dir.string();
    // One sandbox is shared by both tools, so Lock and SetPermissions in a test take hold on both
    // at once.
    image.sandbox = file.sandbox = sandbox;
    image.sender = file.sender = sender;
  }
  base::Result<core::ToolResult> Img(const std::string& args) {
    return image.Execute(base::Context::Background(), args, nullptr);
  }
  base::Result<core::ToolResult> Doc(const std::string& args) {
    return file.Execute(base::Context::Background(), args, nullptr);
  }
  fs::TempDir tmp;
  stdfs::path dir;
  std::shared_ptr<Sandbox> sandbox;
  std::shared_ptr<FakeSender> sender = std::make_shared<FakeSender>();
  TelegramSendImageTool image;
  TelegramSendFileTool file;
};

TEST_F(TelegramTools, SendsImagesAndFiles) {
  auto r = Img(R"({"path":"pic.jpeg","caption":"look"})");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_FALSE(r->is_error);
  EXPECT_EQ(ResultText(*r), "sent " + (dir / "pic.jpeg").string() + " to telegram (0 KB)");
  auto bmp = Img(R"({"path":"pic.bmp"})");
  ASSERT_TRUE(bmp.has_value());
  // A file of the wrong type gives a value with is_error set, and the same file then goes through
  // as a document.
  EXPECT_TRUE(bmp->is_error);
  EXPECT_EQ(ResultText(*bmp), (dir / "pic.bmp").string() +
                            " is not a recognised image format (png/jpg/gif/webp); use "
                            "telegram_send_file for arbitrary attachments");
  auto doc = Doc(R"({"path":")" + (dir / "pic.bmp").string() + R"("})");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(ResultText(*doc), "sent " + (dir / "pic.bmp").string() + " to telegram (2 KB)");
  // The image call for pic.bmp left no entry, so it was refused before the sender. A missing
  // caption arrives as an empty string, hence the trailing space in the second entry.
  EXPECT_EQ(sender->sent, (std::vector<std::string>{"img " + (dir / "pic.jpeg").string() + " look",
                                                    "doc " + (dir / "pic.bmp").string() + " "}));
}

TEST_F(TelegramTools, ChecksInOrder) {
  auto empty = Img(R"({"path":""})");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "path is required");

  sender->active = false;
  auto off = Img(R"({"path":"/etc/passwd"})");  // refused before the path is looked at
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(ResultText(*off), "telegram bridge is not connected; cannot send image");
  file.sender = nullptr;
  EXPECT_EQ(ResultText(*Doc(R"({"path":"x"})")), "telegram bridge is not connected; cannot send file");
  // A null sender is answered like an inactive one. Both have to be restored here, or the checks
  // below would stop at the same message.
  file.sender = sender;
  sender->active = true;

  sandbox->Lock();
  // With the bridge active again, the jail is now the check that refuses, and it does so with a
  // failed Result, where the missing bridge gave a value with a message.
  auto jailed = Doc(R"({"path":"/etc/passwd"})");
  ASSERT_FALSE(jailed.has_value());
  EXPECT_TRUE(jailed.error().Text().starts_with("jailed: ")) << jailed.error().Text();
  auto dirpath = Img(R"({"path":"sub.png"})");
  ASSERT_FALSE(dirpath.has_value());
  EXPECT_EQ(dirpath.error().Text(), (dir / "sub.png").string() + " is a directory");
  auto missing = Doc(R"({"path":"nope.txt"})");
  ASSERT_FALSE(missing.has_value());

  // The path lies inside the locked root and names a real picture, so the call gets as far as the
  // sender, whose error text is kept after "send: ".
  sender->fail = true;
  auto failed = Img(R"({"path":"pic.jpeg"})");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "send: telegram bridge is not connected");
}

TEST_F(TelegramTools, PackagedAgentReadScopeApplies) {
  // A packaged agent allowed to read only "docs" may not send other files of the workspace.
  stdfs::create_directories(dir / "docs");
  ASSERT_TRUE(fs::WriteFile(dir / "docs" / "a.txt", "ok"));
  auto perms = std::make_shared<PermissionSet>();
  perms->fs.read = {(dir / "docs").string()};
  // The jail stays off here, so the refusals come from the read scope alone: sending a file counts
  // as reading it.
  sandbox->SetPermissions(perms);
  auto refused = Doc(R"({"path":"pic.bmp"})");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("permission denied: read ")) << refused.error().Text();
  auto refused_image = Img(R"({"path":"pic.jpeg"})");
  ASSERT_FALSE(refused_image.has_value());
  EXPECT_TRUE(Doc(R"({"path":"docs/a.txt"})").has_value());
  // Just docs/a.txt reached the sender; neither refused call did.
  EXPECT_EQ(sender->sent.size(), 1u);
}

}  // namespace
}  // namespace pellix::tools
