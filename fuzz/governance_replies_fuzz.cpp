// Replies of the governance services as the governance commands read them: the compliance
// report, a chain verification verdict and the DID document `did resolve` shows indented. The
// first byte picks the reader (and, for the report, whether the status is an error).
#include <string>

#include "cmd/governance/report.h"
#include "fuzz_support.h"

namespace gov = talmo::cmd::governance;

namespace {

void Check(bool ok, const char* what, std::string_view input) {
  if (ok) return;
  std::fprintf(stderr, "%s for %s\n", what, talmo::fuzz::Show(input).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body = talmo::fuzz::Text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      const int status = data[0] % 4 == 0 ? 200 : 400 + data[0] / 4;
      const std::string text = gov::ReportText(status, body);
      Check(!text.empty() && text.back() == '\n', "report text without its final line break", body);
      break;
    }
    case 2: {
      bool valid = false;
      const std::string line = gov::ChainVerdictLine("Compliance", body, &valid);
      Check(line.back() == '\n', "verdict without its line break", body);
      Check(valid == line.starts_with("Compliance chain: valid (tip "), "verdict disagrees with its line", body);
      break;
    }
    case 3: {
      const std::string text = gov::IndentedObject(body);
      Check(text == "null\n" || text.starts_with("{"), "indented document that is not an object", body);
      break;
    }
  }
  return 0;
}
