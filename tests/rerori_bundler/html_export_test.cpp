/*
 * Checks the HTML page that carries the pod module, first as text and then at work in a browser.
 * The text test looks at how the module and the dock address are placed in the template. The
 * browser tests render a page to a temporary file, and Drive has a Node script open it in headless
 * Chromium, type commands and return what the page shows as JSON. One uses the plain module with
 * no dock address, the other a module packed with a database and an address that needs escaping.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"
#include "chromadb/database.h"
#include "rerori_bundler/embedded_wasm.h"
#include "rerori_bundler/manager.h"
#include "support/tree_paths.h"
#include "vuz_artifact/artifact.h"
#include "vuz_artifact/gzip.h"
#include "vuz_artifact/wasm_sections.h"

namespace talmo::rerori_bundler {
namespace {

namespace stdfs = std::filesystem;

TEST(RenderHTMLTemplateTest, PlacesModuleAndDockURL) {
  // The length is given because the text starts with a zero byte. Five bytes leave two in the last
  // group, which encode to three characters and one "=".
  EXPECT_EQ(base64Encode(std::string("\0asm\xff", 5)), "AGFzbf8=");
  const std::string plain = renderHTMLTemplate("QUJD", "");
  EXPECT_NE(plain.find("const WASM_B64 = \"QUJD\";"), std::string::npos);
  // An empty address becomes a JavaScript null, not an empty string.
  EXPECT_NE(plain.find("const DOCK_URL = null;"), std::string::npos);
  // No placeholder may be left in the finished page.
  EXPECT_EQ(plain.find("{{"), std::string::npos);
  EXPECT_TRUE(plain.starts_with("<!DOCTYPE html>"));

  // Whatever the URL holds, it stays inside its string literal and the script element.
  const std::string nasty = "https://h/\"</script><script>alert(1)</script>\\\n&";
  const std::string page = renderHTMLTemplate("QUJD", nasty);
  const std::string want = "const DOCK_URL = " + base::json::Quote(nasty) + ";";
  EXPECT_NE(page.find(want), std::string::npos);
  EXPECT_EQ(base::json::Quote(nasty),
            R"("https://h/\"\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e\\\n\u0026")");
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
}

// Builds the module with a database of two events: the database is serialised to JSON, compressed,
// and appended as a custom section. The section holds gzip data, not bare JSON.
std::string ExportPackedModule() {
  auto db = chromadb::New();
  auto events = db->CreateCollection("events", 0);
  EXPECT_TRUE(events);
  EXPECT_TRUE(events->Add({{"ev-1", "linker failed on missing symbol", {}, {}},
                           {"ev-2", "tests passed after retry", {}, {}}}));
  auto json = db->MarshalBinary();
  auto gz = vuz_artifact::deterministicGZIP(*json);
  auto packed = vuz_artifact::PackCustomSections(TemplateWASM(), {{std::string(vuz_artifact::kChromaDBSection), *gz}});
  EXPECT_TRUE(packed);
  return *packed;
}

// What the page showed: the state after booting, and in "after" one text for each command, in the
// order typed. It stays empty when the browser run fails, so tests check its size before they
// index it.
struct Driven {
  std::string boot, badge, title, loading;
  std::vector<std::string> after;
};

// Opens the page in headless Chromium and types the commands into its terminal.
Driven Drive(const stdfs::path& page, const std::vector<std::string>& commands, const stdfs::path& work) {
  auto chromium = base::proc::LookPath("chromium");
  auto node = base::proc::LookPath("node");
  base::json::Writer w;
  // The commands travel in a file as a JSON array, so quotes and spaces in them need no shell
  // escaping.
  w.Strings(commands);
  EXPECT_TRUE(base::fs::WriteFile(work / "commands.json", w.str()));
  base::proc::Command c;
  c.argv = {node->string(), "--no-warnings", "--experimental-websocket",
            (testsupport::SourceDir() / "tests" / "rerori_bundler" / "page_drive.mjs").string(), chromium->string(),
            page.string(), (work / "commands.json").string()};
  base::proc::Output partial;
  // The time limit covers the start of the browser and all the commands together.
  auto r = base::proc::Run(base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2)), c, &partial);
  Driven d;
  if (!r) {
    ADD_FAILURE() << r.error().Text() << "\n" << partial.err;
    return d;
  }
  auto v = base::json::Parse(r->out);
  if (!v) {
    // The failure is recorded and the empty result returned, so that the caller's size check ends
    // its test.
    ADD_FAILURE() << r->out;
    return d;
  }
  d.boot = (*v)["boot"].get<std::string>();
  d.badge = (*v)["badge"].get<std::string>();
  d.title = (*v)["title"].get<std::string>();
  d.loading = (*v)["loading"].get<std::string>();
  for (const auto& a : (*v)["after"]) d.after.push_back(a.get<std::string>());
  return d;
}

class PageInChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three things have to be present: the browser, Node to drive it, and the module itself. A
    // test is skipped when one is missing.
    if (!base::proc::LookPath("chromium")) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh installs it)";
    if (!base::proc::LookPath("node")) GTEST_SKIP() << "node is not installed";
    if (!HasEmbeddedWASM()) GTEST_SKIP() << "this build carries no pod runtime module";
  }
  base::fs::TempDir tmp{"rerori-page"};
};

TEST_F(PageInChromiumTest, CarriedModulePageAnswersHelp) {
  const stdfs::path page = tmp.path() / "rerori.html";
  ASSERT_TRUE(base::fs::WriteFile(page, renderHTMLTemplate(base64Encode(TemplateWASM()), "")));
  Driven d = Drive(page, {"help", "db status", "cd ..", "df", "events", "nosuch", "export"}, tmp.path());
  ASSERT_EQ(d.after.size(), 7u) << d.boot;
  EXPECT_EQ(d.title, "RER Ori — Portable Decentralized Virtual Environment");
  EXPECT_EQ(d.loading, "none");
  EXPECT_EQ(d.badge, "SOLO");
  EXPECT_NE(d.boot.find("Embedded Chroma DB (0 collections)"), std::string::npos) << d.boot;
  EXPECT_EQ(d.boot.find("Docked"), std::string::npos) << d.boot;
  EXPECT_NE(d.after[0].find("rerori@solo:~$ help\nRER Ori — Available Commands\n\n  Filesystem\n"
                            "    ls [-la] [path]        List directory contents\n"),
            std::string::npos)
      << d.after[0];
  EXPECT_NE(d.after[0].find("    resolutions [error-id] Read error resolutions\n"), std::string::npos) << d.after[0];
  EXPECT_NE(d.after[1].find("Schema:      talmo.chromadb.v1\nCollections: 0\nDocuments:   0"), std::string::npos)
      << d.after[1];
  // The pod starts in its home directory and cannot leave it upwards.
  EXPECT_NE(d.after[2].find("cd: ..: No such directory"), std::string::npos) << d.after[2];
  // The line breaks inside one write start new lines.
  EXPECT_NE(d.after[3].find("% /home/rerori\n"), std::string::npos) << d.after[3];
  EXPECT_NE(d.after[3].find("\ntmpfs"), std::string::npos) << d.after[3];
  // A fresh pod has no collections, so the shortcut command reports the missing one instead of
  // printing nothing.
  EXPECT_NE(d.after[4].find("db: collection not found: events"), std::string::npos) << d.after[4];
  EXPECT_NE(d.after[5].find("rerori: nosuch: command not found"), std::string::npos) << d.after[5];
  // Nothing is exported or encrypted, and the page does not claim otherwise.
  EXPECT_NE(d.after[6].find("export: not available in this build (on the host: talmo vuz pod bundle)"),
            std::string::npos)
      << d.after[6];
  EXPECT_EQ(d.after[6].find("Encrypted"), std::string::npos) << d.after[6];
}

TEST_F(PageInChromiumTest, PackedModuleWithDockURL) {
  const stdfs::path page = tmp.path() / "packed.html";
  // The quote and the closing tag would break the page if they were not escaped, yet they must
  // come back unchanged in the boot text and in the net status output.
  const std::string dock = "http://dock.test/\"</script>";
  ASSERT_TRUE(base::fs::WriteFile(page, renderHTMLTemplate(base64Encode(ExportPackedModule()), dock)));
  Driven d = Drive(page, {"db collections", "db query events linker", "net status"}, tmp.path());
  ASSERT_EQ(d.after.size(), 3u) << d.boot;
  EXPECT_NE(d.boot.find("Embedded Chroma DB (1 collections)"), std::string::npos) << d.boot;
  EXPECT_NE(d.boot.find("Docked to " + dock + "\n  Session: cs-"), std::string::npos) << d.boot;
  EXPECT_EQ(d.badge, "BRIDGED");
  EXPECT_NE(d.after[0].find("events           documents=2 dimension=384"), std::string::npos) << d.after[0];
  EXPECT_NE(d.after[1].find("ev-1\tlinker failed on missing symbol"), std::string::npos) << d.after[1];
  // The second event does not contain the word searched for and must not be listed.
  EXPECT_EQ(d.after[1].find("ev-2"), std::string::npos) << d.after[1];
  EXPECT_NE(d.after[2].find("Mode: bridged  Dock: " + dock + "  WS: connected"), std::string::npos) << d.after[2];
}

}  // namespace
}  // namespace talmo::rerori_bundler
