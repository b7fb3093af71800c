/*
 * Turns a permission set into JSON and back, using the mapping overloads declared with the
 * records.
 */
#include "pellix/tools/records.h"

namespace pellix::tools {

base::Result<PermissionSet> DecodePermissionSet(std::string_view json) {
  return talmo::base::json::Decode<PermissionSet>(json);
}

std::string EncodePermissionSet(const PermissionSet& p) { return talmo::base::json::ToJSON(p); }

}  // namespace pellix::tools
