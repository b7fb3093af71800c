// Custom sections of a WebAssembly module: read one by name, remove some, or replace and append a
// set behind every other section. The module is only walked section by section (id, LEB128 size,
// payload); every section that stays is copied byte for byte, size field included, and nothing of
// the code, types or imports is interpreted. Inputs are never changed; each call builds new bytes.
// Beside them, ReadModuleInterface decodes what a module imports, exports and declares as memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talmo::vuz_artifact {

// One custom section to pack: a non-empty name and its content (which may be empty).
struct CustomSection {
  std::string Name;
  std::string Data;
};

// The module's header and sections, without the custom sections named in `sections`, then one
// new custom section per element of `sections` in the list's order. The names are checked (none
// empty, none twice) before the module past its header is read.
base::Result<std::string> PackCustomSections(std::string_view module,
                                             const std::vector<CustomSection>& sections);

// The bytes a custom section called `name` with `dataSize` bytes of content begins with (its id,
// size and name), for content written after them as a stream. A section of 4 GiB or more cannot
// be expressed and is refused.
base::Result<std::string> CustomSectionHead(std::string_view name, uint64_t dataSize);

// A copy of the content of the first custom section called `name` (names compare as raw bytes).
base::Result<std::string> ReadCustomSection(std::string_view module, std::string_view name);

// The module without any custom section whose name is in `names` (every occurrence).
base::Result<std::string> RemoveCustomSections(std::string_view module,
                                               const std::vector<std::string>& names);

// The kinds of an import or export.
enum class ExternalKind : uint8_t { kFunction = 0, kTable = 1, kMemory = 2, kGlobal = 3, kTag = 4 };

struct ModuleImport {
  std::string Module;
  std::string Name;
  ExternalKind Kind = ExternalKind::kFunction;
};

struct ModuleExport {
  std::string Name;
  ExternalKind Kind = ExternalKind::kFunction;
  uint32_t Index = 0;
};

// A memory's limits in pages of 64 KiB.
struct MemoryLimits {
  uint32_t Min = 0;
  std::optional<uint32_t> Max;
  bool Shared = false;
  bool Imported = false;
};

// A module's import, export and memory sections, each list in the module's order; imported
// memories come first, as in the memory index space.
struct ModuleInterface {
  std::vector<ModuleImport> Imports;
  std::vector<ModuleExport> Exports;
  std::vector<MemoryLimits> Memories;
};

// Decodes those three sections of any bytes a user names: a bad header, a malformed section or
// entry, an unknown kind, limits of 64-bit memories or a section whose entries do not fill it
// exactly fail (kInvalid). Nothing else of the module is interpreted.
base::Result<ModuleInterface> ReadModuleInterface(std::string_view module);

// The shortest unsigned LEB128 form of `v`.
std::string encodeULEB(uint32_t v);

// A decoded LEB128 value and the number of bytes it took.
struct ULEB {
  uint32_t value = 0;
  size_t size = 0;
};
// Reads at most five bytes; fails with "truncated ULEB128 value" when the bytes end inside the
// value and "ULEB128 value overflows uint32" when the fifth byte carries more than four bits.
base::Result<ULEB> decodeULEB(std::string_view bytes);

}  // namespace talmo::vuz_artifact
