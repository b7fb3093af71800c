// The records line attribution produces: one line's attribution and a file's whole result, each
// described once for the JSON writer and decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_mapping.h"

namespace talmo::attribution {

// One line of a file: the commit that last changed it and, when that commit went through a
// supervised session, its project, session and proof progress.
struct LineAttribution {
  int64_t Line = 0;        // 1-based
  std::string Commit;      // full object id; all zeros for a line not committed yet
  std::string Author;      // as git blame reports it
  std::string SessionID;   // "TALMO-Session: " trailer of the commit
  std::string ProjectID;   // "TALMO-Project: " trailer of the commit
  std::string ProofStatus; // the proof API's status of the commit's proof
  bool ProofFinal = false; // the proof carries a final chain receipt
  bool operator==(const LineAttribution&) const = default;
};

template <class IO>
void mapping(IO& io, LineAttribution& l) {
  namespace json = base::json;
  io.record("attribution.LineAttribution");
  io.member("line", l.Line);
  io.member("commit", l.Commit);
  io.member("author", l.Author);
  io.member("session_id", l.SessionID, json::omit_empty);
  io.member("project_id", l.ProjectID, json::omit_empty);
  io.member("proof_status", l.ProofStatus, json::omit_empty);
  io.member("proof_final", l.ProofFinal, json::omit_empty);
}

// Every line of one file, in file order.
struct BlameResult {
  std::string File;  // the path as the user gave it
  std::vector<LineAttribution> Lines;

  // "<file>: no lines", or "<file>: N lines, A agent (P%), H human" with P to one decimal.
  std::string Summary() const;
  // Orders Lines by line number (no order among equal numbers is promised).
  void SortLines();
  bool operator==(const BlameResult&) const = default;
};

template <class IO>
void mapping(IO& io, BlameResult& r) {
  namespace json = base::json;
  io.record("attribution.BlameResult");
  io.member("file", r.File);
  io.member("lines", r.Lines, json::null_when_empty);  // null for an empty file
}

}  // namespace talmo::attribution
