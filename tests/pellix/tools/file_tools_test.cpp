/*
 * Tests the read, write and edit tools and the path helpers beside them against real files in a
 * temporary folder. A test passes a JSON argument string to a tool, then compares the returned
 * text, details or error, and for writes also the file on disk. The second fixture builds a tree
 * of symbolic links and runs the three tools over it, once under the jail and once under declared
 * scopes. Both fixtures first take the canonical form of the temporary folder, because expected
 * messages are compared as whole path strings.
 */
#include "pellix/tools/file_tools.h"
#include "pellix/tools/edit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/fs.h"
#include "base/json.h"

namespace pellix::tools {
namespace {

namespace stdfs = std::filesystem;
namespace fs = talmo::base::fs;
namespace json = talmo::base::json;

// Gives a marker when the first block is not text, so a wrong block type shows up as a failed
// comparison and not as a null dereference.
std::string Text(const core::ToolResult& r) {
  const auto* t = r.content.at(0).get<provider::TextBlock>();
  return t ? t->text : "<not text>";
}
json::Value Details(const core::ToolResult& r) { return std::any_cast<json::Value>(r.details); }

class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = stdfs::canonical(tmp.path()); }
  // Makes the parent folders first, so a name such as "sub/f" works. It has to return void,
  // because ASSERT_TRUE leaves the function with a plain return; a failure ends Put and not the
  // calling test.
  void Put(const std::string& name, std::string_view data) {
    stdfs::create_directories((dir / name).parent_path());
    ASSERT_TRUE(fs::WriteFile(dir / name, data));
  }
  // Builds a new tool for each call, so a test that assigns sandbox halfway gets it on the next
  // Read. Until then sandbox is null and no jail applies.
  base::Result<core::ToolResult> Read(const std::string& args) {
    ReadTool t(dir.string(), sandbox);
    return t.Execute(base::Context::Background(), args, nullptr);
  }
  fs::TempDir tmp;
  stdfs::path dir;
  std::shared_ptr<Sandbox> sandbox;
};

std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "l" + std::to_string(i) + "\n";
  return s;
}

TEST_F(FileToolsTest, ReadWindowsAndCaps) {
  Put("empty", "");
  Put("one", "only");
  Put("crlf", "a\r\nb\r\n");
  Put("five", Lines(1, 5));
  // 3000 lines make 16893 bytes, so this file passes the 2000 line cap but stays under the 51200
  // byte cap, and only the line flag can be set.
  Put("big", Lines(1, 3000));
  std::string wide;
  while (wide.size() < 60000) wide += "0123456789abcdefghij0123456789abcdefghij\n";
  // A full line is 41 bytes, so 60000 bytes stay under the line cap. The first 51200 bytes hold
  // 1248 full lines (51168 bytes) and 32 bytes of the next, hence total_lines 1249 in the last
  // row: once the byte cap is hit, only the kept part is counted.
  wide.resize(60000);
  Put("wide", wide);
  // The caller's own limit does not set lines_cut: offset 2 with limit 2 returns l2 and l3 of five
  // lines with both flags false. A limit of 2001 is held to 2000 and does set it. Offset 0 and
  // limit -1 act like missing values, and offset 9 in a file of 5 lines reports start_line 6, one
  // past the end.
  struct Case {
    std::string args;
    // A last line without a newline gets one: "only" reads as "only\n", and the wide file, cut in
    // mid-line, gets one before the blank line and the note.
    std::string text;
    int64_t start_line, total_lines;
    bool lines_cut = false, bytes_cut = false;
  } cases[] = {
      {R"({"path":"empty"})", "", 1, 0},
      {R"({"path":"one"})", "only\n", 1, 1},
      {R"({"path":"crlf"})", "a\r\nb\r\n", 1, 2},
      {R"({"path":"five","offset":2,"limit":2})", "l2\nl3\n", 2, 5},
      {R"({"path":"five","offset":0,"limit":-1})", Lines(1, 5), 1, 5},
      {R"({"path":"five","offset":4,"limit":100})", "l4\nl5\n", 4, 5},
      {R"({"path":"five","offset":9})", "", 6, 5},
      {R"({"path":"big"})", Lines(1, 2000) + "\n... [truncated at 2000 lines]\n", 1, 3000, true},
      {R"({"path":"big","offset":2001})", Lines(2001, 3000), 2001, 3000},
      {R"({"path":"big","limit":2001})", Lines(1, 2000) + "\n... [truncated at 2000 lines]\n", 1, 3000, true},
      {R"({"path":"wide"})", wide.substr(0, 51200) + "\n\n... [truncated at 51200 bytes]\n", 1, 1249, false, true},
  };
  for (const auto& c : cases) {
    auto r = Read(c.args);
    ASSERT_TRUE(r) << c.args << ": " << r.error().Text();
    EXPECT_EQ(Text(*r), c.text) << c.args;
    json::Value d = Details(*r);
    EXPECT_EQ(d["path"], (dir / json::Parse(c.args)->at("path").get<std::string>()).string());
    EXPECT_EQ(d["start_line"], c.start_line) << c.args;
    EXPECT_EQ(d["total_lines"], c.total_lines) << c.args;
    EXPECT_EQ(d["lines_truncated"], c.lines_cut) << c.args;
    EXPECT_EQ(d["bytes_truncated"], c.bytes_cut) << c.args;
    EXPECT_FALSE(r->is_error);
  }
  // Member order of the details.
  EXPECT_EQ(json::Marshal(Details(*Read(R"({"path":"one"})"))),
            R"({"path":")" + (dir / "one").string() +
                R"(","start_line":1,"lines_truncated":false,"bytes_truncated":false,"total_lines":1})");
}

TEST_F(FileToolsTest, ReadRefusalsAndBinary) {
  // The two sit on either side of the binary check's window: a zero byte at index 8191 is the last
  // of the first 8192 bytes and is found, one at index 8192 is not.
  std::string at8191(9000, 'a'), at8192(9000, 'a');
  at8191[8191] = '\0';
  at8192[8192] = '\0';
  Put("bin1", at8191);
  Put("bin2", at8192);
  Put("sub/f", "x");
  EXPECT_EQ(Read(R"({"path":"bin1"})").error().Text(), "bin1 looks binary; refusing to read as text");
  EXPECT_TRUE(Read(R"({"path":"bin2"})"));
  EXPECT_EQ(Read(R"({"path":"sub"})").error().Text(), "sub is a directory");
  // An ordinary blocking open of a pipe for reading waits for a writer, so the test would hang
  // here if the tool opened it that way.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(Text(*Read(R"({"path":"fifo"})")), "");  // nobody writes: empty, not a hang
  EXPECT_EQ(Read(R"({"path":""})").error().Text(), "path is required");
  EXPECT_EQ(Read(R"({"path":7})").error().Text().rfind("invalid args: ", 0), 0u);
  EXPECT_EQ(Read("[1]").error().Text().rfind("invalid args: ", 0), 0u);
  EXPECT_EQ(Read(R"({"path":"missing"})").error().Text(),
            "stat " + (dir / "missing").string() + ": no such file or directory");

  // The root is dir/sub while the tool still resolves names against dir, so "bin2" lands outside
  // the root although the same read succeeded above.
  sandbox = NewSandbox((dir / "sub").string());
  sandbox->Lock();
  EXPECT_EQ(Read(R"({"path":"bin2"})").error().Text().rfind("jailed: path \"" + (dir / "bin2").string(), 0), 0u);
  // Inside the jail the directory message shows the root-relative name.
  stdfs::create_directories(dir / "sub" / "inner");
  EXPECT_EQ(Read(R"({"path":"sub/inner"})").error().Text(), "./inner is a directory");
}

TEST_F(FileToolsTest, ReadImages) {
  // The lengths are given because the data holds zero bytes; built from the pointer alone, the
  // strings would stop at the first one.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  const std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF", 10);
  Put("A.PNG", png);
  Put("jpeg-inside.png", jpeg);
  Put("plain.jpg", "not an image at all");
  Put("png-inside.txt", png);
  struct Case {
    std::string path, mime, data;
  } cases[] = {
      {"A.PNG", "image/png", png},
      {"jpeg-inside.png", "image/jpeg", jpeg},
      {"plain.jpg", "image/jpeg", "not an image at all"},
  };
  // The bytes win over the extension: JPEG data named .png is reported as image/jpeg. When the
  // bytes are not recognised, as in plain.jpg, the extension decides.
  for (const auto& c : cases) {
    auto r = Read(R"({"path":")" + c.path + "\"}");
    ASSERT_TRUE(r) << c.path;
    const auto* im = r->content.at(0).get<provider::ImageBlock>();
    ASSERT_NE(im, nullptr) << c.path;
    EXPECT_EQ(im->mime_type, c.mime);
    EXPECT_EQ(im->data, c.data);
    EXPECT_FALSE(r->details.has_value());
  }
  // The extension decides whether a file is treated as an image at all. PNG data named .txt takes
  // the text path, where the zero byte at index 8 makes it binary.
  EXPECT_EQ(Read(R"({"path":"png-inside.txt"})").error().Text(), "png-inside.txt looks binary; refusing to read as text");

  EXPECT_EQ(ImageMIME("a.b/c"), "");
  EXPECT_EQ(ImageMIME("x.WebP"), "image/webp");
  EXPECT_EQ(SniffImageMIME("GIF89a..."), "image/gif");
  EXPECT_EQ(SniffImageMIME("RIFF1234WEBP"), "image/webp");
  EXPECT_EQ(SniffImageMIME("RIFF1234WEB"), "");
}

TEST_F(FileToolsTest, WriteCreatesFoldersAndCounts) {
  WriteTool t(dir.string(), nullptr);
  auto ctx = base::Context::Background();
  // A last line without a newline is counted, so "a\nb" is 2 lines and "x\n" is 1. The second row
  // writes 2 bytes over 3, so a leftover byte would show when the file is read back.
  struct Case {
    std::string path, content;
    int64_t lines;
  } cases[] = {
      {"new/deep/file.txt", "a\nb", 2},
      {"new/deep/file.txt", "x\n", 1},  // overwrites
      {"empty.txt", "", 0},
  };
  for (const auto& c : cases) {
    json::Value args = json::Value::object();
    args["path"] = c.path;
    args["content"] = c.content;
    auto r = t.Execute(ctx, json::Marshal(args), nullptr);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(Text(*r), c.content);
    EXPECT_EQ(json::Marshal(Details(*r)), R"({"path":")" + (dir / c.path).string() + R"(","bytes":)" +
                                              std::to_string(c.content.size()) + R"(,"total_lines":)" +
                                              std::to_string(c.lines) + R"(,"start_line":1})");
    EXPECT_EQ(fs::ReadFile(dir / c.path).value_or("?"), c.content);
  }
  EXPECT_TRUE(stdfs::is_directory(dir / "new/deep"));
  EXPECT_EQ(t.Execute(ctx, R"({"content":"x"})", nullptr).error().Text(), "path is required");

  auto sb = NewSandbox((dir / "new").string());
  sb->Lock();
  WriteTool jailed(dir.string(), sb);
  EXPECT_EQ(jailed.Execute(ctx, R"({"path":"../escape","content":"x"})", nullptr).error().Text().rfind("jailed: ", 0), 0u);
  // The first check is where "../escape" leads from dir, the second where it would lead if it were
  // resolved from the jail root dir/new.
  EXPECT_FALSE(stdfs::exists(dir.parent_path() / "escape"));
  EXPECT_FALSE(stdfs::exists(dir / "escape"));
}

// The root "proj" is given through an alias link. Inside it: link-out -> outside/sub,
// link-in -> proj/sub, file-out -> outside/x.txt, file-in -> sub/in.txt (relative),
// dangling-out -> outside/new.txt, dangling-in -> sub/new.txt, loop -> loop.
class FileToolLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = stdfs::canonical(tmp.path());
    proj = base / "proj";
    // The tools are given alias while link-in points through proj, so the inside check works only
    // if root and path are both resolved before they are compared.
    alias = base / "alias";
    stdfs::create_directories(proj / "sub");
    stdfs::create_directories(base / "outside" / "sub");
    stdfs::create_directory_symlink(proj, alias);
    stdfs::create_symlink(base / "outside" / "sub", proj / "link-out");
    stdfs::create_symlink(proj / "sub", proj / "link-in");
    stdfs::create_symlink(base / "outside" / "x.txt", proj / "file-out");
    stdfs::create_symlink("sub/in.txt", proj / "file-in");
    stdfs::create_symlink(base / "outside" / "new.txt", proj / "dangling-out");
    stdfs::create_symlink("sub/new.txt", proj / "dangling-in");
    stdfs::create_symlink("loop", proj / "loop");
  }
  // Has to run before each case, since an edit looks for the original text and the checks compare
  // whole contents.
  void Reset() {
    ASSERT_TRUE(fs::WriteFile(proj / "sub" / "in.txt", "in\n", 0644, true));
    ASSERT_TRUE(fs::WriteFile(proj / "x.txt", "x\n", 0644, true));
    ASSERT_TRUE(fs::WriteFile(base / "outside" / "x.txt", "secret\n", 0644, true));
    ASSERT_TRUE(fs::WriteFile(base / "outside" / "sub" / "y", "secret\n", 0644, true));
  }
  struct Tools {
    ReadTool read;
    WriteTool write;
    EditTool edit;
  };
  // The tools at the alias, under the jail on the alias or (jail off) with the alias as the only
  // declared read and write scope.
  Tools MakeTools(bool jail) {
    auto sb = NewSandbox(alias.string());
    if (jail) {
      sb->Lock();
    } else {
      auto p = std::make_shared<PermissionSet>();
      p->fs.read = p->fs.write = {alias.string()};
      sb->SetPermissions(p);
    }
    return {ReadTool(alias.string(), sb), WriteTool(alias.string(), sb), EditTool(alias.string(), sb)};
  }
  // Pastes path in unescaped, so it must hold no quotes or backslashes. extra brings its own
  // leading comma, or is empty for a read.
  static std::string Args(const std::string& path, const std::string& extra) {
    return R"({"path":")" + path + "\"" + extra + "}";
  }
  fs::TempDir tmp;
  stdfs::path base, proj, alias;
};

TEST_F(FileToolLinksTest, PathsThatLeadOutsideAreRefused) {
  auto ctx = base::Context::Background();
  for (bool jail : {true, false}) {
    auto [read, write, edit] = MakeTools(jail);
    // x.txt exists in proj and in outside. link-out/../x.txt follows the link to outside/sub,
    // steps back to outside and names outside/x.txt; dropping "link-out/.." as text would give
    // proj/x.txt and let it pass. The targets called new do not exist yet, so a write that got
    // through would create them outside.
    for (std::string p : {"link-out/../x.txt", "link-out/y", "file-out", "dangling-out", "loop", "../outside/x.txt",
                          "link-out/../new.txt", "link-out/new/f"}) {
      Reset();
      const std::string shown = (alias / p).string();
      // The three tools run before the checks, so the file checks after the inner loop cover them
      // together.
      const std::vector<std::pair<std::string, base::Result<core::ToolResult>>> results = {
          {"read", read.Execute(ctx, Args(p, ""), nullptr)},
          {"write", write.Execute(ctx, Args(p, R"(,"content":"pwned\n")"), nullptr)},
          {"edit", edit.Execute(ctx, Args(p, R"(,"edits":[{"oldText":"secret","newText":"pwned"}])"), nullptr)},
      };
      for (const auto& [tool, r] : results) {
        ASSERT_FALSE(r) << tool << " " << p << " jail=" << jail;
        const std::string err = r.error().Text();
        std::string want;
        if (p == "loop") {
          want = (jail ? "sandbox path: resolve " : "permission path: resolve ") + shown +
                 ": too many levels of symbolic links";
        } else if (jail) {
          want = "jailed: path \"" + shown + "\" is outside sandbox root \"" + alias.string() +
                 "\" (use /unjail to disable)";
        } else {
          want = "permission denied: " + std::string(tool == "read" ? "read" : "write") + " \"" + shown +
                 "\" is outside declared scopes";
        }
        EXPECT_EQ(err, want) << tool << " " << p;
      }
      EXPECT_EQ(fs::ReadFile(base / "outside" / "x.txt").value_or(""), "secret\n") << p;
      EXPECT_EQ(fs::ReadFile(base / "outside" / "sub" / "y").value_or(""), "secret\n") << p;
      EXPECT_FALSE(stdfs::exists(base / "outside" / "new.txt")) << p;
      EXPECT_FALSE(stdfs::exists(base / "outside" / "sub" / "new")) << p;
    }
  }
}

TEST_F(FileToolLinksTest, PathsThatStayInsideWork) {
  auto ctx = base::Context::Background();
  for (bool jail : {true, false}) {
    auto [read, write, edit] = MakeTools(jail);
    struct Case {
      std::string path, lands;  // the argument, and the file under proj it names
    } cases[] = {
        {"link-in/in.txt", "sub/in.txt"},
        {"link-in/../x.txt", "x.txt"},
        {"file-in", "sub/in.txt"},
        {"sub/../x.txt", "x.txt"},
        {(alias / "sub/in.txt").string(), "sub/in.txt"},
    };
    for (const auto& c : cases) {
      Reset();
      const std::string before = fs::ReadFile(proj / c.lands).value_or("?");
      auto r = read.Execute(ctx, Args(c.path, ""), nullptr);
      ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
      EXPECT_EQ(Text(*r), before) << c.path;
      auto e = edit.Execute(ctx, Args(c.path, R"(,"edits":[{"oldText":")" + before.substr(0, 1) + R"(","newText":"E"}])"),
                            nullptr);
      ASSERT_TRUE(e) << c.path << ": " << e.error().Text();
      EXPECT_EQ(fs::ReadFile(proj / c.lands).value_or(""), "E" + before.substr(1)) << c.path;
      auto w = write.Execute(ctx, Args(c.path, R"(,"content":"w\n")"), nullptr);
      ASSERT_TRUE(w) << c.path << ": " << w.error().Text();
      EXPECT_EQ(fs::ReadFile(proj / c.lands).value_or(""), "w\n") << c.path;
    }
    EXPECT_TRUE(stdfs::is_symlink(proj / "file-in"));  // written through, not replaced

    // New files: through a dangling link inside, and in folders made along the way.
    for (const auto& [path, lands] : std::vector<std::pair<std::string, std::string>>{
             {"dangling-in", "sub/new.txt"}, {"new/dir/f.txt", "new/dir/f.txt"}, {"link-in/n1/n2/f", "sub/n1/n2/f"},
             {"new/../new2/f", "new2/f"}}) {
      auto w = write.Execute(ctx, Args(path, R"(,"content":"n")"), nullptr);
      ASSERT_TRUE(w) << path << ": " << w.error().Text();
      EXPECT_EQ(fs::ReadFile(proj / lands).value_or(""), "n") << path;
      // Clears what a row may have made. The last row needs "new" to be absent, as it steps back
      // through a folder that does not exist, and dangling-in has to dangle again for the second
      // pass of the jail loop. Removing an absent path is no error.
      stdfs::remove_all(proj / "new");
      stdfs::remove_all(proj / "new2");
      stdfs::remove_all(proj / "sub" / "n1");
      stdfs::remove(proj / "sub" / "new.txt");
    }
  }
}

TEST(FileTools, SchemasAndResolve) {
  EXPECT_EQ(ReadTool("", nullptr).Schema(),
            R"({"type":"object","properties":{"path":{"type":"string"},"offset":{"type":"integer"},"limit":{"type":"integer"}},"required":["path"]})");
  EXPECT_EQ(WriteTool("", nullptr).Schema(),
            R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]})");
  EXPECT_EQ(ResolvePath("/w", "/abs//x"), "/abs//x");
  EXPECT_EQ(ResolvePath("/w", "a/../b/./c"), "/w/a/../b/./c");  // ".." is for link resolution to apply
  EXPECT_EQ(ResolvePath("/", "x"), "/x");
  EXPECT_EQ(ResolvePath("/w", "~/x"), "/w/~/x");
  auto edit_schema = talmo::base::json::Parse(EditTool("", nullptr).Schema());
  ASSERT_TRUE(edit_schema);
  // This schema is parsed first, so its spacing is free, but the order inside the required arrays
  // still counts.
  EXPECT_EQ(edit_schema->at("required"), json::Parse(R"(["path","edits"])").value());
  EXPECT_EQ(edit_schema->at("properties").at("edits").at("items").at("required"),
            json::Parse(R"(["oldText","newText"])").value());
}

}  // namespace
}  // namespace pellix::tools
