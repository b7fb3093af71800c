// The single-file HTML export: one fixed page with the module as Base64 and the dock URL as a
// script value. The page reads the module's database section itself and never runs the module.
#include <string>
#include <string_view>

#include "base/json.h"
#include "rerori_bundler/manager.h"

namespace talmo::rerori_bundler {

namespace {

#include "rerori_bundler/html_template.inc"

struct Template {
  std::string_view before_wasm, between, after_dock;
};

// Split once at the two placeholders.
const Template& Parsed() {
  static const Template t = [] {
    const std::string_view page(kPage);
    constexpr std::string_view kWasm = "{{WASM_B64}}";
    constexpr std::string_view kDock = "{{DOCK_URL}}";
    const size_t w = page.find(kWasm);
    const size_t d = page.find(kDock, w);
    return Template{page.substr(0, w), page.substr(w + kWasm.size(), d - w - kWasm.size()),
                    page.substr(d + kDock.size())};
  }();
  return t;
}

}  // namespace

std::string renderHTMLTemplate(std::string_view wasm_b64, std::string_view dock_url) {
  const Template& t = Parsed();
  // The JSON writer escapes quotes, backslashes, control characters and < > &, so no dock URL can
  // end the string or the script element.
  const std::string dock = dock_url.empty() ? std::string("null") : base::json::Quote(dock_url);
  std::string out;
  out.reserve(t.before_wasm.size() + wasm_b64.size() + t.between.size() + dock.size() + t.after_dock.size());
  out.append(t.before_wasm).append(wasm_b64).append(t.between).append(dock).append(t.after_dock);
  return out;
}

}  // namespace talmo::rerori_bundler
