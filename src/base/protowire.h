// The protobuf wire format at field level: a reader that walks tags and values of a byte string
// and skips unknown fields (groups included), and appenders for the writer side. Reader errors
// read "unexpected EOF" for truncated input and otherwise "proto: <reason>" (kInvalid).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talmo::base::protowire {

enum WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

struct Tag {
  uint32_t number = 0;
  uint8_t type = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool done() const { return data_.empty(); }
  Result<Tag> ReadTag();
  Result<uint64_t> ReadVarint();
  Result<std::string_view> ReadBytes();
  // Skips the value of a field whose tag was just read; groups nest at most 10,000 deep.
  Result<void> Skip(Tag tag);

 private:
  Result<void> SkipScalar(Tag tag);
  std::string_view data_;
};

void AppendVarint(std::string& out, uint64_t v);
void AppendTag(std::string& out, uint32_t number, WireType type);
// A length-delimited field: tag, length, bytes.
void AppendBytesField(std::string& out, uint32_t number, std::string_view value);
void AppendVarintField(std::string& out, uint32_t number, uint64_t value);

}  // namespace talmo::base::protowire
