// Signing seeds kept in memory, for the tests of this package (the credential store the program
// keeps them in lives above it).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "vuz_core/key_store.h"

namespace talmo::vuz_core::testing {

class MemorySeeds : public SeedStore {
 public:
  std::string Provider() const override { return "memory"; }
  base::Result<void> Put(std::string_view entry, std::string_view seed) override {
    std::lock_guard lock(mu_);
    seeds_[std::string(entry)] = std::string(seed);
    return {};
  }
  base::Result<std::optional<std::string>> Get(std::string_view entry) override {
    std::lock_guard lock(mu_);
    auto it = seeds_.find(std::string(entry));
    if (it == seeds_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::map<std::string, std::string> All() {
    std::lock_guard lock(mu_);
    return seeds_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> seeds_;
};

}  // namespace talmo::vuz_core::testing
