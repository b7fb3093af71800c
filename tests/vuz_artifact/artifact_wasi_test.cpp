// A built artifact is still the pod runtime: run under Node's WASI (tests/support/wasi_run.mjs)
// with its database extracted beside it as the pod manager does, it shows the packed database.
#include <gtest/gtest.h>

#include "artifact_fixture.h"
#include "base/proc.h"
#include "rerori_bundler/embedded_wasm.h"
#include "support/tree_paths.h"

namespace talmo::vuz_artifact {
namespace {

namespace stdfs = std::filesystem;

TEST(ArtifactWasiTest, RunsAndShowsThePackedDatabase) {
  // Both missing prerequisites skip the test instead of failing it, before anything is built.
  auto node = base::proc::LookPath("node");
  if (!node) GTEST_SKIP() << "node is not installed (scripts/install-deps.sh installs it)";
  if (!rerori_bundler::HasEmbeddedWASM()) GTEST_SKIP() << "this build carries no pod runtime module";

  testing::Evidence f;
  f.templ = rerori_bundler::TemplateWASM();
  auto a = Build(f.Input());
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(Verify(a->Bytes)) << "the artifact verifies";
  const stdfs::path artifact = f.tmp.path() / "dves" / "vuz-Sess_2024_01.wasm";
  ASSERT_TRUE(WriteAtomic(artifact, &*a));

  const stdfs::path payload = f.tmp.path() / "pod-data";
  // The database is read back from the file on disk, not from a->Bytes, so the write is covered as
  // well.
  auto db = DatabaseFromModule(*base::fs::ReadFile(artifact));
  ASSERT_TRUE(db) << db.error().Text();
  // The volume below mounts pod-data at /home/rerori, so this file is the one TALMO_VUZ_DB names
  // inside the guest. The three paths have to change together.
  ASSERT_TRUE((*db)->Save(payload / ".talmo" / "chromadb.json"));

  base::proc::Command c;
  // The flag lets Node 18 run WASI; later versions ignore it.
  c.argv = {node->string(), "--no-warnings", "--experimental-wasi-unstable-preview1",
            (testsupport::SourceDir() / "tests" / "support" / "wasi_run.mjs").string(), "run", "--volume",
            payload.string() + ":/home/rerori", "--env", "TALMO_VUZ_DB=/home/rerori/.talmo/chromadb.json",
            artifact.string(), "--"};
  // Nothing follows the "--" in argv, so the commands arrive on standard input, one per line.
  c.stdin_data = "db status\ndb collections\n";
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(2));
  // When Run returns an error, out falls back to this, so the assertion below still has an exit
  // status and error text to report.
  base::proc::Output partial;
  auto r = base::proc::Run(ctx, c, &partial);
  const base::proc::Output& out = r ? *r : partial;
  ASSERT_EQ(out.exit_status, 0) << out.err;
  EXPECT_NE(out.out.find("Embedded Chroma DB (3 collections)"), std::string::npos) << out.out;
  // The totals agree with the table checked next: 1 + 5 + 1 documents in three collections make 7.
  EXPECT_NE(out.out.find("Collections: 3\nDocuments:   7\n"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("assets           documents=1 dimension=384\n"
                         "events           documents=5 dimension=384\n"
                         "resolutions      documents=1 dimension=384\n"),
            std::string::npos)
      << out.out;
}

}  // namespace
}  // namespace talmo::vuz_artifact
