#include "proofstate/records.h"

#include <gtest/gtest.h>

namespace talmo::proofstate {
namespace {

// Each record, every member given a value: each is written and read back unchanged.
TEST(RecordsTest, EveryMemberOfEachRecordRoundTrips) {
  auto check = [](const auto& sample, const char* what) {
    auto r = base::json::CheckRoundTrip(sample);
    EXPECT_TRUE(r) << what << ": " << r.error().Text();
  };
  check(RepositoryConfig{"talmo.repository-config.v1", "https://gw", "https://ledger", "p1", "u1", "uuid-1",
                         "sha256:fp"},
        "RepositoryConfig");
  check(AuthRecord{"talmo.auth.v1", "https://gw", "https://auth", "tok", "u1"}, "AuthRecord");
  check(LoginRecord{"talmo.login.v2", "https://gw", "https://auth", "https://ledger", "tok", "u1"}, "LoginRecord");
  check(BoundGateway{"talmo.bound-gateway.v1", "https://gw", "https://ledger"}, "BoundGateway");
  check(OwnerKey{"talmo.owner-x25519.v1", "file", "talmo-x25519-1", "cHJpdg==", "cHVi"}, "OwnerKey");
  Transaction tx;
  tx.SchemaVersion = "talmo.cli-transaction.v1";
  tx.ProjectID = "p1";
  tx.SessionID = "s1";
  tx.RepositoryFingerprint = "sha256:fp";
  tx.GitOID = "0123abcd";
  tx.GitRawSHA256 = "sha256:raw";
  tx.ProofRoot = "sha256:root";
  tx.StorageRoot = "sha256:storage";
  tx.EncryptedManifestCID = "cid-m";
  tx.OperationID = "op-1";
  tx.Status = "submitted";
  tx.ObjectPaths = std::map<std::string, std::string>{{"cid-a", "objects/a"}};
  tx.Uploaded = {{"cid-a", true}, {"cid-b", false}};
  tx.SubmissionPath = "x.submission.json";
  tx.VUZPath = "a.wasm";
  tx.DVESHA256 = "sha256:v";
  tx.VUZSchema = "talmo.vuz-wasm.v1";
  tx.VUZUnresolvedErrors = 3;
  tx.CreatedAt = "2026-01-02T03:04:05.5Z";
  tx.UpdatedAt = "2026-01-02T03:04:06Z";
  tx.LastError = "boom";
  tx.LedgerStatus = "published";
  check(tx, "Transaction");
}

// Decodes `text` into a fresh T; only the verdict is kept.
template <class T>
base::Result<void> DecodeAs(std::string_view text) {
  T out;
  return base::json::Decode(text, out);
}

TEST(RecordsTest, DecodingIsLenientAndNamesTheRecord) {
  Transaction tx;
  tx.Status = "kept";
  tx.ObjectPaths = std::map<std::string, std::string>{{"cid-a", "objects/a"}};
  ASSERT_TRUE(base::json::Decode(R"({"PROJECT_ID":"p","status":null,"object_paths":null,"unknown":[1],)"
                           R"("Uploaded":{"c":true},"vuz_unresolved_errors":-1})",
                           tx));
  EXPECT_EQ(tx.ProjectID, "p");  // names match without regard to case
  EXPECT_EQ(tx.Status, "kept");  // null leaves the field
  EXPECT_TRUE(tx.ObjectPaths.has_value());
  EXPECT_EQ(tx.Uploaded, (std::map<std::string, bool>{{"c", true}}));
  EXPECT_EQ(tx.VUZUnresolvedErrors, -1);
  RepositoryConfig from_null;
  EXPECT_TRUE(base::json::Decode("null", from_null));

  struct Case {
    std::string error;
    base::Result<void> got;
  } cases[] = {
      {"json: cannot unmarshal array into value of type proofstate.RepositoryConfig", DecodeAs<RepositoryConfig>("[]")},
      {"json: cannot unmarshal string into value of type proofstate.AuthRecord", DecodeAs<AuthRecord>(R"("x")")},
      {"json: cannot unmarshal number into value of type proofstate.OwnerKey", DecodeAs<OwnerKey>("1")},
      {"field \"uploaded\": json: cannot unmarshal string into value of type bool",
       DecodeAs<Transaction>(R"({"uploaded":{"c":"yes"}})")},
      // The first failing member in file order is the one reported.
      {"field \"project_id\": json: cannot unmarshal number into value of type string",
       DecodeAs<Transaction>(R"({"last_error":1,"project_id":2})")},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got) << c.error;
    EXPECT_EQ(c.got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace talmo::proofstate
