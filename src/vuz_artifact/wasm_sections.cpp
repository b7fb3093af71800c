#include "vuz_artifact/wasm_sections.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.h"

namespace talmo::vuz_artifact {

namespace {

constexpr std::string_view kHeader("\0asm\x01\0\0\0", 8);
constexpr uint8_t kCustomSectionID = 0;

base::Error Invalid(std::string message) {
  return base::Error(std::move(message), base::ErrorKind::kInvalid);
}

bool HeaderOK(std::string_view module) {
  return module.size() >= kHeader.size() && module.substr(0, kHeader.size()) == kHeader;
}

base::Error HeaderError() { return Invalid("vuz artifact: invalid WebAssembly header"); }

// One section as the walk finds it: [start, end) spans id byte, size field and payload.
struct Section {
  size_t start = 0;
  size_t payload = 0;
  size_t end = 0;
  uint8_t id = 0;
  std::string_view name;  // custom sections only
};

// Where the walk stopped and why; each operation words it its own way.
struct WalkError {
  enum Kind { kSize, kExceeds, kName } kind;
  size_t pos;
  base::Error cause;  // decoder message for kSize and kName
};

// The name field at the start of a custom section's payload: the name and the bytes it took.
base::Result<std::pair<std::string_view, size_t>> decodeName(std::string_view payload) {
  auto len = decodeULEB(payload);
  if (!len) return base::Fail(std::move(len).error());
  if (len->value > payload.size() - len->size) return base::Fail(Invalid("invalid custom section name"));
  return std::pair{payload.substr(len->size, len->value), len->size + len->value};
}

// Calls visit(section) for each section after the header, in order, until the end or the first
// malformed section. The header has been checked by the caller.
template <typename Visit>
std::optional<WalkError> Walk(std::string_view module, Visit&& visit) {
  size_t pos = kHeader.size();
  while (pos < module.size()) {
    Section s;
    s.start = pos;
    s.id = static_cast<uint8_t>(module[pos]);
    auto size = decodeULEB(module.substr(pos + 1));
    if (!size) return WalkError{WalkError::kSize, pos, std::move(size).error()};
    s.payload = pos + 1 + size->size;
    if (size->value > module.size() - s.payload) return WalkError{WalkError::kExceeds, pos, {}};
    s.end = s.payload + size->value;
    if (s.id == kCustomSectionID) {
      auto name = decodeName(module.substr(s.payload, size->value));
      if (!name) return WalkError{WalkError::kName, pos, std::move(name).error()};
      s.name = name->first;
      s.payload += name->second;  // from here on: the content after the name
    }
    if (!visit(s)) return std::nullopt;
    pos = s.end;
  }
  return std::nullopt;
}

// The wording of ReadCustomSection and RemoveCustomSections: the decoder's message alone.
base::Error PlainWalkError(WalkError&& e) {
  if (e.kind == WalkError::kExceeds) return Invalid("vuz artifact: section exceeds module size");
  return std::move(e.cause);
}

void appendCustomSection(std::string& out, std::string_view name, std::string_view data) {
  const std::string name_len = encodeULEB(static_cast<uint32_t>(name.size()));
  // A 32-bit size, as the format has it; a payload of 4 GiB or more cannot be expressed.
  const auto size = static_cast<uint32_t>(name_len.size() + name.size() + data.size());
  out.push_back(static_cast<char>(kCustomSectionID));
  out += encodeULEB(size);
  out += name_len;
  out += name;
  out += data;
}

bool Listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string encodeULEB(uint32_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (v != 0);
  return out;
}

base::Result<ULEB> decodeULEB(std::string_view bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < 5 && i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if (i == 4 && b > 15) return base::Fail(Invalid("ULEB128 value overflows uint32"));
    value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return ULEB{value, i + 1};
  }
  return base::Fail(Invalid("truncated ULEB128 value"));
}

base::Result<std::string> PackCustomSections(std::string_view module,
                                             const std::vector<CustomSection>& sections) {
  if (!HeaderOK(module)) return base::Fail(HeaderError());
  std::vector<std::string> names;
  for (const auto& s : sections) {
    if (s.Name.empty()) return base::Fail(Invalid("vuz artifact: custom section name is required"));
    if (Listed(names, s.Name)) {
      return base::Fail(Invalid("vuz artifact: duplicate custom section " + base::text::Quote(s.Name)));
    }
    names.push_back(s.Name);
  }
  std::string out(kHeader);
  auto err = Walk(module, [&](const Section& s) {
    if (s.id != kCustomSectionID || !Listed(names, s.name)) {
      out.append(module.substr(s.start, s.end - s.start));
    }
    return true;
  });
  if (err) {
    const std::string at = "vuz artifact: section at byte " + std::to_string(err->pos);
    switch (err->kind) {
      case WalkError::kSize:
        return base::Fail(base::Wrap(at, std::move(err->cause)));
      case WalkError::kExceeds:
        return base::Fail(Invalid(at + " exceeds module size"));
      case WalkError::kName:
        return base::Fail(base::Wrap("vuz artifact: custom section at byte " + std::to_string(err->pos),
                                     std::move(err->cause)));
    }
  }
  for (const auto& s : sections) appendCustomSection(out, s.Name, s.Data);
  return out;
}

base::Result<std::string> ReadCustomSection(std::string_view module, std::string_view name) {
  if (!HeaderOK(module)) return base::Fail(HeaderError());
  std::optional<std::string> found;
  auto err = Walk(module, [&](const Section& s) {
    if (s.id == kCustomSectionID && s.name == name) {
      found.emplace(module.substr(s.payload, s.end - s.payload));
      return false;
    }
    return true;
  });
  if (err) return base::Fail(PlainWalkError(std::move(*err)));
  if (!found) {
    return base::Fail(base::Error("vuz artifact: custom section " + base::text::Quote(name) + " not found",
                                  base::ErrorKind::kNotFound));
  }
  return std::move(*found);
}

base::Result<std::string> RemoveCustomSections(std::string_view module,
                                               const std::vector<std::string>& names) {
  if (!HeaderOK(module)) return base::Fail(HeaderError());
  std::string out(kHeader);
  auto err = Walk(module, [&](const Section& s) {
    if (s.id != kCustomSectionID || !Listed(names, s.name)) {
      out.append(module.substr(s.start, s.end - s.start));
    }
    return true;
  });
  if (err) return base::Fail(PlainWalkError(std::move(*err)));
  return out;
}

}  // namespace talmo::vuz_artifact
