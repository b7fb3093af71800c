// Command-line flags of one command: typed values (string, bool, int, float, duration, string list)
// with a long name, an optional one-letter shorthand, a default and a help text. A FlagSet owns
// its flags; each flag keeps its own value and, when given one, mirrors it into a caller's
// variable so command code can read plain variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talmo::cli {

enum class FlagType { kString, kBool, kInt, kUint64, kFloat64, kDuration, kStringList };

class Flag {
 public:
  std::string name;
  std::string shorthand;  // one letter or empty
  std::string usage;
  FlagType type = FlagType::kString;
  std::string default_text;  // the default as shown in help
  bool changed = false;      // set on the command line
  bool hidden = false;
  // The command refuses to run unless the flag was given (an explicit empty value counts).
  bool required = false;

  // Parses and stores `text`. Errors carry the framework's text:
  // invalid argument "x" for "--name" flag: <reason>.
  base::Result<void> Set(std::string_view text);
  // The current value as text ("true"/"false", "1m30s", "[a,b]").
  std::string ValueText() const;
  // Type word shown in help beside the flag ("string", "int", "uint64", "float64", "duration", "strings";
  // "" for bool).
  std::string TypeWord() const;
  bool IsBool() const { return type == FlagType::kBool; }

  const std::string& string_value() const { return str_; }
  bool bool_value() const { return bool_; }
  int64_t int_value() const { return int_; }
  uint64_t uint_value() const { return uint_; }
  double float_value() const { return float_; }
  std::chrono::nanoseconds duration_value() const { return dur_; }
  const std::vector<std::string>& list_value() const { return list_; }

 private:
  friend class FlagSet;
  void Mirror();

  std::string str_;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  std::chrono::nanoseconds dur_{0};
  std::vector<std::string> list_;
  bool list_replaced_ = false;  // the first Set of a list drops the default

  std::string* str_target_ = nullptr;
  bool* bool_target_ = nullptr;
  int* int_target_ = nullptr;
  uint64_t* uint_target_ = nullptr;
  double* float_target_ = nullptr;
  std::chrono::nanoseconds* dur_target_ = nullptr;
  std::vector<std::string>* list_target_ = nullptr;
};

class FlagSet {
 public:
  // Each declaration returns the flag; `target` may be null. The target is set to the default now.
  Flag& String(std::string* target, std::string name, std::string def, std::string usage,
               std::string shorthand = "");
  Flag& Bool(bool* target, std::string name, bool def, std::string usage,
             std::string shorthand = "");
  Flag& Int(int* target, std::string name, int def, std::string usage,
            std::string shorthand = "");
  Flag& Uint64(uint64_t* target, std::string name, uint64_t def, std::string usage,
               std::string shorthand = "");
  Flag& Float64(double* target, std::string name, double def, std::string usage,
                std::string shorthand = "");
  Flag& Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                 std::string usage, std::string shorthand = "");
  Flag& StringList(std::vector<std::string>* target, std::string name,
                   std::vector<std::string> def, std::string usage, std::string shorthand = "");

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(std::string_view shorthand) const;
  // Flags sorted by name.
  std::vector<Flag*> Sorted() const;
  bool Empty() const { return flags_.empty(); }

 private:
  Flag& Add(std::unique_ptr<Flag> f);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Help lines for `flags`: "  -s, --name type   usage (default x)", usage column aligned.
std::string FlagUsages(const std::vector<Flag*>& flags);

}  // namespace talmo::cli
