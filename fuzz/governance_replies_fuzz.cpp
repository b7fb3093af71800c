// Replies of the governance services as the governance commands read them: the compliance
// report, a chain verification verdict and the DID document `did resolve` shows indented. The
// first byte picks the reader (and, for the report, whether the status is an error).
#include <string>

#include "cmd/governance/report.h"
#include "fuzz_support.h"

namespace gov = talmo::cmd::governance;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      const int status = data[0] % 4 == 0 ? 200 : 400 + data[0] / 4;
      const std::string text = gov::ReportText(status, body);
      TALMO_FUZZ_CHECK(!text.empty() && text.back() == '\n', text, body);
      break;
    }
    case 2: {
      bool valid = false;
      const std::string line = gov::ChainVerdictLine("Compliance", body, &valid);
      TALMO_FUZZ_CHECK(line.back() == '\n', line, body);
      TALMO_FUZZ_CHECK(valid == line.starts_with("Compliance chain: valid (tip "), line, body);
      break;
    }
    case 3: {
      const std::string text = gov::IndentedObject(body);
      TALMO_FUZZ_CHECK(text == "null\n" || (text.starts_with("{") && text.ends_with("}\n")), text, body);
      break;
    }
  }
  return 0;
}
