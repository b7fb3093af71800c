/*
 * Decodes and encodes the protobuf wire format without any message schema. The reader consumes
 * data_ from the front: a caller reads a tag, then either the value its wire type calls for or
 * Skip to pass over it. ReadBytes hands out views into the input, not copies, so the input must
 * outlive them. The Append functions write the same encoding onto the end of a string.
 */
#include "base/protowire.h"

#include <vector>

namespace talmo::base::protowire {

namespace {

// A tag keeps the wire type in its low three bits, which leaves 29 of 32 for the number.
constexpr uint32_t kMaxFieldNumber = (1u << 29) - 1;
constexpr size_t kMaxGroupDepth = 10000;

Error Eof() { return Error("unexpected EOF", ErrorKind::kInvalid); }
Error Proto(std::string_view reason) { return Error("proto: " + std::string(reason), ErrorKind::kInvalid); }

}  // namespace

// Seven bits per byte, lowest group first: 0xAC 0x02 gives 44 + (2 << 7) = 300. Input is consumed
// only on success.
Result<uint64_t> Reader::ReadVarint() {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= data_.size()) return Fail(Eof());
    const auto b = static_cast<uint8_t>(data_[i]);
    // The tenth byte starts at bit 63, so only its lowest bit fits in 64.
    if (i == 9 && b > 1) return Fail(Proto("variable length integer overflow"));
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      data_.remove_prefix(i + 1);
      return v;
    }
  }
  return Fail(Proto("variable length integer overflow"));
}

Result<Tag> Reader::ReadTag() {
  auto v = ReadVarint();
  if (!v) return Fail(v.error());
  const uint64_t number = *v >> 3;
  // Checked before the narrowing cast, which could otherwise wrap a huge number into a valid one.
  if (number < 1 || number > kMaxFieldNumber) return Fail(Proto("invalid field number"));
  return Tag{static_cast<uint32_t>(number), static_cast<uint8_t>(*v & 7)};
}

Result<std::string_view> Reader::ReadBytes() {
  auto n = ReadVarint();
  if (!n) return Fail(n.error());
  // Compared at 64 bits, before any cast or pointer arithmetic. The length prefix is already
  // consumed when this fails.
  if (*n > data_.size()) return Fail(Eof());
  const std::string_view out = data_.substr(0, static_cast<size_t>(*n));
  data_.remove_prefix(static_cast<size_t>(*n));
  return out;
}

Result<void> Reader::SkipScalar(Tag tag) {
  switch (tag.type) {
    case kVarint: {
      auto v = ReadVarint();
      if (!v) return Fail(v.error());
      return {};
    }
    case kFixed32:
    case kFixed64: {
      const size_t n = tag.type == kFixed32 ? 4 : 8;
      if (data_.size() < n) return Fail(Eof());
      data_.remove_prefix(n);
      return {};
    }
    case kBytes: {
      auto b = ReadBytes();
      if (!b) return Fail(b.error());
      return {};
    }
    default:
      // An end-group tag with no open group also lands here.
      return Fail(Proto("cannot parse reserved wire type"));
  }
}

// Groups are walked with an explicit stack of open group numbers, so hostile nesting costs heap,
// bounded by the depth limit, rather than call stack.
Result<void> Reader::Skip(Tag tag) {
  if (tag.type != kStartGroup) return SkipScalar(tag);
  std::vector<uint32_t> open{tag.number};
  while (!open.empty()) {
    if (data_.empty()) return Fail(Eof());
    auto inner = ReadTag();
    if (!inner) return Fail(inner.error());
    if (inner->type == kEndGroup) {
      // An end marker may close only the innermost open group.
      if (inner->number != open.back()) return Fail(Proto("mismatching end group marker"));
      open.pop_back();
    } else if (inner->type == kStartGroup) {
      if (open.size() >= kMaxGroupDepth) return Fail(Proto("parse error"));
      open.push_back(inner->number);
    } else {
      TALMO_TRY(SkipScalar(*inner));
    }
  }
  return {};
}

void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  // Outside the loop, so zero still produces one byte.
  out.push_back(static_cast<char>(v));
}

void AppendTag(std::string& out, uint32_t number, WireType type) {
  AppendVarint(out, (static_cast<uint64_t>(number) << 3) | type);
}

void AppendBytesField(std::string& out, uint32_t number, std::string_view value) {
  AppendTag(out, number, kBytes);
  AppendVarint(out, value.size());
  out.append(value);
}

void AppendVarintField(std::string& out, uint32_t number, uint64_t value) {
  AppendTag(out, number, kVarint);
  AppendVarint(out, value);
}

}  // namespace talmo::base::protowire
