// Escaping of outside values (ids, addresses, filter values) where the service clients put them
// into request paths and query strings, so a value can never add a path segment, a query
// parameter or a fragment. Ordinary ids (letters, digits, "-", "_", ".", ":") come out unchanged.
#pragma once

#include <string>
#include <string_view>

namespace talmo::core {

// One path segment: base::url::PathSegmentEscape, and "." or ".." escaped as "%2E" / "%2E%2E" so
// a server that resolves dot segments cannot be steered to another resource.
std::string EscapeSegment(std::string_view s);

// One query component (key or value): letters, digits and "-_.~" kept, a blank as "+", every other
// byte as "%" and two upper-case hexadecimal digits.
std::string EscapeQuery(std::string_view s);

}  // namespace talmo::core
