// Random (version 4) UUIDs in their lower-case text form.
#pragma once

#include <string>

#include "base/error.h"

namespace talmo::base {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" from 16 bytes of the system's secure random source,
// with the version and RFC 4122 variant bits set. Fails only when the random source does.
Result<std::string> NewUUIDv4();

// The text form of 16 bytes made into a version-4 UUID (version and variant bits overwritten).
std::string FormatUUIDv4(std::string bytes16);

}  // namespace talmo::base
