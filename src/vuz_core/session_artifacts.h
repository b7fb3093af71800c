// The artifacts a session's head records: those the program writes itself, and those submitted
// through the evidence tools, listed with their digests outside the head (SubmittedArtifacts).
#pragma once

#include "vuz_core/session_head.h"

namespace talmo::vuz_core {

// Records an artifact file the program wrote into the session's artifacts directory (its name and
// the digest of what was written), replacing an earlier entry of the same name.
base::Result<void> RecordHeadArtifact(std::string_view sessionID, std::string_view name, std::string_view hash);

// The artifact the program writes at the commit: the work graph's beads the session touched.
inline constexpr std::string_view kBeadsSnapshotArtifact = "session.beads.json";
// Its class: no other artifact, and none the agent submits, carries it.
inline constexpr std::string_view kBeadsArtifactClass = "beads";
// The longest name a file may have.
inline constexpr size_t kMaxArtifactNameBytes = 255;
// The most bytes one line of the submitted list takes: the longest name with every byte escaped.
inline constexpr int64_t kMaxSubmittedLineBytes = 2048;

// Refuses, naming the way on, an artifact name a submission may not take: one that is not a single
// file name of the session's artifacts directory (empty, ".", "..", holding "/", "\\" or NUL, or
// longer than kMaxArtifactNameBytes), one that is not valid UTF-8, or the name of an artifact the
// program writes itself.
base::Result<void> CheckSubmittedArtifactName(std::string_view name);

// Refuses the class of talmo's own snapshot (kBeadsArtifactClass) for a submitted artifact.
base::Result<void> CheckSubmittedArtifactClass(std::string_view artifactClass);

// "<state>/talmo/sessions/<id>.artifacts".
base::Result<std::filesystem::path> SubmittedArtifactsPath(std::string_view sessionID);
// The submitted list's content, exactly the `anchor.Size` bytes the head anchors: whole lines of
// {"name","hash"}, each a name CheckSubmittedArtifactName takes and a digest text, as many as
// `anchor.Count` and folding to `anchor.Hash`. In the list's order.
base::Result<std::vector<HeadArtifact>> DecodeSubmittedArtifacts(std::string_view text,
                                                                 const SubmittedArtifacts& anchor);
// One line of the submitted list, with its line feed.
base::Result<std::string> EncodeSubmittedArtifact(const HeadArtifact& artifact);

// Whether talmo writes an artifact of this name itself (its work-item snapshot): the head's own
// list holds it as the program's. Every other entry there is a submission a session of the
// previous release recorded in the head, read as submitted (ReadRecordedArtifacts).
bool ProgramArtifact(std::string_view name);

// Records an artifact submitted with its content's digest text (`hash`) in the session's submitted
// list; a later submission of a name replaces the earlier one's digest. The list is appended
// first, then the head anchors it, so a process stopped between the two leaves the head as it was.
// A name the program writes is refused (CheckSubmittedArtifactName); with an empty `hash` only
// the checks are made. False, and nothing recorded, for a session without a head.
base::Result<bool> RecordSubmittedArtifact(std::string_view sessionID, std::string_view name, std::string_view hash);

// Every artifact talmo recorded for the session: the program's own first, then the submitted ones
// (those the head's own list holds that the program does not write, as a session of the previous
// release recorded them, then the list the head anchors), one entry a name, a submission's latest
// digest counting.
// A list that no longer holds what the head anchors fails with the way on.
base::Result<std::vector<HeadArtifact>> ReadRecordedArtifacts(const SessionHead& head,
                                                             const std::filesystem::path& projectDir = {});

}  // namespace talmo::vuz_core
