/*
 * Builds the login pages as complete HTML strings and finds the logo bytes they refer to. The page
 * functions assemble a body fragment, passing inserted values through htmlEscape, and hand it to
 * Frame, which adds the shared head, style and logo. Frame escapes the title but copies the body
 * as it is, so escaping has to happen before the call. Nothing here keeps state between calls; the
 * HTTP side only has to send what is returned and serve LogoPNG at the path Frame names.
 */
#include "pellix/provider/auth/pages.h"

#include <span>

#include "base/resource.h"
#include "base/text.h"

namespace pellix::provider::auth {

namespace embedded {
// Declared here by hand, so the namespace and signature must match the definition exactly or the
// link fails.
std::span<const talmo::base::Resource> EmbeddedResources();
}

namespace {

// The system's monospace fonts only: a login page fetches nothing from another host.
constexpr std::string_view kStyle = R"(<style>
:root { color-scheme: dark; }
body { background: #0a0a0a; color: #ffffff; max-width: 44rem; margin: 0 auto; padding: 3rem 1.5rem;
  line-height: 1.55; font-family: ui-monospace, "SFMono-Regular", "DejaVu Sans Mono", Menlo, Consolas, monospace; }
.name, a { color: #7ed3fc; }
.muted { color: #9ca3af; }
img.logo { width: 120px; image-rendering: pixelated; }
hr { border: 0; border-top: 1px solid #ffffff; }
input[type=password] { background: #0a0a0a; color: #ffffff; border: 1px solid #ffffff; padding: 0.5rem;
  width: 100%; box-sizing: border-box; font: inherit; }
input[type=password]:focus { outline: none; border-color: #7ed3fc; }
button { background: #ffffff; color: #0a0a0a; border: 1px solid #ffffff; padding: 0.5rem 1rem; font: inherit;
  cursor: pointer; margin-top: 1rem; }
button:hover { background: #0a0a0a; color: #ffffff; }
pre { white-space: pre-wrap; word-break: break-all; }
</style>)";

// The body goes in unescaped because it carries markup. A caller that puts a value into it must
// escape that value first, and should end the body with a newline so that the closing tag starts
// its own line.
std::string Frame(std::string_view title, std::string_view body) {
  std::string out;
  out += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<meta name=\"referrer\" content=\"no-referrer\">\n<title>";
  out += htmlEscape(title);
  out += "</title>\n";
  out += kStyle;
  out += "\n</head>\n<body>\n<img class=\"logo\" src=\"/logo.png\" alt=\"pellix\">\n";
  out += body;
  out += "</body>\n</html>\n";
  return out;
}

}  // namespace

// Works in one pass over the input, so the ampersands it writes are not escaped again: a<b&c
// becomes a&lt;b&amp;c. Escaping an already escaped string does change it, so call this once per
// value. The reserve is only a lower bound, as entities are longer than the character they
// replace.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Searches the embedded resources by exact name and returns a view of the bytes without copying
// them. The view is empty when no resource has that name, so a caller can test for it.
std::string_view LogoPNG() {
  for (const talmo::base::Resource& r : embedded::EmbeddedResources()) {
    if (r.name == "logo.png") return r.bytes;
  }
  return {};
}

// Fixed text with no inserted values, hence no escaping. The provider values in the links must be
// ids that ProbeAPIKey recognises, or the key typed on the linked page is refused as unknown.
std::string IndexPage() {
  return Frame("pellix login",
               "<h1><span class=\"name\">pellix</span> login</h1>\n"
               "<p>Paste an API key for anthropic, openai, kimi, deepseek or google. pellix probes the provider "
               "once with it and then saves the key to its credential file.</p>\n<ul>\n"
               "<li><a href=\"/apikey?provider=anthropic\">anthropic</a></li>\n"
               "<li><a href=\"/apikey?provider=openai\">openai</a></li>\n"
               "<li><a href=\"/apikey?provider=kimi\">kimi</a></li>\n"
               "<li><a href=\"/apikey?provider=deepseek\">deepseek</a></li>\n"
               "<li><a href=\"/apikey?provider=google\">google (Gemini API key)</a></li>\n</ul>\n<hr>\n"
               "<p class=\"muted\">Subscription logins (Claude Pro or Max, ChatGPT Plus or Pro, Kimi Code, GitHub "
               "Copilot) are not done here: close this tab and run /login inside pellix.</p>\n");
}

// The provider is escaped once up front, and that copy serves both the visible text and the hidden
// field's attribute. The browser decodes the entities, so the post carries the original id.
std::string APIKeyPage(std::string_view provider, std::string_view form_token) {
  const std::string p = htmlEscape(provider);
  std::string body;
  body += "<h1><span class=\"name\">pellix</span> &middot; " + p + " api key</h1>\n";
  body += "<p>Paste your " + p +
          " API key. pellix probes the provider with it once and saves it when the key is accepted.</p>\n";
  body += "<form method=\"post\" action=\"/apikey\">\n";
  body += "<input type=\"hidden\" name=\"provider\" value=\"" + p + "\">\n";
  // Travels as a hidden field so that the post brings the token back together with the key.
  body += "<input type=\"hidden\" name=\"form_token\" value=\"" + htmlEscape(form_token) + "\">\n";
  body += "<label for=\"api_key\">api key</label>\n";
  body += "<input type=\"password\" id=\"api_key\" name=\"api_key\" autocomplete=\"off\" autofocus>\n";
  body += "<button type=\"submit\">log in</button>\n</form>\n";
  return Frame("pellix login", body);
}

// Both values are escaped here, so callers pass them raw.
std::string SuccessPage(std::string_view provider, std::string_view method) {
  return Frame("pellix - logged in",
               "<h1>&#10003; logged in to " + htmlEscape(provider) + "</h1>\n<p>method: " + htmlEscape(method) +
                   "</p>\n<hr>\n<p class=\"muted\">pellix received the callback. You can close this tab and return "
                   "to the terminal.</p>\n");
}

// The message sits in a pre element, which keeps its line breaks; the shared style wraps long
// lines.
std::string ErrorPage(std::string_view message) {
  return Frame("pellix - error", "<h1>&#10007; login failed</h1>\n<pre>" + htmlEscape(message) +
                                     "</pre>\n<hr>\n<p class=\"muted\">Go back to pellix and try again.</p>\n");
}

// Lowercases the display name before escaping it, so "OpenAI" is shown as "openai", the spelling
// the other pages use.
std::string oauthSuccessHTML(std::string_view provider_name) {
  return Frame("pellix - logged in", "<h1>&#10003; logged in to " + htmlEscape(talmo::base::text::ToLower(provider_name)) +
                                         "</h1>\n<hr>\n<p class=\"muted\">pellix received the callback. You can close "
                                         "this tab and return to the terminal.</p>\n");
}

std::string oauthErrorHTML(std::string_view message) { return ErrorPage(message); }

}  // namespace pellix::provider::auth
