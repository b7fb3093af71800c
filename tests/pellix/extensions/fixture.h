// A temporary home and project, and extensions made of the stand-in fake_extension program whose
// behaviour each test writes into the extension's directory.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "pellix/extensions/manager.h"

namespace pellix::extensions::testing {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Records what the host asks of the run mode.
class RecordingHooks : public HostHooks {
 public:
  void ClearNotes(const std::string& ext) override { Add("clear_notes " + ext); }
  void ClosePanel(const std::string& ext, const std::string& id) override { Add("close_panel " + ext + " " + id); }
  void Notify(const std::string& ext, const std::string& level, const std::string& msg) override {
    Add("notify " + ext + " " + level + " " + msg);
  }
  void OpenPanel(const std::string& ext, const extproto::PanelSpec& p) override {
    Add("open_panel " + ext + " " + p.ID + " " + p.Title);
  }
  void Submit(const std::string& text) override { Add("submit " + text); }
  void SubmitSlash(const std::string& text) override { Add("submit_slash " + text); }
  void UpdatePanel(const std::string& ext, const std::string& id, const std::string& title,
                   const std::vector<std::string>& lines, const std::string& footer) override {
    std::string all;
    for (const auto& l : lines) all += "|" + l;
    Add("update_panel " + ext + " " + id + " " + title + " " + all + " " + footer);
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  void Add(std::string s) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeExtensions : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ext_frames_XXXXXX";
    root_ = ::mkdtemp(tmpl);
    home_ = root_ / "home";
    project_ = root_ / "project";
    stdfs::create_directories(home_);
    stdfs::create_directories(project_);
    hooks_ = std::make_shared<RecordingHooks>();
  }
  void TearDown() override {
    manager_.reset();
    stdfs::remove_all(root_);
  }

  // An extension directory named `name` whose fake says hello as `name` and then writes
  // `startup` (frame lines, each ending in a line feed).
  stdfs::path Ext(const std::string& name, const std::string& startup) {
    auto dir = root_ / name;
    stdfs::create_directories(dir);
    std::ofstream(dir / "extension.json") << R"({"name":")" << name << R"(","exec":")" FAKE_EXTENSION R"("})";
    Write(dir / "name.txt", name);
    Write(dir / "startup.jsonl", startup);
    return dir;
  }
  // What the fake answers to frames of `type` (see fake_extension.cpp).
  void Reply(const stdfs::path& dir, const std::string& type, const std::string& lines) {
    Write(dir / ("reply-" + type + ".jsonl"), lines);
  }
  static void Write(const stdfs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  static std::string Read(const stdfs::path& p) {
    auto r = talmo::base::fs::ReadFile(p);
    return r ? *r : "";
  }
  // Loads the directories and waits for readiness.
  Manager& Load(const std::vector<stdfs::path>& dirs, Options o = {}) {
    manager_ = Manager::New(home_, project_, "9.9.9", "prov", "mod", hooks_, std::move(o));
    std::vector<std::string> d;
    for (const auto& p : dirs) d.push_back(p.string());
    auto errs = manager_->LoadExplicit(talmo::base::Context::Background(), d);
    EXPECT_TRUE(errs.empty()) << (errs.empty() ? "" : errs[0].Text());
    manager_->WaitForReady(3s);
    return *manager_;
  }
  std::string Log(const std::string& name) { return Read(home_ / "logs" / ("ext-" + name + ".log")); }

  stdfs::path root_, home_, project_;
  std::shared_ptr<RecordingHooks> hooks_;
  std::unique_ptr<Manager> manager_;
};

}  // namespace pellix::extensions::testing
