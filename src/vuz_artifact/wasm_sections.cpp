/*
 * Walks a WebAssembly module section by section and either copies byte ranges of it into a new
 * string or decodes parts of it. The operations that take a module check its header, then give
 * Walk a callback that receives each section's bounds and returns false to stop early. Pack and
 * remove append the sections they keep, and the interface reader passes three kinds of payload
 * through an EntryReader. Walk reports a malformed section as a WalkError, which the calling
 * operation turns into its own wording. Lengths are compared with the bytes left before they are
 * used, so offsets stay inside the module.
 */
#include "vuz_artifact/wasm_sections.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace talmo::vuz_artifact {

namespace {

// The length is given explicitly because the literal starts with a NUL byte; built from a plain C
// string, the view would be empty. The bytes are the magic followed by version 1 in little-endian
// order.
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
  // Offset of the payload. For a custom section Walk moves it past the name, so [payload, end) is
  // the content alone.
  size_t payload = 0;
  size_t end = 0;
  uint8_t id = 0;
  std::string_view name;  // custom sections only
};

// Where the walk stopped and why; each operation words it its own way.
struct WalkError {
  enum Kind { kSize, kExceeds, kName } kind;
  size_t pos;
  // Left default for kExceeds, where no decoder failed and the caller makes up the message.
  base::Error cause;  // decoder message for kSize and kName
};

// The name field at the start of a custom section's payload: the name and the bytes it took.
base::Result<std::pair<std::string_view, size_t>> decodeName(std::string_view payload) {
  auto len = decodeULEB(payload);
  if (!len) return base::Fail(std::move(len).error());
  // The length field was read from this payload, so the subtraction cannot wrap. For the payload
  // 04 6E 61 6D 65 the value is 4 and the field took 1 byte: 4 > 5 - 1 is false, and the result is
  // "name" with 5 bytes taken.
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
    // When the id is the last byte, pos + 1 equals the module size. substr then gives an empty
    // view, which decodeULEB reports as truncated.
    auto size = decodeULEB(module.substr(pos + 1));
    if (!size) return WalkError{WalkError::kSize, pos, std::move(size).error()};
    s.payload = pos + 1 + size->size;
    // Comparing with the bytes left avoids an addition that could overflow. In a 20-byte module
    // with a section at byte 8 and a one-byte size of 10, payload is 10 and 10 > 10 is false, so
    // the section ends exactly at 20.
    if (size->value > module.size() - s.payload) return WalkError{WalkError::kExceeds, pos, {}};
    s.end = s.payload + size->value;
    if (s.id == kCustomSectionID) {
      auto name = decodeName(module.substr(s.payload, size->value));
      if (!name) return WalkError{WalkError::kName, pos, std::move(name).error()};
      s.name = name->first;
      s.payload += name->second;  // from here on: the content after the name
    }
    // A stop asked for by the visitor looks the same to the caller as reaching the end, so a
    // visitor that stops early must keep its own result or error.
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

// The wording that names the byte where the walk stopped, after `prefix`.
base::Error PositionedWalkError(WalkError&& e, std::string_view prefix) {
  // With the prefix "vuz artifact: " and a stop at byte 8 this gives "vuz artifact: section at
  // byte 8".
  const std::string at = fmt::format("{}section at byte {}", prefix, e.pos);
  switch (e.kind) {
    case WalkError::kSize:
      return base::Wrap(at, std::move(e.cause));
    case WalkError::kExceeds:
      return Invalid(at + " exceeds module size");
    case WalkError::kName:
      break;
  }
  return base::Wrap(fmt::format("{}custom section at byte {}", prefix, e.pos), std::move(e.cause));
}

bool Listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr uint8_t kImportSectionID = 2;
constexpr uint8_t kMemorySectionID = 5;
constexpr uint8_t kExportSectionID = 7;

// Reads the entries of one section's payload front to back; every read is bounded by the payload.
class EntryReader {
 public:
  explicit EntryReader(std::string_view payload) : rest_(payload) {}

  bool done() const { return rest_.empty(); }

  base::Result<uint8_t> Byte() {
    if (rest_.empty()) return base::Fail(Invalid("unexpected end of section"));
    const auto b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  base::Result<uint32_t> U32() {
    auto v = decodeULEB(rest_);
    if (!v) return base::Fail(std::move(v).error());
    rest_.remove_prefix(v->size);
    return v->value;
  }

  base::Result<std::string> Name() {
    auto len = U32();
    if (!len) return base::Fail(std::move(len).error());
    // Must come before the two calls below: substr would silently shorten the name, and
    // remove_prefix past the end is undefined.
    if (*len > rest_.size()) return base::Fail(Invalid("name exceeds section size"));
    std::string name(rest_.substr(0, *len));
    rest_.remove_prefix(*len);
    return name;
  }

  // Limits of a table or memory: a flags byte (bit 0 a maximum follows, bit 1 shared), then the
  // minimum and the optional maximum.
  base::Result<MemoryLimits> Limits() {
    auto flags = Byte();
    if (!flags) return base::Fail(std::move(flags).error());
    // Tested before the general range check so that 64-bit limits get their own message. Flags
    // 0x03 mean shared with a maximum, 0x05 fails here, and 0x08 fails on the next line.
    if (*flags & 0x04) return base::Fail(Invalid("64-bit memory limits are not supported"));
    if (*flags > 3) return base::Fail(Invalid(fmt::format("invalid limits flags 0x{:02x}", *flags)));
    MemoryLimits l;
    l.Shared = (*flags & 0x02) != 0;
    auto min = U32();
    if (!min) return base::Fail(std::move(min).error());
    l.Min = *min;
    // Without this bit Max stays nullopt, which keeps "no maximum" distinct from a maximum of 0.
    if (*flags & 0x01) {
      auto max = U32();
      if (!max) return base::Fail(std::move(max).error());
      l.Max = *max;
    }
    return l;
  }

 private:
  std::string_view rest_;
};

base::Result<ExternalKind> Kind(EntryReader& r) {
  auto k = r.Byte();
  if (!k) return base::Fail(std::move(k).error());
  // The enumerators run from 0 to kTag without gaps, so one upper bound is enough to make the cast
  // below yield a named kind. A kind byte of 5 is refused.
  if (*k > static_cast<uint8_t>(ExternalKind::kTag)) {
    return base::Fail(Invalid(fmt::format("unknown external kind 0x{:02x}", *k)));
  }
  return static_cast<ExternalKind>(*k);
}

// Skips an import's description after its kind; a memory's limits are kept.
base::Result<void> importDescription(EntryReader& r, ExternalKind kind, ModuleInterface& out) {
  // Each case has to consume exactly the bytes of its description, since the next import is read
  // from wherever the reader stops. Values that are not kept are still decoded for that reason.
  switch (kind) {
    case ExternalKind::kFunction: {
      auto type = r.U32();
      if (!type) return base::Fail(std::move(type).error());
      return {};
    }
    case ExternalKind::kTable: {
      auto ref = r.Byte();
      if (!ref) return base::Fail(std::move(ref).error());
      auto limits = r.Limits();
      if (!limits) return base::Fail(std::move(limits).error());
      return {};
    }
    case ExternalKind::kMemory: {
      auto limits = r.Limits();
      if (!limits) return base::Fail(std::move(limits).error());
      limits->Imported = true;
      out.Memories.push_back(*limits);
      return {};
    }
    case ExternalKind::kGlobal: {
      auto type = r.Byte();
      if (!type) return base::Fail(std::move(type).error());
      auto mut = r.Byte();
      if (!mut) return base::Fail(std::move(mut).error());
      return {};
    }
    case ExternalKind::kTag: {
      auto attribute = r.Byte();
      if (!attribute) return base::Fail(std::move(attribute).error());
      auto type = r.U32();
      if (!type) return base::Fail(std::move(type).error());
      return {};
    }
  }
  return {};
}

base::Result<void> readImports(EntryReader& r, uint32_t count, ModuleInterface& out) {
  // The count comes from the module, so nothing is reserved for it up front. A count larger than
  // the entries present fails at the first read past the payload.
  for (uint32_t i = 0; i < count; ++i) {
    ModuleImport imp;
    auto module = r.Name();
    if (!module) return base::Fail(std::move(module).error());
    auto name = r.Name();
    if (!name) return base::Fail(std::move(name).error());
    auto kind = Kind(r);
    if (!kind) return base::Fail(std::move(kind).error());
    if (auto d = importDescription(r, *kind, out); !d) return d;
    out.Imports.push_back(ModuleImport{std::move(*module), std::move(*name), *kind});
  }
  return {};
}

base::Result<void> readExports(EntryReader& r, uint32_t count, ModuleInterface& out) {
  for (uint32_t i = 0; i < count; ++i) {
    auto name = r.Name();
    if (!name) return base::Fail(std::move(name).error());
    auto kind = Kind(r);
    if (!kind) return base::Fail(std::move(kind).error());
    // The index is only decoded; it is not compared with the number of functions, memories or
    // other items in the module.
    auto index = r.U32();
    if (!index) return base::Fail(std::move(index).error());
    out.Exports.push_back(ModuleExport{std::move(*name), *kind, *index});
  }
  return {};
}

base::Result<void> readMemories(EntryReader& r, uint32_t count, ModuleInterface& out) {
  for (uint32_t i = 0; i < count; ++i) {
    auto limits = r.Limits();
    if (!limits) return base::Fail(std::move(limits).error());
    // Imported keeps its default of false here, which tells these memories from the ones
    // importDescription adds to the same list.
    out.Memories.push_back(*limits);
  }
  return {};
}

// One of the three sections: a count, then that many entries filling the payload exactly.
base::Result<void> readInterfaceSection(uint8_t id, std::string_view payload, ModuleInterface& out) {
  EntryReader r(payload);
  auto count = r.U32();
  if (!count) return base::Fail(std::move(count).error());
  // An id that is neither import nor export is read as the memory section, so callers may pass
  // only the three interface ids.
  base::Result<void> done = id == kImportSectionID   ? readImports(r, *count, out)
                            : id == kExportSectionID ? readExports(r, *count, out)
                                                     : readMemories(r, *count, out);
  if (!done) return done;
  // Catches a count that is too small: with a count of 1 and two entries in the payload, the
  // second entry's bytes are still unread here.
  if (!r.done()) return base::Fail(Invalid("entries end before the section does"));
  return {};
}

}  // namespace

// Emits seven bits at a time, lowest first, with the high bit set while more follow. 300 gives AC
// 02: the low bits 0x2C with 0x80 added, then 2. The loop body runs before the test, so 0 still
// yields one byte.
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
    // The fifth byte is shifted by 28, which leaves room for four bits. A set continuation bit
    // also makes it greater than 15, so no sixth byte is ever expected.
    if (i == 4 && b > 15) return base::Fail(Invalid("ULEB128 value overflows uint32"));
    value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    // The size counts the bytes really read, not the shortest form: 80 00 gives value 0 with size
    // 2. Offsets must be built from this size.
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
    // Refused because ReadCustomSection returns only the first section of a name, so a second one
    // could not be read back through it.
    if (Listed(names, s.Name)) {
      return base::Fail(Invalid("vuz artifact: duplicate custom section " + base::text::Quote(s.Name)));
    }
    names.push_back(s.Name);
  }
  std::string out(kHeader);
  auto err = Walk(module, [&](const Section& s) {
    // The id is tested first because name is empty for other sections. Existing custom sections
    // with a listed name are dropped here, and their replacements are appended after the walk.
    if (s.id != kCustomSectionID || !Listed(names, s.name)) {
      out.append(module.substr(s.start, s.end - s.start));
    }
    return true;
  });
  if (err) return base::Fail(PositionedWalkError(std::move(*err), "vuz artifact: "));
  for (const auto& s : sections) {
    auto head = CustomSectionHead(s.Name, s.Data.size());
    if (!head) return base::Fail(std::move(head).error());
    out.append(*head).append(s.Data);
  }
  return out;
}

base::Result<std::string> CustomSectionHead(std::string_view name, uint64_t dataSize) {
  const std::string name_len = encodeULEB(static_cast<uint32_t>(name.size()));
  // The section size covers the name's length field, the name and the data, but not the id or the
  // size field itself. For "abc" with 10 data bytes it is 1 + 3 + 10 = 14, and the head is 00 0E
  // 03 61 62 63. The sum is 64-bit so that the limit can be checked before narrowing.
  const uint64_t size = name_len.size() + name.size() + dataSize;
  if (size > 0xFFFFFFFFu) {
    return base::Fail(Invalid("vuz artifact: custom section " + base::text::Quote(name) + " of " +
                              std::to_string(dataSize) + " bytes is larger than a module section may be"));
  }
  std::string out(1, static_cast<char>(kCustomSectionID));
  out += encodeULEB(static_cast<uint32_t>(size));
  out += name_len;
  out += name;
  return out;
}

base::Result<std::string> ReadCustomSection(std::string_view module, std::string_view name) {
  if (!HeaderOK(module)) return base::Fail(HeaderError());
  std::optional<std::string> found;
  auto err = Walk(module, [&](const Section& s) {
    if (s.id == kCustomSectionID && s.name == name) {
      found.emplace(module.substr(s.payload, s.end - s.payload));
      // Ends the walk at the first match, so a malformed section behind it does not make the read
      // fail.
      return false;
    }
    return true;
  });
  if (err) return base::Fail(PlainWalkError(std::move(*err)));
  if (!found) {
    // A separate error kind lets callers tell a well-formed module without the section from a
    // malformed one, which gives kInvalid.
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
  // A malformed section anywhere fails the whole call, and the part already copied is discarded.
  if (err) return base::Fail(PlainWalkError(std::move(*err)));
  return out;
}

base::Result<ModuleInterface> ReadModuleInterface(std::string_view module) {
  if (!HeaderOK(module)) return base::Fail(Invalid("invalid WebAssembly header"));
  ModuleInterface out;
  // Carries a decoding error out of the callback, which can only return a bool. Stopping the walk
  // leaves err empty, so both have to be checked afterwards.
  std::optional<base::Error> failed;
  auto err = Walk(module, [&](const Section& s) {
    // Other sections are not decoded, but Walk still checks their bounds and the name fields of
    // custom ones.
    if (s.id != kImportSectionID && s.id != kExportSectionID && s.id != kMemorySectionID) return true;
    auto read = readInterfaceSection(s.id, module.substr(s.payload, s.end - s.payload), out);
    if (!read) {
      const char* what = s.id == kImportSectionID ? "import" : s.id == kExportSectionID ? "export" : "memory";
      failed = base::Wrap(fmt::format("{} section at byte {}", what, s.start), std::move(read).error());
      return false;
    }
    return true;
  });
  if (err) return base::Fail(PositionedWalkError(std::move(*err), ""));
  if (failed) return base::Fail(std::move(*failed));
  return out;
}

}  // namespace talmo::vuz_artifact
