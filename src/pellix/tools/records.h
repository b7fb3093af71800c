// The JSON records of the tools package: each tool's arguments as the model writes them, and the
// permission set of a packaged agent's manifest. Each lists its members once for writing and
// decoding (base/json_mapping.h): names match ignoring case, unknown members are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_mapping.h"
#include "pellix/tools/sandbox.h"

namespace pellix::tools {

// Fields missing from the JSON keep these defaults. ReadTool takes `offset` as a line number from
// 1 and treats values below 1, in either number, as not given: start at the first line, no limit
// from the caller.
struct ReadArgs {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
};

struct WriteArgs {
  std::string path;
  std::string content;
};

// `old_text` must be non-empty, differ from `new_text` and occur once in the file;
// EditTool::Execute enforces this, not the decoding.
struct EditOp {
  std::string old_text;
  std::string new_text;
};

// The order of `edits` does not affect the result; it gives the numbers used in error messages,
// counted from 1.
struct EditArgs {
  std::string path;
  std::vector<EditOp> edits;
};

struct BashArgs {
  std::string command;
  int64_t timeout = 0;
};

// The mapping overloads stand in the namespace of their records, where argument-dependent lookup
// finds them. The member names must agree with the property names in each tool's Schema().
template <class IO>
void mapping(IO& io, ReadArgs& a) {
  io.record("tools.readArgs");
  io.member("path", a.path);
  io.member("offset", a.offset, talmo::base::json::omit_empty);
  io.member("limit", a.limit, talmo::base::json::omit_empty);
}

template <class IO>
void mapping(IO& io, WriteArgs& a) {
  io.record("tools.writeArgs");
  io.member("path", a.path);
  io.member("content", a.content);
}

// The JSON names differ from the field names here; the schema and the error messages of the edit
// tool use the JSON ones.
template <class IO>
void mapping(IO& io, EditOp& e) {
  io.record("tools.editOp");
  io.member("oldText", e.old_text);
  io.member("newText", e.new_text);
}

template <class IO>
void mapping(IO& io, EditArgs& a) {
  io.record("tools.editArgs");
  io.member("path", a.path);
  io.member("edits", a.edits);
}

template <class IO>
void mapping(IO& io, BashArgs& a) {
  io.record("tools.bashArgs");
  io.member("command", a.command);
  io.member("timeout", a.timeout, talmo::base::json::omit_empty);
}

// An empty list grants nothing: Sandbox::Authorize refuses that kind of access altogether.
template <class IO>
void mapping(IO& io, PermissionSet::Fs& f) {
  io.record("tools.FsPermissions");
  io.member("read", f.read, talmo::base::json::omit_empty);
  io.member("write", f.write, talmo::base::json::omit_empty);
}

// A mode that is left out arrives empty, which CheckBashPermission reads as "none".
template <class IO>
void mapping(IO& io, PermissionSet::Bash& b) {
  io.record("tools.BashPermissions");
  io.member("mode", b.mode, talmo::base::json::omit_empty);
  io.member("allow", b.allow, talmo::base::json::omit_empty);
}

template <class IO>
void mapping(IO& io, PermissionSet::Net& n) {
  io.record("tools.NetPermissions");
  io.member("allow", n.allow, talmo::base::json::omit_empty);
}

template <class IO>
void mapping(IO& io, PermissionSet::Env& e) {
  io.record("tools.EnvPermissions");
  io.member("read", e.read, talmo::base::json::omit_empty);
}

template <class IO>
void mapping(IO& io, PermissionSet& p) {
  io.record("tools.PermissionSet");
  io.member("fs", p.fs);
  io.member("bash", p.bash);
  io.member("net", p.net);
  io.member("env", p.env);
}

// Decodes a call's arguments; failure reads "invalid args: <why>".
template <class T>
talmo::base::Result<T> DecodeArgs(std::string_view raw) {
  auto v = talmo::base::json::Decode<T>(raw);
  if (!v) return talmo::base::Fail(talmo::base::Wrap("invalid args", v.error()));
  return v;
}

}  // namespace pellix::tools
