#include "vuz_core/workspace_hash.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/fs.h"
#include "workspace_fixture.h"

namespace talmo::vuz_core {
namespace {

using testing::Write;

// Digests computed with Python's hashlib: the two file contents, the workspace hash over
// "a.txt" and "sub/b.txt", and the stand-ins of entries whose content is never read (SHA-256 of
// "talmo-workspace-entry", NUL, the type, NUL, the link text).
constexpr const char* kHello = "sha256:5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
constexpr const char* kEmpty = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kTreeHash = "sha256:2fc05b1da973861087aa86c301c5f1b006f0c093a17064017f533e92a814c9ab";
constexpr const char* kFifo = "sha256:590890ac8ce47a397fc73da9987d4faf92a3b55ff36401af7de6a3c91581cdfd";
constexpr const char* kSocket = "sha256:4d649a8ca0874f994b74bbdc0ca06e72ddf150c14d4e4255eceab02e4edaa85d";
constexpr const char* kLinkToSub = "sha256:172ca8e172992f04da2c8a49215bb4fce8c07ee5ce4f0f673d1986998c5b411a";
constexpr const char* kDangling = "sha256:dce1d359c9b03f8512eed55499ed4818edb6117c06de92e789f3028aab6f9208";

class HashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "p";
    Write(root_ / "a.txt", "hello\n");
    Write(root_ / "sub" / "b.txt", "");
  }
  std::string Hash() {
    auto h = HashWorkspace(root_);
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().Text());
    return h ? h->Hash : "";
  }
  base::fs::TempDir tmp_;
  stdfs::path root_;
};

TEST_F(HashTest, GoldenManifestAndHash) {
  auto h = HashWorkspace(root_);
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(h->Hash, kTreeHash);
  EXPECT_EQ(h->Manifest, (FileManifest{{"a.txt", kHello}, {"sub/b.txt", kEmpty}}));
  EXPECT_EQ(fileHash(root_ / "a.txt").value(), kHello);

  base::fs::TempDir empty;
  auto e = HashWorkspace(empty.path());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Hash, kEmpty);
  EXPECT_TRUE(e->Manifest.empty());
}

TEST_F(HashTest, WhatChangesTheHash) {
  const std::string base = Hash();
  // The project's own state directory is left out ...
  Write(root_ / ".talmo" / "sessions" / "x.json", "anything");
  EXPECT_EQ(Hash(), base);
  // ... but a deeper one, and the Git directory, count.
  Write(root_ / "sub" / ".talmo" / "x", "1");
  const std::string deeper = Hash();
  EXPECT_NE(deeper, base);
  Write(root_ / ".git" / "HEAD", "ref: refs/heads/main\n");
  const std::string withGit = Hash();
  EXPECT_NE(withGit, deeper);
  Write(root_ / ".git" / "HEAD", "ref: refs/heads/other\n");
  EXPECT_NE(Hash(), withGit);
  // A rename with the same content changes it.
  stdfs::remove_all(root_ / ".git");
  stdfs::remove_all(root_ / "sub" / ".talmo");
  ASSERT_EQ(Hash(), base);
  stdfs::rename(root_ / "a.txt", root_ / "c.txt");
  EXPECT_NE(Hash(), base);
}

TEST_F(HashTest, Exclusions) {
  Write(root_ / "build" / "out.o", "x");
  Write(root_ / "buildx", "y");
  auto h = HashWorkspace(root_, {"build", "a.txt"});
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Manifest, (FileManifest{{"buildx", "sha256:a1fce4363854ff888cff4b8e7875d600c2682390412a8cf79b37d0b11148b0fa"},
                                      {"sub/b.txt", kEmpty}}));
}

// Links to regular files are hashed by content, exactly as before. A FIFO, a socket, a link to a
// directory and a dangling link are never opened or followed: they enter as their type and link
// text, so a FIFO cannot hang the hash and a link to a directory does not fail it.
TEST_F(HashTest, SpecialEntriesEnterAsTheirTypeAndLinkText) {
  stdfs::create_symlink("a.txt", root_ / "link-to-file");
  stdfs::create_symlink("sub", root_ / "link-to-dir");
  stdfs::create_symlink("nowhere", root_ / "dangling");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  base::Fd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (root_ / "sock").string();
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto h = HashWorkspace(root_);
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_EQ(h->Manifest, (FileManifest{{"a.txt", kHello},
                                      {"dangling", kDangling},
                                      {"fifo", kFifo},
                                      {"link-to-dir", kLinkToSub},
                                      {"link-to-file", kHello},
                                      {"sock", kSocket},
                                      {"sub/b.txt", kEmpty}}));
  // fileHash refuses what is not a regular file instead of waiting on it.
  EXPECT_FALSE(fileHash(root_ / "fifo").has_value());
}

TEST_F(HashTest, UnreadableEntriesStopTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not restrict root";
  ASSERT_EQ(::chmod((root_ / "a.txt").c_str(), 0), 0);
  auto h = HashWorkspace(root_);
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Text(), "open " + (root_ / "a.txt").string() + ": permission denied");
  ASSERT_EQ(::chmod((root_ / "a.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((root_ / "sub").c_str(), 0), 0);
  EXPECT_FALSE(HashWorkspace(root_).has_value());
  ASSERT_EQ(::chmod((root_ / "sub").c_str(), 0700), 0);
}

TEST_F(HashTest, MissingRootFails) {
  auto h = HashWorkspace(root_ / "none");
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().Is(base::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace talmo::vuz_core
