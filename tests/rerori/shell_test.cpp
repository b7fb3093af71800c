// The pod shell run natively against a scripted host: start-up, the commands and their failures.
#include "internal/shell/shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "chromadb/database.h"
#include "fake_host.h"
#include "internal/jsonlite/json.h"
#include "internal/tools/busybox.h"
#include "openssl_check.h"

namespace talmo::rerori::shell {
namespace {

namespace stdfs = std::filesystem;

const std::string kRed = "\033[31m", kReset = "\033[0m";

// Builds the exact line expected for a failed command; the newline comes after the colour reset.
std::string Red(const std::string& line) { return kRed + line + kReset + "\n"; }

// One run of the shell taken apart. prompts[i] is the prompt at which command i was entered and
// outputs[i] what that command printed. Standard error is not divided by command, so tests compare
// it as one string in command order.
struct Session {
  int status = -1;
  std::string banner;               // everything before the first prompt
  std::vector<std::string> prompts;  // each prompt shown
  std::vector<std::string> outputs;  // standard output of each command, in order
  std::string err;
};

// Splits standard output at the prompts ("rerori@<mode>:<dir>$ ").
Session Split(int status, const std::string& out, const std::string& err) {
  Session r;
  r.status = status;
  r.err = err;
  // When start-up fails there is no prompt: the search gives npos, the banner takes all of the
  // output and the loop does not run.
  size_t pos = out.find("rerori@");
  r.banner = out.substr(0, pos);
  while (pos != std::string::npos) {
    const size_t end = out.find("$ ", pos);
    // The + 2 takes in the "$ " itself. For "rerori@solo:~$ " at position 0, end is 13 and the
    // prompt is the 15 characters from 0.
    r.prompts.push_back(out.substr(pos, end + 2 - pos));
    const size_t next = out.find("rerori@", end);
    // A prompt followed by another one yields an entry even when nothing was printed between them,
    // which keeps indexes in step with the commands. The last prompt yields one only if text
    // follows it. In that case next is npos, and the huge count that results is cut by substr to
    // the rest of the text. Output that itself contains "rerori@" would be split wrongly.
    if (next != std::string::npos || end + 2 < out.size()) r.outputs.push_back(out.substr(end + 2, next - end - 2));
    pos = next;
  }
  return r;
}

class ShellTest : public ::testing::Test {
 protected:
  // Runs a new shell over the given lines. Only the input queue and the captured text are reset;
  // the environment, the POST handler, read_error and the files on disk stay, so a second call in
  // a test acts like a later start of the same pod.
  Session Start(std::vector<std::string> lines) {
    host.input = std::move(lines);
    host.next = 0;
    host.out.clear();
    host.err.clear();
    Shell shell(host, world.paths);
    const int status = shell.Run();
    return Split(status, host.out, host.err);
  }
  std::string Home() const { return world.paths.home; }
  // Stores two collections of two documents each. The ASSERT macros need a function returning
  // void, and a failure leaves only this helper, with the test marked as failed.
  void SaveDatabase(const stdfs::path& path) {
    auto db = talmo::chromadb::New();
    // The 0 leaves the vector size open; once documents are stored, `db collections` reports
    // dimension=384.
    auto events = db->CreateCollection("events", 0);
    ASSERT_TRUE(events);
    ASSERT_TRUE(events->Add({{"e1", "build failed in parser", {}, {}}, {"e2", "tests passed", {}, {}}}));
    auto res = db->CreateCollection("resolutions", 0);
    ASSERT_TRUE(res);
    talmo::chromadb::Record r1{"r1", "fixed the parser", {}, {}};
    r1.Metadata["error_event_id"] = "e1";
    talmo::chromadb::Record r2{"r2", "other fix", {}, {}};
    // No event e7 exists, so this record must stay out of the answer for e1.
    r2.Metadata["error_event_id"] = "e7";
    ASSERT_TRUE(res->Add({r1, r2}));
    ASSERT_TRUE(db->Save(path));
  }

  FakeWorld world;
  FakeHost host;
};

// Running out of input is the normal way to end and gives status 0, while a failed read gives
// status 1 and a message.
TEST_F(ShellTest, StartsAndEndsWithTheInput) {
  Session r = Start({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.prompts, std::vector<std::string>{"rerori@solo:~$ "});
  EXPECT_TRUE(r.outputs.empty());
  EXPECT_NE(r.banner.find("TALMO RER Ori"), std::string::npos);
  EXPECT_NE(r.banner.find("Embedded Chroma DB (0 collections)"), std::string::npos);
  EXPECT_NE(r.banner.find("(simulated enclave)"), std::string::npos);
  EXPECT_EQ(r.err, "");

  // The fake host reports this only after the queued lines are used up, so pwd still runs first.
  host.read_error = "input/output error";
  r = Start({"pwd"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "rerori: read error: input/output error\n");
}

// The database is opened before the first prompt. A file that is there but cannot be used stops
// the start with status 1, whereas a missing one does not.
TEST_F(ShellTest, DatabaseAtBoot) {
  // Without TALMO_VUZ_DB the default path; a missing file is an empty database.
  Session r = Start({"db status"});
  EXPECT_EQ(r.outputs.at(0), "Database:    " + Home() + "/.talmo/chromadb.json\nCollections: 0\nDocuments:   0\n");

  const stdfs::path file = world.tmp.path() / "db.json";
  // The blanks and the newline around the path must be trimmed; the status output below shows the
  // bare path.
  host.env["TALMO_VUZ_DB"] = "  " + file.string() + " \n";
  SaveDatabase(file);
  r = Start({"db status", "db collections"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.banner.find("Embedded Chroma DB (2 collections)"), std::string::npos);
  EXPECT_EQ(r.outputs.at(0), "Database:    " + file.string() + "\nCollections: 2\nDocuments:   4\n");
  EXPECT_EQ(r.outputs.at(1), "events           documents=2 dimension=384\nresolutions      documents=2 dimension=384\n");

  // Valid JSON with an unknown schema version, so the refusal comes from the version check and not
  // from the parser.
  ASSERT_TRUE(base::fs::WriteFile(file, R"({"schema_version":"x","collections":[]})"));
  r = Start({"db status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "rerori: boot failed: open embedded Chroma database: chromadb: unsupported schema \"x\"\n");
  EXPECT_TRUE(r.prompts.empty());

  // A database path that is a directory cannot be read.
  host.env["TALMO_VUZ_DB"] = world.tmp.path().string();
  r = Start({});
  EXPECT_EQ(r.status, 1);
  // Only the start of the message is compared, since the rest depends on the path and the system's
  // error text.
  EXPECT_EQ(r.err.rfind("rerori: boot failed: open embedded Chroma database: read ", 0), 0u) << r.err;
}

// The file is placed at the default path, so no environment variable is needed. Commands that fail
// still take up an index in outputs, with empty text, which is why the checks below skip numbers.
TEST_F(ShellTest, DatabaseCommands) {
  SaveDatabase(stdfs::path(Home()) / ".talmo" / "chromadb.json");
  Session r = Start({"db get events", "db get events e2", "db get events nope", "db get", "db get nothing",
                 "db query events parser failed", "db query events", "db frobnicate", "events",
                 "events tests passed", "resolutions", "resolutions e1"});
  EXPECT_EQ(r.outputs.at(0), "e1\tbuild failed in parser\ne2\ttests passed\n");
  EXPECT_EQ(r.outputs.at(1), "e2\ttests passed\n");
  // The numbers are distances and the nearest document comes first. 2/sqrt(21) is about 0.43644,
  // which leaves 0.56356; a document that shares nothing with the query gets 1.00000.
  EXPECT_EQ(r.outputs.at(5).substr(0, 8), "0.56356\t");  // 1 - 2/sqrt(3*7): two shared features
  EXPECT_NE(r.outputs.at(5).find("\te1\tbuild failed in parser\n1.00000\te2\ttests passed\n"), std::string::npos);
  // Without an argument `events` prints the same as `db get events`; with text it searches, as the
  // next check shows.
  EXPECT_EQ(r.outputs.at(8), r.outputs.at(0));
  // The query equals e2's text, so its distance is 0 and it moves ahead of e1. The 25 characters
  // are that whole line plus the first digit of the next distance.
  EXPECT_EQ(r.outputs.at(9).substr(0, 25), "0.00000\te2\ttests passed\n1");
  EXPECT_EQ(r.outputs.at(10), "r1\tfixed the parser\nr2\tother fix\n");
  // Skips the seven characters of the distance, such as 0.56356, whose value is not the point
  // here. What is left shows that r1, linked to e1, is the only record returned.
  EXPECT_EQ(r.outputs.at(11).substr(7), "\tr1\tfixed the parser\n");
  EXPECT_EQ(r.err, Red("chromadb: document \"nope\" not found") + Red("db get: usage: db get <collection> [id]") +
                       Red("chromadb: collection not found: nothing") +
                       Red("db query: usage: db query <collection> <text>") + Red("db: unknown subcommand \"frobnicate\""));
}

// The commands build on each other's files and directories, so their order matters, and adding one
// in the middle shifts every later index.
TEST_F(ShellTest, FileTools) {
  Session r = Start({"write notes.txt \"hello  world\" 'and more'", "cat notes.txt", "mkdir a/b", "cd a", "pwd",
                 "write b/x.md one\\two", "cd ..", "ls", "ls -l a", "cp notes.txt a/copy.txt", "mv a/copy.txt a/b/moved.txt",
                 "find a -name *.md", "find a", "wc notes.txt", "grep world notes.txt", "chmod 600 notes.txt", "rm a",
                 "rm -rf a", "ls"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.outputs.at(0), "\033[32m✓ wrote notes.txt\033[0m\n");
  // Quotes keep the double blank, and the two quoted words are joined by one space. cat ends the
  // output with a newline that the file does not have.
  EXPECT_EQ(r.outputs.at(1), "hello  world and more\n");
  // The prompt at index 4 is the first one after `cd a`, which is command 3.
  EXPECT_EQ(r.prompts.at(4), "rerori@solo:~/a$ ");
  EXPECT_EQ(r.outputs.at(4), Home() + "/a\n");
  // The .talmo directory comes from start-up, not from a command. Directories are marked with a
  // slash.
  EXPECT_EQ(r.outputs.at(7), ".talmo/\na/\nnotes.txt\n");
  EXPECT_EQ(r.outputs.at(8).substr(0, 8), "total 1\n");
  EXPECT_NE(r.outputs.at(8).find("drwxr-xr-x  1 rerori  "), std::string::npos);
  EXPECT_NE(r.outputs.at(8).find(" b\n"), std::string::npos);
  // The shell hands *.md to find as it is, and the pattern is matched against file names. The file
  // was written as b/x.md from inside a, so this also shows that relative paths follow cd.
  EXPECT_EQ(r.outputs.at(11), Home() + "/a/b/x.md\n");
  // The starting directory is listed first, and names are sorted: moved.txt precedes x.md although
  // it was created later.
  EXPECT_EQ(r.outputs.at(12), Home() + "/a\n" + Home() + "/a/b\n" + Home() + "/a/b/moved.txt\n" + Home() + "/a/b/x.md\n");
  // The file has 21 bytes and four words but no newline, so the line count is 0.
  EXPECT_EQ(r.outputs.at(13), "     0      4     21 notes.txt\n");
  EXPECT_EQ(r.outputs.at(14), "hello  world and more\n");
  EXPECT_EQ(r.outputs.at(18), ".talmo/\nnotes.txt\n");
  EXPECT_EQ(*base::fs::ReadFile(stdfs::path(Home()) / "notes.txt"), "hello  world and more");
  // rm without -r refuses a directory that is not empty.
  EXPECT_EQ(r.err, Red("rm: a: remove " + Home() + "/a: directory not empty"));
}

// Each command here fails, yet the session goes on to the end and exits with 0. Messages from file
// operations show the resolved absolute path although a relative name was typed.
TEST_F(ShellTest, FileToolFailures) {
  const std::string missing = Home() + "/missing";
  Session r = Start({"cat", "cat missing", "mkdir", "rm", "rm missing", "cp x", "mv x", "cp missing y", "chmod 644",
                 "chmod 9z0 x", "chmod 644 missing", "wc", "wc missing", "grep x", "grep x missing", "cd missing",
                 "write only", "ls missing", "find missing", "curl https://example.com", "nosuch a b"});
  EXPECT_EQ(r.status, 0);
  // The mode 9z0 is rejected before x is looked up, since x does not exist and the message is
  // still about the mode. The last line has no colour: an unknown command is reported under the
  // program's name.
  EXPECT_EQ(r.err,
            Red("cat: missing operand") + Red("cat: missing: open " + missing + ": no such file or directory") +
                Red("mkdir: missing operand") + Red("rm: missing operand") +
                Red("rm: missing: remove " + missing + ": no such file or directory") + Red("cp: missing file operand") +
                Red("mv: missing file operand") + Red("cp: open " + missing + ": no such file or directory") +
                Red("chmod: missing operand") + Red("chmod: invalid mode: 9z0") +
                Red("chmod: chmod " + missing + ": no such file or directory") + Red("wc: missing operand") +
                Red("wc: missing: open " + missing + ": no such file or directory") +
                Red("grep: usage: grep <pattern> <file>") +
                Red("grep: missing: open " + missing + ": no such file or directory") +
                Red("cd: missing: No such directory") + Red("write: usage: write <file> <content>") +
                Red("ls: open " + missing + ": no such file or directory") +
                Red("find: lstat " + missing + ": no such file or directory") +
                Red("curl: network access not available in solo mode — dock to RERUZODAROV for network access") +
                "rerori: nosuch: command not found\n");
}

// The date comes from the fake host's fixed clock, so the texts that contain it can be compared
// exactly.
TEST_F(ShellTest, SystemCommands) {
  Session r = Start({"echo a   b", "whoami", "date", "uname", "uname -a", "version", "clear", "history", "env"});
  // Words are split at runs of blanks and joined with one space. The history below keeps the line
  // as it was typed, with all three blanks.
  EXPECT_EQ(r.outputs.at(0), "a b\n");
  EXPECT_EQ(r.outputs.at(1), "rerori\n");
  EXPECT_EQ(r.outputs.at(2), "Tue Nov 14 22:13:20 UTC 2023\n");
  EXPECT_EQ(r.outputs.at(3), "REROri\n");
  EXPECT_EQ(r.outputs.at(4), "REROri rerori-wasm 1.0.0-wasi WASI #1 SMP Tue Nov 14 22:13:20 UTC 2023 wasm32\n");
  EXPECT_EQ(r.outputs.at(5), "RER Ori v1.0.0-pod\nRuntime:  wasmer (WASI)\nTALMO:    1.0.0\n");
  EXPECT_EQ(r.outputs.at(6), "\033[2J\033[H");
  // The 46 characters are two full lines of 19 and 15 and the first 12 of the third.
  EXPECT_EQ(r.outputs.at(7).substr(0, 46), "     1  echo a   b\n     2  whoami\n     3  date");
  const std::string& env = r.outputs.at(8);
  // Variables are listed by name, and the comparison stops at VUZ_ID, whose value is not pinned
  // here. That the list starts with HOME also shows that CHAIN_SESSION_ID is absent while the pod
  // is not docked.
  EXPECT_EQ(env.substr(0, env.find("VUZ_ID=")),
            "HOME=" + Home() + "\nPATH=/usr/bin:/bin\nTALMO_VERSION=1.0.0-pod\nTEE_TYPE=wasmer\nTERM=xterm-256color\n"
            "USER=rerori\n");
  EXPECT_NE(env.find("\nVUZ_MODE=solo\n"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(ShellTest, PodCommands) {
  Session r = Start({"help", "tee", "tee attest", "tee verify", "tee nope", "net", "net x", "vxt", "vxt address", "vxt x",
                 "storage", "export", "undock"});
  EXPECT_NE(r.outputs.at(0).find("\033[96mresolutions [error-id]\033[0m \033[90mRead error resolutions\033[0m\n"),
            std::string::npos);
  EXPECT_NE(r.outputs.at(0).find("  \033[33mVUZ / TALMO\033[0m\n"), std::string::npos);
  EXPECT_NE(r.outputs.at(1).find("  Trust Level: L0 (solo)\n"), std::string::npos);
  EXPECT_NE(r.outputs.at(2).find("✓ Attestation generated"), std::string::npos);
  EXPECT_NE(r.outputs.at(2).find("  TEE Type:    wasmer\n"), std::string::npos);
  EXPECT_NE(r.outputs.at(3).find("⚠ Verification requires docking to RERUZODAROV (L1+)"), std::string::npos);
  EXPECT_NE(r.outputs.at(5).find("  Mode:        solo\n  Dock URL:    \n"), std::string::npos);
  const std::string address = r.outputs.at(8);
  // The last 1 is the newline. It stays in `address`, so the search in the vxt output also proves
  // that the address ends its line there.
  EXPECT_EQ(address.size(), 2u + 40u + 1u);
  EXPECT_NE(r.outputs.at(7).find("  Address:  " + address), std::string::npos);
  EXPECT_NE(r.outputs.at(7).find("  Balance:  0.0000 VXT\n  Staked:   0.0000 VXT\n  Pending:  0.0000 VXT\n"),
            std::string::npos);
  EXPECT_NE(r.outputs.at(10).find("  Chroma:   " + Home() + "/.talmo/chromadb.json\n"), std::string::npos);
  EXPECT_EQ(r.outputs.at(11), "");  // export: nothing claimed on standard output
  // Undocking when not docked is a notice on standard output and not an error, so it is missing
  // from the text compared below.
  EXPECT_EQ(r.outputs.at(12), "\033[33mNot currently docked.\033[0m\n");
  EXPECT_EQ(r.err, Red("tee: unknown subcommand 'nope'. Try: status, attest, verify") +
                       Red("net: unknown subcommand 'x'. Try: status") +
                       Red("vxt: unknown subcommand 'x'. Try: balance, address") +
                       Red("export: not available in this build (on the host: talmo vuz pod bundle)"));
}

TEST_F(ShellTest, Dock) {
  std::string url, content_type, body;
  int status = 201;
  std::string reply = R"({"session_id":"chain-42","other":1})";
  // The handler holds references, so changing status or reply between runs is enough to script the
  // next answer. The arguments are copied into strings because the views need not outlive the
  // call.
  host.post = [&](std::string_view u, std::string_view ct, std::string_view b) -> Result<HttpReply> {
    url = u, content_type = ct, body = b;
    return HttpReply{status, reply};
  };
  // The first dock has no address and fails without sending a request, so the captured values come
  // from the second.
  Session r = Start({"dock", "dock http://127.0.0.1:9//", "net", "env", "tee", "undock", "net"});
  EXPECT_EQ(url, "http://127.0.0.1:9/api/vuz/pod/register");
  EXPECT_EQ(content_type, "application/json");
  // The message repeats the address as it was typed, while the request and the net output use it
  // without the trailing slashes.
  EXPECT_EQ(r.outputs.at(1), "\033[32m✓ docked to http://127.0.0.1:9// (session: chain-42)\033[0m\n");
  EXPECT_EQ(r.prompts.at(2), "rerori@bridged:~$ ");
  EXPECT_NE(r.outputs.at(2).find("  Dock URL:    http://127.0.0.1:9\n  Chain Sess:  chain-42\n"), std::string::npos);
  EXPECT_NE(r.outputs.at(2).find("\033[32mconnected\033[0m"), std::string::npos);
  // The session id appears in the environment only while docked, and sorts to the top.
  EXPECT_EQ(r.outputs.at(3).rfind("CHAIN_SESSION_ID=chain-42\n", 0), 0u);
  EXPECT_NE(r.outputs.at(4).find("  Trust Level: L2\n"), std::string::npos);
  EXPECT_EQ(r.outputs.at(5), "\033[33mDisconnected. Running in solo mode.\033[0m\n");
  EXPECT_EQ(r.prompts.at(6), "rerori@solo:~$ ");
  EXPECT_EQ(r.err, Red("✗ dock failed: usage: dock <talmoserver-url> [--node-id <id>]"));

  // The request: the attestation, then the node id and TEE type; the signature verifies.
  auto doc = jsonlite::Parse(body);
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].first, "attestation");
  EXPECT_EQ(doc->members[1].first, "node_id");
  EXPECT_EQ(doc->members[2].second.text, "wasmer");
  // The signature covers the payload's exact bytes, so they are cut from the raw body; writing the
  // parsed document out again could change them. The cut runs from the payload's first key to the
  // brace before "signature", and the + 1 keeps that brace.
  const std::string payload_start = body.substr(body.find("{\"measurement\""));
  const std::string payload = payload_start.substr(0, payload_start.find("},\"signature\"") + 1);
  const jsonlite::Value* sig = doc->members[0].second.Find("signature");
  const jsonlite::Value* key = doc->members[0].second.Find("payload")->Find("public_key");
  ASSERT_EQ(sig->text.size(), 128u);
  EXPECT_TRUE(OpenSSLVerify(*Unhex(key->text), payload, *Unhex(sig->text)));
  EXPECT_EQ(doc->members[0].second.Find("payload")->Find("timestamp")->text, "1700000000");

  // Failures keep the pod in solo mode.
  status = 500;
  // The blanks and the newline around the server's text must not show up in the error message.
  reply = " oops \n";
  r = Start({"dock http://x", "net"});
  // With status 200 the reply passes the HTTP check, so the failure that follows is about the
  // missing session_id.
  status = 200;
  reply = R"({"ws_url":"ws://x"})";
  Session missing = Start({"dock http://x"});
  // Without a handler the fake host answers "no network", which stands for a pod that is offline.
  host.post = nullptr;
  Session offline = Start({"dock http://x"});
  EXPECT_EQ(r.err, Red("✗ dock failed: registration failed (HTTP 500): oops"));
  EXPECT_NE(r.outputs.at(1).find("  Mode:        solo\n"), std::string::npos);
  EXPECT_EQ(missing.err, Red("✗ dock failed: registration response missing session_id"));
  EXPECT_EQ(offline.err, Red("✗ dock failed: no network"));
}

// Quotes group blanks into a word and do not end it, so a"b c"d becomes the single word ab cd. The
// other kind of quote inside is plain text, an empty pair still makes a word, and an unclosed
// quote runs to the end of the line.
TEST(ShellWordsTest, Split) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"ls  -la\t/tmp", {"ls", "-la", "/tmp"}},
      {"write f \"a b\"", {"write", "f", "a b"}},
      {"write f 'say \"hi\"'", {"write", "f", "say \"hi\""}},
      {"a\"b c\"d e", {"a" "b c" "d", "e"}},
      {"echo \"\" x", {"echo", "", "x"}},
      {"echo \"open", {"echo", "open"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitWords(c.line), c.words) << c.line;
}

// Works on the text alone. In a//b/./c/.. the empty part and the dot are dropped and .. removes c,
// leaving a/b. At the root .. has no effect, a leading .. in a relative path is kept, and an empty
// path becomes a dot.
TEST(ShellPathsTest, Clean) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", "."}, {"/", "/"}, {"a//b/./c/..", "a/b"}, {"/../x/", "/x"}, {"../a/..", ".."}, {"/home/rerori/../..", "/"}};
  for (const auto& c : cases) EXPECT_EQ(tools::CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace talmo::rerori::shell
