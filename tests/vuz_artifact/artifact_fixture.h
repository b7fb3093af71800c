// A small commit's evidence for building artifacts: a bundle with one asset file and one
// reference without a path, three session events (one an error, one without a hash), two UI
// events (one with attached files, one an error sharing its id with the session's error event),
// a fixed signing key and a tiny module as the template.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "uievents/event.h"
#include "vuz_artifact/artifact.h"
#include "vuz_core/bundle.h"
#include "vuz_core/digest.h"
#include "vuz_core/signer.h"

namespace talmo::vuz_artifact::testing {

namespace stdfs = std::filesystem;

// Header, a type section (one function type) and a custom section "keep" holding "k".
inline std::string TinyModule() {
  return *base::encoding::HexDecode("0061736d01000000" "010401600000" "0006046b6565706b");
}

inline const std::string& Seed() {
  static const std::string seed(32, '\x2a');
  return seed;
}

struct Evidence {
  base::fs::TempDir tmp{"vuz-artifact"};
  stdfs::path assets, attachments;
  vuz_core::Bundle bundle;
  vuz_core::Evidence evidence;
  std::vector<uievents::Event> ui;
  vuz_core::Signer signer = vuz_core::SignerFromSeed("talmo-ed25519-test", Seed()).value();
  std::string templ = TinyModule();
  std::string gitRaw = vuz_core::sha256Hex("commit object");

  Evidence() {
    assets = tmp.path() / "session" / "artifacts";
    attachments = tmp.path() / "ui" / "event-attachments" / "u1";
    stdfs::create_directories(assets);
    stdfs::create_directories(attachments);
    Write(assets / "notes.md", "# notes\n");
    Write(attachments / "b.txt", "same");
    Write(attachments / "a.txt", "same");
    Write(attachments / "c.txt", "other");

    bundle.SchemaVersion = "vuz.bundle.v1";
    bundle.SessionID = "sess-1";
    bundle.DVEID = "vuz-1";
    bundle.UserID = "user-1";
    bundle.ProjectID = "proj-1";
    bundle.StartedAt = "2025-03-14T09:00:00Z";
    bundle.CompletedAt = "2025-03-14T09:15:02Z";
    bundle.PolicyHash = vuz_core::sha256Hex("policy");
    bundle.EventLogRoot = vuz_core::sha256Hex("log");
    bundle.ArtifactMerkleRoot = vuz_core::sha256Hex("artifacts");
    bundle.Artifacts = {
        {"notes.md", (assets / "notes.md").string(), "doc", vuz_core::sha256Hex("# notes\n"), 8, {}, {}, {"bd-1"}},
        {"remote", "", "log", vuz_core::sha256Hex("remote"), 0, {}, {}, {}},
    };

    evidence.Events = {
        {0, "2025-03-14T09:00:00Z", "session.started", R"({"agent": "claude"})", "", vuz_core::sha256Hex("e0")},
        {7, "2025-03-14T09:10:00Z", "done", "", "", ""},
        {8, "2025-03-14T09:11:00Z", "ToolFailure", R"({"tool":"bash","exit":1})", "", "E1"},
    };

    uievents::Event u1;
    u1.schema_version = "talmo.ui-event.v1";
    u1.id = "u1";
    u1.kind = "note";
    u1.title = "A note";
    u1.detail = "with files";
    u1.occurred_at = "2025-03-14T09:12:00.123456789Z";
    u1.metadata = *base::json::Parse(R"({"z":1,"a":"<b>"})");
    u1.files = {{"b.txt", (attachments / "b.txt").string(), 4},
                {"a.txt", (attachments / "a.txt").string(), 4},
                {"c.txt", (attachments / "c.txt").string(), 5}};
    u1.status = "staged";
    uievents::Event e1;
    e1.schema_version = "talmo.ui-event.v1";
    e1.id = "E1";
    e1.kind = "incident.opened";
    e1.title = "Incident";
    e1.occurred_at = "2025-03-14T09:13:00Z";
    e1.status = "committed";
    ui = {u1, e1};
  }

  static void Write(const stdfs::path& p, std::string_view content) {
    stdfs::create_directories(p.parent_path());
    (void)base::fs::WriteFile(p, content);
  }

  BuildInput Input(std::string_view resolutionsDir = "") const {
    BuildInput in;
    in.Template = templ;
    in.Bundle = &bundle;
    in.Evidence = &evidence;
    in.UIEvents = ui;
    in.ResolutionsDir = resolutionsDir;
    in.GitOID = "0123456789abcdef0123456789abcdef01234567";
    in.GitRawSHA256 = gitRaw;
    in.SessionTag = " --Sess/2024 01..";
    in.Signer = &signer;
    return in;
  }
};

}  // namespace talmo::vuz_artifact::testing
