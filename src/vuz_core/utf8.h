// Strings that enter hashed or signed evidence are made valid UTF-8 first. The JSON writer turns
// each invalid byte into \ufffd, which reads back as U+FFFD and re-encodes as that character's
// bytes: a record holding invalid bytes would hash and sign differently once read back from disk.
#pragma once

#include <string>
#include <string_view>

namespace talmo::vuz_core {

// `s` with every byte that is not part of valid UTF-8 replaced by U+FFFD (one per byte, as the
// JSON writer and reader do).
std::string ValidUTF8(std::string_view s);
// The same in place; a string that is valid already (the usual case) is left untouched.
void MakeValidUTF8(std::string& s);

}  // namespace talmo::vuz_core
