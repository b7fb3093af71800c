/*
 * Holds typed command-line flags, turns their text into values and prints their usage lines. A
 * FlagSet method such as Int builds a Flag with its default and an optional target variable, and
 * Add stores it and writes the default to the target. Later, Set parses the text given for the
 * flag, keeps the value, marks the flag as changed and copies the value out through Mirror.
 * ValueText turns a value back into text, both for lookups and for the defaults that FlagUsages
 * shows.
 */
#include "cli/flag.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>

#include "base/text.h"

namespace talmo::cli {

namespace {

// Names the flag with its shorthand when it has one, as in "-n, --count", and with "--count" alone
// otherwise.
base::Error InvalidArgument(const Flag& f, std::string_view text, std::string_view reason) {
  return base::Error("invalid argument " + base::text::Quote(text) + " for \"" +
                         (f.shorthand.empty() ? "" : "-" + f.shorthand + ", ") + "--" + f.name +
                         "\" flag: " + std::string(reason),
                     base::ErrorKind::kInvalid);
}

// Splits a list value on commas; "a, b" keeps the blank as typed (like a CSV field).
std::vector<std::string> SplitList(std::string_view text) {
  // Empty text means no items rather than one empty item, so "--list=" can clear a default list.
  if (text.empty()) return {};
  return base::text::Split(text, ",");
}

}  // namespace

// Copies the value to the bound variable. Each declaring method binds the target of its own type,
// and a null target leaves the value readable through the flag alone.
void Flag::Mirror() {
  if (str_target_) *str_target_ = str_;
  if (bool_target_) *bool_target_ = bool_;
  // Set admits only 32-bit values, so this narrowing loses nothing.
  if (int_target_) *int_target_ = static_cast<int>(int_);
  if (uint_target_) *uint_target_ = uint_;
  if (float_target_) *float_target_ = float_;
  if (dur_target_) *dur_target_ = dur_;
  if (list_target_) *list_target_ = list_;
}

// A value that does not parse returns early, before the flag is marked or mirrored, so the flag
// and its target keep what they had.
base::Result<void> Flag::Set(std::string_view text) {
  switch (type) {
    case FlagType::kString:
      str_ = std::string(text);
      break;
    case FlagType::kBool: {
      std::optional<bool> b = base::text::ParseBool(text);
      if (!b)
        return std::unexpected(InvalidArgument(
            *this, text, "strconv.ParseBool: parsing " + base::text::Quote(text) + ": invalid syntax"));
      bool_ = *b;
      break;
    }
    case FlagType::kInt: {
      std::string s(text);
      // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise
      // reject a good number.
      errno = 0;
      char* end = nullptr;
      // Base 0 lets the prefix choose: "0x10" is 16 and "010" is 8. Empty text is not passed on,
      // which leaves end null; the tests below check for empty text before reading end.
      long long v = s.empty() ? 0 : std::strtoll(s.c_str(), &end, 0);
      if (s.empty() || *end != '\0' || errno == ERANGE || v > INT32_MAX || v < INT32_MIN) {
        // Text read to its end but still refused was a number too large or too small: "3000000000"
        // is out of range for 32 bits, while "12x" stops at the x and is a syntax error.
        std::string why = errno == ERANGE || (!s.empty() && *end == '\0') ? "value out of range"
                                                                         : "invalid syntax";
        return std::unexpected(InvalidArgument(
            *this, text, "strconv.ParseInt: parsing " + base::text::Quote(text) + ": " + why));
      }
      int_ = v;
      break;
    }
    case FlagType::kUint64: {
      // Decimal, or with a 0x, 0o or 0b prefix (or a leading 0 for octal), as strconv reads base 0.
      std::string_view digits = text;
      // "0x1F" drops two characters and reads 1F in base 16, giving 31; "017" drops one and reads
      // 17 in base 8, giving 15. A single "0" is too short for this branch and stays decimal.
      int base = 10;
      if (digits.size() >= 2 && digits[0] == '0') {
        // Setting bit 0x20 turns a capital letter into its small one and leaves digits unchanged,
        // so "0X" works like "0x".
        const char p = static_cast<char>(digits[1] | 0x20);
        base = p == 'x' ? 16 : p == 'b' ? 2 : 8;
        digits.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
      }
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      // A bare "0x" leaves no digits and fails here. A minus sign fails too, as from_chars takes
      // none for unsigned types. On overflow end still passes all the digits, so trailing junk
      // counts as a syntax error before the range is looked at.
      if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
        return std::unexpected(InvalidArgument(
            *this, text, "strconv.ParseUint: parsing " + base::text::Quote(text) + ": invalid syntax"));
      }
      if (ec == std::errc::result_out_of_range)
        return std::unexpected(InvalidArgument(
            *this, text, "strconv.ParseUint: parsing " + base::text::Quote(text) + ": value out of range"));
      uint_ = v;
      break;
    }
    case FlagType::kFloat64: {
      // Decimal forms, exponents, "inf" and "nan" as strconv.ParseFloat reads them (a leading
      // "+" included); hexadecimal floats are not taken.
      std::string_view digits = text;
      // from_chars refuses a leading plus, so it is removed. "+-1" is turned into empty text,
      // since dropping the plus alone would let it pass as -1.
      if (digits.starts_with('+')) digits = digits.substr(1).starts_with('-') ? "" : digits.substr(1);
      double v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      // "0x10" is refused here: the decimal reader stops after the 0.
      if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
        return std::unexpected(InvalidArgument(
            *this, text, "strconv.ParseFloat: parsing " + base::text::Quote(text) + ": invalid syntax"));
      }
      if (ec == std::errc::result_out_of_range)
        return std::unexpected(InvalidArgument(
            *this, text, "strconv.ParseFloat: parsing " + base::text::Quote(text) + ": value out of range"));
      float_ = v;
      break;
    }
    case FlagType::kDuration: {
      std::chrono::nanoseconds d{0};
      std::string err;
      if (!base::text::ParseDuration(text, &d, &err))
        return std::unexpected(InvalidArgument(*this, text, err));
      dur_ = d;
      break;
    }
    case FlagType::kStringList: {
      auto items = SplitList(text);
      // The first use replaces the default and later ones append. With default [a], "--l b,c --l
      // d" gives [b,c,d].
      if (!list_replaced_) {
        list_ = std::move(items);
        list_replaced_ = true;
      } else {
        list_.insert(list_.end(), items.begin(), items.end());
      }
      break;
    }
  }
  changed = true;
  Mirror();
  return {};
}

// FlagUsages compares this text with "false", "0", "0s" and "[]" to recognise empty defaults, so
// the two must change together.
std::string Flag::ValueText() const {
  switch (type) {
    case FlagType::kString: return str_;
    case FlagType::kBool: return bool_ ? "true" : "false";
    case FlagType::kInt: return std::to_string(int_);
    case FlagType::kUint64: return std::to_string(uint_);
    case FlagType::kFloat64: return base::text::FormatFloatG(float_);
    case FlagType::kDuration: return base::text::FormatDuration(dur_);
    case FlagType::kStringList: {
      std::string s = "[";
      for (size_t i = 0; i < list_.size(); ++i) s += (i ? "," : "") + list_[i];
      return s + "]";
    }
  }
  return "";
}

// A bool has no type word because it needs no value after it.
std::string Flag::TypeWord() const {
  switch (type) {
    case FlagType::kString: return "string";
    case FlagType::kBool: return "";
    case FlagType::kInt: return "int";
    case FlagType::kUint64: return "uint64";
    case FlagType::kFloat64: return "float64";
    case FlagType::kDuration: return "duration";
    case FlagType::kStringList: return "strings";
  }
  return "";
}

Flag& FlagSet::Add(std::unique_ptr<Flag> f) {
  // The text is taken now, before any Set, so that usage keeps showing the declared default after
  // the flag is given.
  f->default_text = f->ValueText();
  f->Mirror();
  // A later declaration of the same name replaces the earlier one.
  for (auto& existing : flags_) {
    // The old Flag is destroyed, so references to it from its own declaration become invalid, and
    // its target is no longer updated.
    if (existing->name == f->name) {
      existing = std::move(f);
      return *existing;
    }
  }
  flags_.push_back(std::move(f));
  return *flags_.back();
}

// The target, if not null, must outlive the flag, since every Set writes to it. It is overwritten
// with def at once, as Add mirrors the default; the other typed methods work the same way.
Flag& FlagSet::String(std::string* target, std::string name, std::string def, std::string usage,
                      std::string shorthand) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name); f->usage = std::move(usage); f->shorthand = std::move(shorthand);
  f->type = FlagType::kString; f->str_ = std::move(def); f->str_target_ = target;
  return Add(std::move(f));
}

Flag& FlagSet::Bool(bool* target, std::string name, bool def, std::string usage,
                    std::string shorthand) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name); f->usage = std::move(usage); f->shorthand = std::move(shorthand);
  f->type = FlagType::kBool; f->bool_ = def; f->bool_target_ = target;
  return Add(std::move(f));
}

Flag& FlagSet::Int(int* target, std::string name, int def, std::string usage,
                   std::string shorthand) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name); f->usage = std::move(usage); f->shorthand = std::move(shorthand);
  f->type = FlagType::kInt; f->int_ = def; f->int_target_ = target;
  return Add(std::move(f));
}

Flag& FlagSet::Uint64(uint64_t* target, std::string name, uint64_t def, std::string usage,
                      std::string shorthand) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name); f->usage = std::move(usage); f->shorthand = std::move(shorthand);
  f->type = FlagType::kUint64; f->uint_ = def; f->uint_target_ = target;
  return Add(std::move(f));
}

Flag& FlagSet::Float64(double* target, std::string name, double def, std::string usage,
                       std::string shorthand) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name); f->usage = std::move(usage); f->shorthand = std::move(shorthand);
  f->type = FlagType::kFloat64; f->float_ = def; f->float_target_ = target;
  return Add(std::move(f));
}

Flag& FlagSet::Duration(std::chrono::nanoseconds* target, std::string name,
                        std::chrono::nanoseconds def, std::string usage, std::string shorthand) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name); f->usage = std::move(usage); f->shorthand = std::move(shorthand);
  f->type = FlagType::kDuration; f->dur_ = def; f->dur_target_ = target;
  return Add(std::move(f));
}

// def holds only until the first Set, which replaces it instead of adding to it.
Flag& FlagSet::StringList(std::vector<std::string>* target, std::string name,
                          std::vector<std::string> def, std::string usage, std::string shorthand) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name); f->usage = std::move(usage); f->shorthand = std::move(shorthand);
  f->type = FlagType::kStringList; f->list_ = std::move(def); f->list_target_ = target;
  return Add(std::move(f));
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (auto& f : flags_) if (f->name == name) return f.get();
  return nullptr;
}

Flag* FlagSet::LookupShorthand(std::string_view shorthand) const {
  // Flags without a shorthand store an empty one, so an empty query would match the first of them.
  if (shorthand.empty()) return nullptr;
  for (auto& f : flags_) if (f->shorthand == shorthand) return f.get();
  return nullptr;
}

// flags_ stays in declaration order; the sorted list holds borrowed pointers, valid while the set
// keeps those flags.
std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  for (auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](Flag* a, Flag* b) { return a->name < b->name; });
  return out;
}

std::string FlagUsages(const std::vector<Flag*>& flags) {
  struct Line { std::string head, tail; };
  std::vector<Line> lines;
  size_t width = 0;
  for (Flag* f : flags) {
    if (f->hidden) continue;
    Line l;
    // Six blanks take the place of "  -o, ", so the long names line up in one column.
    l.head = f->shorthand.empty() ? "      --" + f->name : "  -" + f->shorthand + ", --" + f->name;
    if (!f->TypeWord().empty()) l.head += " " + f->TypeWord();
    width = std::max(width, l.head.size());
    l.tail = f->usage;
    // Defaults that amount to nothing set are not worth showing and get no "(default ...)" note.
    bool zero = f->default_text.empty() || f->default_text == "false" ||
                f->default_text == "0" || f->default_text == "0s" || f->default_text == "[]";
    if (!zero) {
      l.tail += f->type == FlagType::kString ? " (default " + base::text::Quote(f->default_text) + ")"
                                             : " (default " + f->default_text + ")";
    }
    lines.push_back(std::move(l));
  }
  std::string out;
  for (auto& l : lines) {
    // Usage texts start three blanks after the widest head: with a width of 24, a head of 20 gets
    // 7 blanks.
    out += l.head + std::string(width - l.head.size() + 3, ' ') + l.tail + "\n";
  }
  return out;
}

}  // namespace talmo::cli
