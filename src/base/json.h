// JSON reading and the exact writing forms the program's files and hashes depend on.
//
// Parsing goes into a nlohmann::basic_json whose objects are OrderedObject (member order kept,
// lookup by hash). Writing never uses nlohmann's
// dump(): Writer produces the compact form (no white space, "<" ">" "&" U+2028 U+2029 escaped as
// \u003c \u003e \u0026 \u2028 \u2029, other controls as \n \r \t \b \f or \u00xx, invalid UTF-8
// bytes as \ufffd, "/" unescaped) and the indented form (two blanks a level). Numbers use Go's
// float forms. Records describe their members once in a mapping (base/json_mapping.h) that
// drives Writer, so member order and omit-when-empty stay explicit and match the decoder.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace talmo::base::json {

// The members of an object in insertion order (the order the formats write back), with a hash
// index beside them once there are more than a few, so finding or adding a member costs the same
// in an object of 100,000 members as in one of ten. Adding a key that is present keeps its place;
// the parser then stores the later value there (the last duplicate wins, as in Go's decoder).
// Keys must not be changed through an iterator. Equality compares members in order.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class OrderedObject {
  // Keys other than key_type that read as text: string_view, C strings, string literals.
  template <class K>
  using EnableKey = std::enable_if_t<!std::is_same_v<std::remove_cvref_t<K>, Key> &&
                                     std::is_convertible_v<const K&, std::string_view>>;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<Key, T>;  // a mutable key keeps moves cheap when the vector grows
  using allocator_type =
      typename std::allocator_traits<Allocator>::template rebind_alloc<value_type>;
  using Container = std::vector<value_type, allocator_type>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using reverse_iterator = typename Container::reverse_iterator;
  using const_reverse_iterator = typename Container::const_reverse_iterator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using key_compare = std::equal_to<>;  // transparent: basic_json may look up by string_view

  OrderedObject() = default;
  OrderedObject(const OrderedObject&) = default;
  OrderedObject(OrderedObject&&) noexcept = default;
  // Copy then swap, so a failed copy leaves this object as it was.
  OrderedObject& operator=(const OrderedObject& other) {
    if (this != &other) *this = OrderedObject(other);
    return *this;
  }
  OrderedObject& operator=(OrderedObject&&) noexcept = default;
  template <class InputIt>
  OrderedObject(InputIt first, InputIt last) {
    insert(first, last);
  }
  OrderedObject(std::initializer_list<value_type> init) { insert(init.begin(), init.end()); }

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }
  reverse_iterator rbegin() noexcept { return items_.rbegin(); }
  reverse_iterator rend() noexcept { return items_.rend(); }
  const_reverse_iterator rbegin() const noexcept { return items_.rbegin(); }
  const_reverse_iterator rend() const noexcept { return items_.rend(); }
  size_type size() const noexcept { return items_.size(); }
  size_type max_size() const noexcept { return std::min<size_type>(items_.max_size(), kMaxMembers); }
  bool empty() const noexcept { return items_.empty(); }

  void clear() noexcept {
    items_.clear();
    index_.clear();
  }

  // Adds key -> T(args...) at the end unless the key is present; either way returns its member.
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    const Probe p = Lookup(View(key));
    const size_t n = items_.size();
    if (p.pos != n) return {begin() + static_cast<difference_type>(p.pos), false};
    if (n >= kMaxMembers) throw std::length_error("object has too many members");
    // The table grows before the member is added and takes its slot after, so a failed
    // allocation leaves members and index agreeing.
    size_t slot = p.slot;
    if (!index_.empty() && (n + 1) * 2 > index_.size()) slot = Grow(p.hash);
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    if (!index_.empty()) {
      index_[slot] = Slot{static_cast<uint32_t>(n + 1), p.hash};
    } else if (n + 1 > kLinearMax) {
      Reindex();
    }
    return {std::prev(end()), true};
  }
  std::pair<iterator, bool> insert(const value_type& v) { return emplace(v.first, v.second); }
  std::pair<iterator, bool> insert(value_type&& v) {
    return emplace(std::move(v.first), std::move(v.second));
  }
  template <class InputIt>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  T& operator[](const key_type& key) { return emplace(key).first->second; }
  T& operator[](key_type&& key) { return emplace(std::move(key)).first->second; }
  template <class K, class = EnableKey<K>>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key)).first->second;
  }
  const T& operator[](const key_type& key) const { return at(key); }
  template <class K, class = EnableKey<K>>
  const T& operator[](K&& key) const {
    return at(key);
  }

  T& at(const key_type& key) { return items_[Existing(View(key))].second; }
  const T& at(const key_type& key) const { return items_[Existing(View(key))].second; }
  template <class K, class = EnableKey<K>>
  T& at(K&& key) {
    return items_[Existing(View(key))].second;
  }
  template <class K, class = EnableKey<K>>
  const T& at(K&& key) const {
    return items_[Existing(View(key))].second;
  }

  iterator find(const key_type& key) { return begin() + Pos(View(key)); }
  const_iterator find(const key_type& key) const { return begin() + Pos(View(key)); }
  template <class K, class = EnableKey<K>>
  iterator find(K&& key) {
    return begin() + Pos(View(key));
  }
  template <class K, class = EnableKey<K>>
  const_iterator find(K&& key) const {
    return begin() + Pos(View(key));
  }

  size_type count(const key_type& key) const { return find(key) == end() ? 0 : 1; }
  template <class K, class = EnableKey<K>>
  size_type count(K&& key) const {
    return find(key) == end() ? 0 : 1;
  }

  // Erasing shifts the later members and rebuilds the index: linear, as in any ordered vector.
  size_type erase(const key_type& key) { return EraseView(View(key)); }
  template <class K, class = EnableKey<K>>
  size_type erase(K&& key) {
    return EraseView(View(key));
  }
  iterator erase(const_iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(const_iterator first, const_iterator last) {
    const auto offset = first - cbegin();
    if (first != last) {
      items_.erase(first, last);
      Reindex();
    }
    return begin() + offset;
  }

  friend bool operator==(const OrderedObject& a, const OrderedObject& b) { return a.items_ == b.items_; }
  friend auto operator<=>(const OrderedObject& a, const OrderedObject& b) { return a.items_ <=> b.items_; }

 private:
  static_assert(std::is_convertible_v<const Key&, std::string_view>, "keys are strings");

  // Objects this small are searched directly; a table costs more than it saves there.
  static constexpr size_t kLinearMax = 8;
  static constexpr size_t kMaxMembers = 0xFFFFFFFEu;  // positions are kept in 32 bits

  struct Slot {
    uint32_t pos1;  // member position + 1; 0 marks a free slot
    uint32_t hash;
  };
  // Where a key is (pos), or where it would go: pos == size() and slot the free slot in the table.
  struct Probe {
    size_t pos;
    size_t slot;
    uint32_t hash;
  };

  template <class K>
  static std::string_view View(const K& key) {
    return std::string_view(key);
  }
  static uint32_t Hash(std::string_view k) {
    const size_t h = std::hash<std::string_view>{}(k);
    return static_cast<uint32_t>(h ^ (static_cast<uint64_t>(h) >> 32));
  }
  // Key equality goes through the key type's own operator (tests count comparisons this way).
  static bool Same(const Key& a, std::string_view b) { return a == b; }

  Probe Lookup(std::string_view k) const {
    const size_t n = items_.size();
    if (index_.empty()) {
      for (size_t i = 0; i < n; ++i) {
        if (Same(items_[i].first, k)) return {i, 0, 0};
      }
      return {n, 0, 0};
    }
    const uint32_t h = Hash(k);
    const size_t mask = index_.size() - 1;
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      const Slot& slot = index_[s];
      if (slot.pos1 == 0) return {n, s, h};
      if (slot.hash == h && Same(items_[slot.pos1 - 1].first, k)) return {slot.pos1 - 1, s, h};
    }
  }
  difference_type Pos(std::string_view k) const { return static_cast<difference_type>(Lookup(k).pos); }

  // Doubles the table, placing slots by the hashes they keep; returns the free slot for `hash`.
  size_t Grow(uint32_t hash) {
    std::vector<Slot, SlotAllocator> old(index_.size() * 2, Slot{0, 0}, index_.get_allocator());
    old.swap(index_);
    for (const Slot& slot : old) {
      if (slot.pos1 != 0) index_[FreeSlot(slot.hash)] = slot;
    }
    return FreeSlot(hash);
  }
  size_t FreeSlot(uint32_t hash) const {
    const size_t mask = index_.size() - 1;
    size_t s = hash & mask;
    while (index_[s].pos1 != 0) s = (s + 1) & mask;
    return s;
  }

  // Rebuilds the table from the members (none while the object is small). Should that fail, the
  // table stays empty and lookups search the members directly, which is slower but right.
  void Reindex() {
    const size_t n = items_.size();
    index_.clear();
    if (n <= kLinearMax) return;
    size_t cap = 16;
    while (cap < n * 2) cap *= 2;
    std::vector<Slot, SlotAllocator> table(cap, Slot{0, 0}, index_.get_allocator());
    table.swap(index_);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t h = Hash(View(items_[i].first));
      index_[FreeSlot(h)] = Slot{static_cast<uint32_t>(i + 1), h};
    }
  }

  // Position of a key that must be present (nlohmann's contract for at()).
  size_t Existing(std::string_view k) const {
    const size_t pos = Lookup(k).pos;
    if (pos == items_.size()) throw std::out_of_range("key not found");
    return pos;
  }

  size_type EraseView(std::string_view k) {
    const size_t pos = Lookup(k).pos;
    if (pos == items_.size()) return 0;
    erase(cbegin() + static_cast<difference_type>(pos));
    return 1;
  }

  using SlotAllocator = typename std::allocator_traits<Allocator>::template rebind_alloc<Slot>;
  Container items_;
  std::vector<Slot, SlotAllocator> index_;  // empty, or a power-of-two table at most half full
};

using Value = nlohmann::basic_json<OrderedObject>;

// Parses a whole document (trailing white space allowed, nothing else). Reads strings the way
// Go's decoder does: each byte that is not valid UTF-8 and each unpaired surrogate escape becomes
// U+FFFD. Syntax errors carry Go's texts ("unexpected end of JSON input", "invalid character 'x'
// looking for beginning of value"); nesting deeper than 10000 fails ("exceeded max depth").
Result<Value> Parse(std::string_view text);

// Stricter reading for text kept as it was sent (evidence): nesting deeper than MaxDepth fails
// ("exceeded max depth"; never more than the default), and with RefuseReplacedText a string
// holding invalid UTF-8 or an unpaired surrogate escape fails rather than being read with U+FFFD
// in its place. Trailing bytes other than white space fail in either form.
struct ParseOptions {
  size_t MaxDepth = 10000;
  bool RefuseReplacedText = false;
};
Result<Value> Parse(std::string_view text, const ParseOptions& options);

// True when `text` is one valid JSON document (Go's json.Valid: string bytes are not checked
// for UTF-8).
bool Valid(std::string_view text);

// The text of the first JSON value of `text` (leading white space included), as a stream decoder
// reads it: whatever follows is never looked at. A value that does not end comes back whole, so
// that Parse reports it. For peers whose answer may carry more after the value.
std::string_view FirstValueText(std::string_view text);

// The text of member `key` of the JSON object `text` exactly as it stands there (from its first
// byte to its last, spacing and escapes as sent), chosen as FindMember chooses on the parsed
// object: the exact key, else the first key equal ignoring ASCII case; of duplicates the last.
// Nullopt when `text` is not one valid JSON object or holds no such member. For formats that
// hand a value on byte for byte rather than re-encoded.
std::optional<std::string_view> MemberText(std::string_view text, std::string_view key);

// Streaming writer. Keys and values are written in call order; commas and colons are automatic.
class Writer {
 public:
  // indent empty: compact form. Otherwise each level indented by `indent` ("  " for files),
  // "prefix" precedes each new line (Go's MarshalIndent prefix; normally empty).
  explicit Writer(std::string indent = "", std::string prefix = "");

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);  // Go's encoding/json float64 form; NaN/Inf make Ok() false
  Writer& Bool(bool v);
  Writer& Null();
  // Embedded raw JSON: validated, white space outside strings removed, HTML characters escaped
  // (re-indented in the indented form). Invalid JSON (including empty) makes Ok() false.
  Writer& Raw(std::string_view raw_json);
  // A parsed value: objects in their member order.
  Writer& Value(const json::Value& v);
  // A parsed value with object keys sorted bytewise at every level (Go's map form).
  Writer& SortedValue(const json::Value& v);

  // Convenience for records: Key(k) then the value; the *IfNotEmpty forms skip empty values.
  Writer& Member(std::string_view k, std::string_view v) { return Key(k).String(v); }
  Writer& MemberIfNotEmpty(std::string_view k, std::string_view v) {
    return v.empty() ? *this : Key(k).String(v);
  }
  // A list of strings as an array ("[]" when empty).
  Writer& Strings(const std::vector<std::string>& list) {
    BeginArray();
    for (const auto& s : list) String(s);
    return EndArray();
  }
  Writer& StringsIfNotEmpty(std::string_view k, const std::vector<std::string>& list) {
    return list.empty() ? *this : Key(k).Strings(list);
  }
  // A map of strings as an object, in the map's (ascending) key order; left out when empty.
  Writer& StringMapIfNotEmpty(std::string_view k, const std::map<std::string, std::string>& m) {
    if (m.empty()) return *this;
    Key(k).BeginObject();
    for (const auto& [key, value] : m) Member(key, value);
    return EndObject();
  }

  bool Ok() const { return error_.empty(); }
  const std::string& ErrorText() const { return error_; }
  // The bytes written so far.
  const std::string& str() const { return out_; }
  // The bytes, or the first encoding error.
  Result<std::string> Finish() &&;

 private:
  void BeforeValue();
  void NewLine();
  std::string out_;
  std::string indent_;
  std::string prefix_;
  std::string error_;
  std::string stack_;  // 'o' / 'a' per open container, upper-case once it has a member
  bool after_key_ = false;
};

// Appends `s` as a JSON string (with quotes) to `out`, escaped as described above.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quote(std::string_view s);

// Go's float64 text in JSON: shortest round-trip digits, 'f' form for 1e-6 <= |v| < 1e21, else
// the 'e' form with a leading zero dropped from negative exponents ("1e+21", "1e-7"). NaN and
// infinities (which JSON cannot hold) come back as "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);

// Go's json.Compact with HTML escaping: removes white space outside strings; fails on invalid JSON.
Result<std::string> Compact(std::string_view raw);
// The same, appended to `out` in one validating pass so callers can reuse one buffer; on failure
// `out` is left as it was.
Result<void> AppendCompact(std::string& out, std::string_view raw);
// Go's json.Indent of valid JSON with the given prefix and indent.
Result<std::string> Indent(std::string_view raw, std::string_view prefix, std::string_view indent);

// Whole-value helpers over Writer.
std::string Marshal(const Value& v);        // compact, member order kept
std::string MarshalSorted(const Value& v);  // compact, keys sorted
std::string MarshalIndent(const Value& v, std::string_view indent = "  ");

// Lenient member lookup used when decoding replies: exact key first, else the first key equal
// ignoring ASCII case. Returns nullptr when absent or when `obj` is not an object.
const Value* FindMember(const Value& obj, std::string_view key);

}  // namespace talmo::base::json
