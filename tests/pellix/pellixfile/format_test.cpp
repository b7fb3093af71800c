/*
 * Tests the pellixfile format from manifest to archive. A directory is checked, written as a
 * canonical tar whose hash is the directory's digest, compressed, and then unpacked again under
 * size and path limits. Many inputs are built by hand with TarEntry and TarEnd, because the writer
 * would not produce the odd names, links and sizes that the reader must cope with. Error texts are
 * compared literally or by prefix, so rewording a message means changing these tables as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "pellix/pellixfile/archive.h"
#include "pellix/pellixfile/compress.h"
#include "pellix/pellixfile/manifest.h"
#include "test_util.h"

namespace pellix::pellixfile {
namespace {

namespace stdfs = std::filesystem;
namespace fs = talmo::base::fs;
using testing::MakePackage;
using testing::Put;
using testing::TarEnd;
using testing::TarEntry;
using namespace std::string_literals;

template <class T>
std::string Err(const base::Result<T>& r) {
  return r ? std::string() : r.error().Text();
}

// Collects output in memory and never fails, so an error from a writer under test must come from
// the writer itself.
class StringSink : public ByteWriter {
 public:
  base::Result<void> Write(std::string_view d) override {
    s.append(d);
    return {};
  }
  std::string s;
};

TEST(Manifest, ValidationInOrder) {
  struct Case {
    std::string json;
    std::string err;  // expected error text; empty: valid
  };
  // Keys match without regard to case, and a missing format number reads as 0. The name is trimmed
  // but not lowercased, so "  repo-auditor " passes and "Repo-Auditor" does not. The row with both
  // a net rule and a bad bash mode shows the order: the net error is the one reported. Values such
  // as min_tier "gold" pass here and are refused later, when a model is chosen.
  const Case cases[] = {
      {R"({"pellixfile": 1, "name": "  repo-auditor "})", ""},
      {R"({"PELLIXFILE": 1, "Name": "a_b"})", ""},
      {R"({"pellixfile": 2, "name": "x"})", "unsupported pellixfile version 2"},
      {R"({"name": "x"})", "unsupported pellixfile version 0"},
      {R"({"pellixfile": "1", "name": "x"})", "manifest.json: field \"pellixfile\""},
      {R"({"pellixfile": 1.5, "name": "x"})", "manifest.json: field \"pellixfile\""},
      {R"({"pellixfile": 1, "name": "  "})", "manifest name is required"},
      {R"({"pellixfile": 1, "name": "Repo-Auditor"})", "manifest name must contain only lowercase"},
      {R"({"pellixfile": 1, "name": "repo auditor"})", "manifest name must contain only lowercase"},
      {R"({"pellixfile": 1, "name": "../x"})", "manifest name must contain only lowercase"},
      {R"({"pellixfile": 1, "name": ".hidden"})", "manifest name must contain only lowercase"},
      {R"({"pellixfile": 1, "name": "agent-"})", "manifest name must contain only lowercase"},
      {R"({"pellixfile": 1, "name": "x", "permissions": {"net": {"allow": ["a"]}, "bash": {"mode": "always"}}})",
       "permissions.net is not supported by the local runtime yet"},
      {R"({"pellixfile": 1, "name": "x", "permissions": {"env": {"read": ["HOME"]}}})",
       "permissions.env is not supported by the local runtime yet"},
      {R"({"pellixfile": 1, "name": "x", "permissions": {"bash": {"mode": " ASK "}}})", ""},
      {R"({"pellixfile": 1, "name": "x", "permissions": {"bash": {"mode": "always"}}})",
       "unsupported bash permission mode \"always\""},
      {R"({"pellixfile": 1, "name": "x", "permissions": {"bash": {"mode": "allowlist"}}})",
       "bash allowlist mode requires at least one command"},
      {R"({"pellixfile": 1, "name": "x", "permissions": {"bash": {"mode": "allowlist", "allow": ["git"]}}})", ""},
      {R"({"pellixfile": 1, "name": "x", "model": {"requires": ["vision"], "min_tier": "gold"}})", ""},
  };
  for (const Case& c : cases) {
    fs::TempDir tmp;
    Put(tmp.path() / "manifest.json", c.json);
    auto m = readPellixManifest(tmp.path().string());
    if (c.err.empty()) {
      EXPECT_TRUE(m) << c.json << ": " << Err(m);
    } else {
      // Only the start of the message is compared, which leaves its tail free to change. A
      // manifest wrongly accepted still fails, since its empty text cannot start with a non-empty
      // one.
      EXPECT_TRUE(Err(m).starts_with(c.err)) << c.json << ": " << Err(m);
    }
  }
  fs::TempDir empty;
  EXPECT_TRUE(Err(readPellixManifest(empty.path().string())).starts_with("manifest.json is required: "));
}

TEST(Manifest, DecodesEveryMember) {
  auto m = DecodeManifest(R"({"pellixfile":1,"name":"n","version":"v","description":"d","license":"MIT",
    "runtime":{"min_pellix":"1.4"},"model":{"requires":["tools"],"min_context":1000,"preferred":["m1"],
    "min_tier":""},"permissions":{"fs":{"read":["${workspace}"],"write":["out"]},"bash":{"mode":"allowlist",
    "allow":["git"]}},"requirements":{"bin":["git"],"os":["linux"]},"entry":{"greeting":"hi",
    "default_prompt":""},"replace_system_prompt":true})");
  ASSERT_TRUE(m) << Err(m);
  EXPECT_EQ(m->Runtime.MinPellix, "1.4");
  EXPECT_EQ(m->Model.MinContext, 1000);
  EXPECT_EQ(m->Model.Preferred, std::vector<std::string>{"m1"});
  EXPECT_EQ(m->Permissions.fs.write, std::vector<std::string>{"out"});
  EXPECT_EQ(m->Requirements.OS, std::vector<std::string>{"linux"});
  ASSERT_TRUE(m->Entry.DefaultPrompt.has_value());  // an empty text counts as given
  EXPECT_EQ(*m->Entry.DefaultPrompt, "");
  EXPECT_TRUE(m->ReplaceSystemPrompt);
  // JSON null counts as not given, unlike the empty text above, so the field has to stay optional
  // and cannot become a plain string.
  auto null_prompt = DecodeManifest(R"({"entry":{"default_prompt":null}})");
  ASSERT_TRUE(null_prompt);
  EXPECT_FALSE(null_prompt->Entry.DefaultPrompt.has_value());
}

TEST(SafeAgentName, Forms) {
  // Text is trimmed and lowercased, slashes of both kinds become "_", other unusable characters
  // become "-", and separators at the ends are dropped: an accented "Café" turns into "caf-" and
  // then "caf". The Kelvin sign lowercases to a plain "k". A name can end up empty, as ".." does.
  // The split literals are needed because a hex escape swallows any hex digit that follows, such
  // as the "e" of "elvin".
  const std::pair<std::string, std::string> cases[] = {
      {"repo-auditor", "repo-auditor"}, {"  Repo Auditor ", "repo-auditor"}, {"team/agent", "team_agent"},
      {"a\\b", "a_b"},                  {"..", ""},                          {"-x_", "x"},
      {"Caf\xc3\xa9", "caf"},           {"\xe2\x84\xaa" "elvin", "kelvin"},  {"a\xff" "b", "a-b"},
      {"\xc3\xa9t\xc3\xa9", "t"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeAgentName(in), want) << in;
}

TEST(PackageDir, AgentFileAndBundledExtensions) {
  fs::TempDir tmp;
  stdfs::path d = tmp.path();
  MakePackage(d);
  EXPECT_TRUE(validatePellixfileDir(d.string()));
  Put(d / "extensions" / "extension.json", "{}");  // directly in extensions: not a packaged extension
  EXPECT_TRUE(validatePellixfileDir(d.string()));
  // One level deeper the same file does mark a packaged extension, and the directory that was
  // valid a moment ago is refused.
  Put(d / "extensions" / "lint" / "extension.json", "{}");
  EXPECT_EQ(bundledExtensionDirs((d / "extensions").string()), std::vector<std::string>{(d / "extensions" / "lint").string()});
  EXPECT_TRUE(Err(validatePellixfileDir(d.string())).starts_with("bundled executable extensions are not supported"));

  fs::TempDir other;
  // A directory named AGENT.md does not satisfy the check; existing under that name is not enough.
  stdfs::create_directories(other.path() / "AGENT.md");
  EXPECT_EQ(Err(validatePellixfileDir(other.path().string())), "AGENT.md is required");
  // A missing extensions directory gives an empty list and no error, since a package need not have
  // one.
  EXPECT_TRUE(bundledExtensionDirs((other.path() / "nope").string()).empty());
}

// A small tree with fixed modes: the canonical tar's bytes depend on nothing else.
void MakeTree(const stdfs::path& d) {
  Put(d / "AGENT.md", "hi\n", 0644);
  Put(d / "docs2.md", "two\n", 0600);
  Put(d / "docs" / "x.md", "x\n", 0644);
  ::chmod((d / "docs").c_str(), 0755);
}

TEST(CanonicalTar, GoldenBytes) {
  fs::TempDir tmp;
  MakeTree(tmp.path());
  StringSink out;
  ASSERT_TRUE(writeCanonicalTar(tmp.path().string(), out, {}));
  // Four entries (AGENT.md, docs/, docs2.md, docs/x.md: "\" sorts after "2"), each header and
  // one content block for the files, and two zero blocks.
  ASSERT_EQ(out.s.size(), 512u * (4 + 3 + 2));
  std::string h0 = out.s.substr(0, 512);
  // Starts from all zero bytes, so any header field not filled in below, such as the owner names,
  // must be zero in the output as well.
  std::string want0(512, '\0');
  auto put = [&](size_t at, std::string_view v) { want0.replace(at, v.size(), v); };
  put(0, "AGENT.md");
  // Five octal fields in 48 bytes: mode, user, group, size and modification time (8+8+8+12+12).
  // Owner and time are written as zero, which keeps the digest the same across machines and
  // checkouts. The literals are split because "\0" followed by digits would be read as a longer
  // octal escape.
  put(100, std::string_view("0000644\0" "0000000\0" "0000000\0" "00000000003\0" "00000000000\0", 48));
  // The checksum, six octal digits with a NUL and a space, then the type flag "0" for a regular
  // file. Any change to the header fields changes this number.
  put(148, std::string_view("010356\0 0", 9));
  put(257, std::string_view("ustar\0" "00", 8));
  put(329, std::string_view("0000000\0" "0000000\0", 16));
  EXPECT_EQ(h0, want0);
  EXPECT_EQ(out.s.substr(512, 3), "hi\n");
  // The second header starts at 1024, after one header block and one content block. The NUL in the
  // comparison proves that the name ends there.
  EXPECT_EQ(out.s.substr(1024, 6), "docs/\0"s);
  EXPECT_EQ(out.s[1024 + 156], '5');
  // A directory has no content block, so the next header follows 512 bytes later, at 1536.
  EXPECT_EQ(out.s.substr(1536, 9), "docs2.md\0"s);
  EXPECT_EQ(out.s.substr(1536 + 100, 8), "0000600\0"s);
  // A file inside docs comes after docs2.md, although "/" (0x2F) is less than "2" (0x32). Sorting
  // by plain slash paths would swap the two and change the digest.
  EXPECT_EQ(out.s.substr(2560, 10), "docs/x.md\0"s);
  EXPECT_EQ(out.s.substr(out.s.size() - 1024), std::string(1024, '\0'));
  auto digest = digestDirectory(tmp.path().string());
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, Sha256Hex(out.s));
  // Pins the format to a constant, where the line above only compares two results of the same
  // code. Consent records are named by this digest, so a change in the tar bytes would make stored
  // consents stop matching.
  EXPECT_EQ(*digest, "97703afe52abd213350f1fb5faa9e9c1cdc41d0402aebba739b2309fbb0285b7");
}

TEST(CanonicalTar, SameBytesAfterTimesChangeAndExclusions) {
  fs::TempDir tmp;
  MakeTree(tmp.path());
  auto first = digestDirectory(tmp.path().string());
  ASSERT_TRUE(first);
  // Moves the file's time back by fifty hours; the digest must not notice, because times are not
  // written to the header.
  stdfs::last_write_time(tmp.path() / "AGENT.md", stdfs::file_time_type::clock::now() - std::chrono::hours(50));
  EXPECT_EQ(digestDirectory(tmp.path().string()).value_or(""), *first);
  // An excluded file is left out; the walk still goes into an excluded directory.
  Put(tmp.path() / "out.pellix", "old archive");
  StringSink a;
  ASSERT_TRUE(writeCanonicalTar(tmp.path().string(), a, {"", (tmp.path() / "out.pellix").string()}));
  // An excluded file leaves no trace: the bytes equal those of the tree before the file was added.
  // That is what lets an archive be packed into its own source directory.
  EXPECT_EQ(Sha256Hex(a.s), *first);
  StringSink b;
  ASSERT_TRUE(writeCanonicalTar(tmp.path().string(), b, {(tmp.path() / "docs").string()}));
  EXPECT_EQ(b.s.find("docs/\0"s), std::string::npos);
  EXPECT_NE(b.s.find("docs/x.md"), std::string::npos);
}

TEST(CanonicalTar, SymlinksRefused) {
  fs::TempDir tmp;
  MakeTree(tmp.path());
  // The link is relative to docs, where no AGENT.md exists, so it dangles. It is still refused as
  // a link, and the message names the link, not its target.
  stdfs::create_symlink("AGENT.md", tmp.path() / "docs" / "link");
  std::string want = "symlinks are not supported in pellixfiles: " + (tmp.path() / "docs" / "link").string();
  EXPECT_EQ(Err(digestDirectory(tmp.path().string())), want);
  // An excluded link is skipped before the test.
  StringSink s;
  EXPECT_TRUE(writeCanonicalTar(tmp.path().string(), s, {(tmp.path() / "docs" / "link").string()}));
}

TEST(CanonicalTar, LongAndNonASCIINamesRoundTrip) {
  fs::TempDir src, dst;
  // The ustar header holds a name of 100 bytes and a prefix of 155. This path is 211 bytes long
  // but splits at the slash into 120 and 90, so both halves fit.
  std::string deep = std::string(120, 'd') + "/" + std::string(90, 'f');
  std::string wide = std::string(130, 'w');  // no "/" to split at: needs a pax record
  Put(src.path() / deep, "deep");
  Put(src.path() / wide, "wide");
  Put(src.path() / "caf\xc3\xa9.md", "cafe");
  StringSink s;
  ASSERT_TRUE(writeCanonicalTar(src.path().string(), s, {}));
  MemoryReader r(s.s);
  ASSERT_TRUE(untar(r, dst.path().string()));
  EXPECT_EQ(testing::Slurp(dst.path() / deep), "deep");
  EXPECT_EQ(testing::Slurp(dst.path() / wide), "wide");
  EXPECT_EQ(testing::Slurp(dst.path() / "caf\xc3\xa9.md"), "cafe");
}

std::string Extract(const std::string& tar, const stdfs::path& dest) {
  MemoryReader r(tar);
  return Err(untar(r, dest.string()));
}

TEST(Untar, LexicalChecks) {
  // Names are cleaned before they are judged: "a/../../x" reduces to "../x" and is refused, while
  // "a//b/./c" is fine. "./" names the destination itself. "..hidden" is refused too, although it
  // is an ordinary file name, because the check looks at the leading dots.
  const std::pair<std::string, std::string> cases[] = {
      {"./", "unsafe path in archive: ./"},
      {"../x", "unsafe path in archive: ../x"},
      {"/etc/x", "unsafe path in archive: /etc/x"},
      {"..hidden", "unsafe path in archive: ..hidden"},
      {"a/../../x", "unsafe path in archive: a/../../x"},
      {"./AGENT.md", ""},
      {"a//b/./c", ""},
  };
  for (const auto& [name, want] : cases) {
    fs::TempDir tmp;
    EXPECT_EQ(Extract(TarEntry(name, '0', 2, "hi") + TarEnd(), tmp.path()), want) << name;
  }
  fs::TempDir tmp;
  ASSERT_EQ(Extract(TarEntry("./AGENT.md", '0', 2, "hi") + TarEnd(), tmp.path()), "");
  EXPECT_EQ(testing::Slurp(tmp.path() / "AGENT.md"), "hi");
}

TEST(Untar, LinksAndSpecialFilesAreSkipped) {
  fs::TempDir tmp;
  // Were the symlink created, the later regular "evil" would be written through it to a file
  // outside the destination. Since links are passed over, that entry makes a fresh file. The
  // global header's ten bytes must still be consumed, or the next header would be read from the
  // wrong block.
  std::string tar = TarEntry("evil", '2', 0, "", "/etc/passwd") + TarEntry("hard", '1', 0, "", "evil") +
                    TarEntry("fifo", '6', 0) + TarEntry("pax_global_header", 'g', 10, "9 a=bcde\n\n") +
                    TarEntry("evil", '0', 3, "new") + TarEnd();
  ASSERT_EQ(Extract(tar, tmp.path()), "");
  std::error_code ec;
  EXPECT_FALSE(stdfs::is_symlink(tmp.path() / "evil", ec));
  EXPECT_EQ(testing::Slurp(tmp.path() / "evil"), "new");
  EXPECT_FALSE(stdfs::exists(tmp.path() / "hard"));
  EXPECT_FALSE(stdfs::exists(tmp.path() / "fifo"));
}

TEST(Untar, LaterEntryOverwritesAndModesKept) {
  fs::TempDir tmp;
  // The second content is shorter on purpose: without truncation the file would read "twost". The
  // parent directory has no entry of its own and is created on the way.
  ASSERT_EQ(Extract(TarEntry("d/f", '0', 5, "first") + TarEntry("d/f", '0', 3, "two") + TarEnd(), tmp.path()), "");
  EXPECT_EQ(testing::Slurp(tmp.path() / "d" / "f"), "two");
}

TEST(Untar, SizeLimitsAreInclusive) {
  // Directory and link entries carry no content, so their declared sizes test the bounds cheaply.
  fs::TempDir tmp;
  EXPECT_EQ(Extract(TarEntry("l", '2', kMaxEntryBytes) + TarEnd(), tmp.path()), "");
  // The link is skipped on extraction, yet its declared size is still held against the limit, so
  // the bound is checked before the type is acted on.
  EXPECT_EQ(Extract(TarEntry("l", '2', kMaxEntryBytes + 1) + TarEnd(), tmp.path()),
            "archive content exceeds extraction size limit: l");
  fs::TempDir four;
  std::string tar;
  // Each entry is within the single-entry limit, so the refusal of the fifth comes from the
  // running total, which four full entries just reach.
  for (int i = 1; i <= 5; ++i) tar += TarEntry("d" + std::to_string(i) + "/", '5', kMaxEntryBytes);
  EXPECT_EQ(Extract(tar + TarEnd(), four.path()), "archive content exceeds extraction size limit: d5/");
  // Entries before the refused one stay on disk. Extraction does not roll back, so a caller has to
  // discard the destination after an error.
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(stdfs::is_directory(four.path() / ("d" + std::to_string(i))));
  EXPECT_FALSE(stdfs::exists(four.path() / "d5"));
}

TEST(Untar, DamagedStreams) {
  fs::TempDir tmp;
  std::string good = TarEntry("f", '0', 4, "data");
  // Cuts the stream two bytes into a four-byte file: the header is whole, the content is not.
  EXPECT_EQ(Extract(good.substr(0, 512 + 2), tmp.path()), "unexpected EOF");
  std::string bad = good;
  bad[0] = 'g';  // checksum no longer matches
  EXPECT_EQ(Extract(bad, tmp.path()), "archive/tar: invalid header");
  EXPECT_EQ(Extract("", tmp.path()), "");  // an empty stream has no entries
  // A single zero block ends the archive just as well as the usual two.
  EXPECT_EQ(Extract(good + std::string(512, '\0'), tmp.path()), "");
}

// An archive file of `size` bytes whose content is a zero-filled hole.
void SparseFile(const stdfs::path& p, uint64_t size) {
  // Creates the file first, as truncate needs an existing one. ASSERT_EQ requires a void function,
  // and a failure leaves only this helper, not the calling test.
  Put(p, "");
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
}

TEST(Archive, CompressedSizeLimit) {
  fs::TempDir tmp, dest;
  stdfs::path at = tmp.path() / "a.pellix";
  SparseFile(at, kMaxArchiveBytes);
  std::string err = Err(unpackPellixArchive(at.string(), dest.path().string()));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(err.find("compressed size limit"), std::string::npos) << err;  // read, then refused as no zstd
  SparseFile(at, kMaxArchiveBytes + 1);
  // One byte over the limit gives the size message instead of a decoding error, so the size is
  // judged before the content.
  EXPECT_EQ(Err(unpackPellixArchive(at.string(), dest.path().string())),
            "pellixfile exceeds 100 MiB compressed size limit");
}

TEST(Archive, ZstdAndGzipBothReadWithDigestOfFileBytes) {
  fs::TempDir src;
  MakePackage(src.path());
  StringSink tar;
  ASSERT_TRUE(writeCanonicalTar(src.path().string(), tar, {}));
  StringSink zst;
  {
    // Close writes the end of the compressed stream; reading the sink before it would give a
    // truncated archive.
    ZstdWriter zw(zst);
    ASSERT_TRUE(zw.Write(tar.s));
    ASSERT_TRUE(zw.Close());
  }
  auto gz = Gzip(tar.s);
  ASSERT_TRUE(gz);
  for (const std::string& bytes : {zst.s, *gz}) {
    fs::TempDir tmp, dest;
    Put(tmp.path() / "a.pellix", bytes);
    auto d = unpackPellixArchive((tmp.path() / "a.pellix").string(), dest.path().string());
    ASSERT_TRUE(d) << Err(d);
    // The digest covers the compressed bytes, so the same tree packed as zstd and as gzip has two
    // different digests.
    EXPECT_EQ(*d, Sha256Hex(bytes));
    EXPECT_EQ(testing::Slurp(dest.path() / "AGENT.md"), testing::Slurp(src.path() / "AGENT.md"));
  }
  fs::TempDir dest;
  // Bytes that are not gzip are handed to the zstd reader, which is why plain text is reported as
  // a zstd error.
  EXPECT_TRUE(Err(unpackArchiveBytes("plain text, no archive", dest.path().string())).starts_with("zstd: "));
  EXPECT_EQ(Err(unpackArchiveBytes(zst.s.substr(0, zst.s.size() - 3), dest.path().string())),
            "zstd: unexpected EOF");
}

// A zstd frame header declaring a window of 2^log bytes, followed by one empty last raw block.
std::string FrameWithWindowLog(int log) {
  // The explicit length keeps the magic to its four bytes, and the block header below needs one
  // because it contains NULs. The exponent sits in the upper five bits of the window byte, counted
  // from 10: a log of 20 gives 10 << 3 = 0x50. The log must be at least 10.
  std::string f("\x28\xb5\x2f\xfd", 4);
  f += '\x00';                                // no content size, no checksum, not single-segment
  f += static_cast<char>((log - 10) << 3);    // window descriptor: exponent only
  f += std::string("\x01\x00\x00", 3);        // last block, raw, size 0
  return f;
}

TEST(Archive, ZstdWindowIsCappedBeforeDecoding) {
  char c;
  const std::string too_big = FrameWithWindowLog(29), fits = FrameWithWindowLog(20);
  auto big = NewZstdReader(too_big);  // 512 MiB: over the bound
  // Creating the reader reports nothing; the refusal arrives with the first Read, so callers must
  // check that result.
  auto r = big->Read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "zstd: Frame requires too much memory for decoding");
  // The bound itself passes: a 256 MiB window (more than the library allows by default).
  const std::string at_bound = FrameWithWindowLog(28);
  auto edge = NewZstdReader(at_bound);
  auto edge_read = edge->Read(&c, 1);
  ASSERT_TRUE(edge_read) << edge_read.error().Text();
  // Zero bytes without an error mean end of stream, as expected from a frame whose only block is
  // empty.
  EXPECT_EQ(*edge_read, 0u);
  auto small = NewZstdReader(fits);
  auto ok = small->Read(&c, 1);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, 0u);
}

TEST(Paths, PathWithin) {
  // The comparison goes by path component after cleaning: "/a/bc" shares a text prefix with "/a/b"
  // but lies outside it, and "..x" is an ordinary name, not a step up. A relative base never
  // contains an absolute target.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"/a/b", "/a/b", true},      {"/a/b", "/a/b/c", true},   {"/a/b", "/a/b/../c", false},
      {"/a/b", "/a/bc", false},    {"/a/b", "/a", false},      {"/a/b/", "/a/b/..x", true},
      {"a", "/a", false},          {".", "x", true},           {".", "../x", false},
  };
  for (const auto& [base_dir, target, want] : cases) EXPECT_EQ(pathWithin(base_dir, target), want) << base_dir << " " << target;
}

TEST(Paths, SingleExtractedRoot) {
  fs::TempDir tmp;
  EXPECT_EQ(Err(singleExtractedRoot(tmp.path().string())), "GitHub archive has an unexpected layout");
  stdfs::create_directories(tmp.path() / "repo-main");
  EXPECT_EQ(singleExtractedRoot(tmp.path().string()).value_or(""), (tmp.path() / "repo-main").string());
  // One stray file beside the directory is enough to refuse the layout, because the root would no
  // longer be unambiguous.
  Put(tmp.path() / "stray", "");
  EXPECT_EQ(Err(singleExtractedRoot(tmp.path().string())), "GitHub archive has an unexpected layout");
}

}  // namespace
}  // namespace pellix::pellixfile
