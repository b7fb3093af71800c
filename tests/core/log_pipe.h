// Test helpers for the core package's background tasks: a logger whose lines a test can wait
// for while the tasks still write, and the number of threads the process runs.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/log.h"

namespace talmo::core {

// A logger into a pipe that a thread of its own drains, so a test can wait for a line while the
// client is still writing.
class LogFile {
 public:
  LogFile() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    readFd_ = fds[0];
    file_ = fdopen(fds[1], "w");
    setvbuf(file_, nullptr, _IONBF, 0);
    logger = std::make_shared<base::log::Logger>(file_, base::log::Level::kDebug);
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(readFd_, buf, sizeof buf)) > 0) {
        std::lock_guard lk(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~LogFile() {
    std::fclose(file_);
    reader_.join();
    close(readFd_);
  }
  // Everything written so far: a marker goes through the pipe behind it first.
  std::string Text() {
    const std::string marker = "\x01sync " + std::to_string(++syncs_) + "\n";
    std::fputs(marker.c_str(), file_);
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return text_.find(marker) != std::string::npos; });
    std::string out;
    for (size_t pos = 0; pos < text_.size();) {
      size_t end = text_.find('\n', pos);
      end = end == std::string::npos ? text_.size() : end + 1;
      if (text_[pos] != '\x01') out.append(text_, pos, end - pos);
      pos = end;
    }
    return out;
  }
  size_t Count(std::string_view needle) {
    const std::string t = Text();
    size_t n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }
  bool WaitFor(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return text_.find(needle) != std::string::npos; });
  }
  std::shared_ptr<base::log::Logger> logger;

 private:
  int readFd_ = -1;
  FILE* file_ = nullptr;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  int syncs_ = 0;
};

// Names of the process's threads, for a failure message.
inline std::string ThreadNames() {
  std::string out;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(), "r");
    char buf[64] = {0};
    if (f != nullptr) {
      if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = 0;
      std::fclose(f);
    }
    out += std::string(e->d_name) + ":" + buf;
  }
  closedir(d);
  return out;
}

inline int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

}  // namespace talmo::core
