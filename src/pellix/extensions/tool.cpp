/*
 * Registers extension tools beside built-in ones and carries their calls to the extension.
 * MergeTools wraps the manager's listed tools as ExtensionTool objects; a later Execute sends the
 * call through the manager and passes the reply to ToolResultFrom, which builds the result
 * content. The tools hold a bare pointer to the manager, so it must stay alive as long as they do.
 */
#include "pellix/extensions/tool.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace pellix::extensions {

namespace json = talmo::base::json;
namespace text = talmo::base::text;
using talmo::base::Result;

ExtensionTool::ExtensionTool(Manager* manager, std::string extension, std::string name, std::string description,
                             std::string schema, Duration timeout)
    : manager_(manager),
      extension_(std::move(extension)),
      name_(std::move(name)),
      description_(std::move(description)),
      schema_(std::move(schema)),
      timeout_(timeout) {}

Result<std::string> DecodeBase64(std::string_view data) {
  if (data.empty()) return std::string();
  return talmo::base::encoding::Base64Decode(data, talmo::base::encoding::kStdBase64);
}

Result<core::ToolResult> ExtensionTool::Execute(const talmo::base::Context& ctx, const std::string& args,
                                                const core::ProgressFunc&) {
  core::ToolResult out;
  // Arguments travel as raw JSON, where an empty string is not a value, so a call without
  // arguments sends an empty object.
  auto reply = manager_->InvokeTool(ctx, name_, args.empty() ? "{}" : args, timeout_);
  if (!reply) {
    out.is_error = true;
    out.content.emplace_back(provider::TextBlock{
        fmt::format("extension {}/{} failed: {}", extension_, name_, reply.error().Text())});
    return out;
  }
  return ToolResultFrom(extension_, name_, *reply);
}

core::ToolResult ToolResultFrom(const std::string& extension, const std::string& tool,
                                const extproto::ToolResultFromExt& reply) {
  core::ToolResult out;
  out.is_error = reply.IsError;
  for (const auto& b : reply.Content) {
    if (b.Type == "text") {
      // Empty text is dropped here; a reply holding nothing else ends up with the placeholder
      // below.
      if (!b.Text.empty()) out.content.emplace_back(provider::TextBlock{b.Text});
    } else if (b.Type == "image") {
      auto bytes = DecodeBase64(b.Data);
      if (bytes) {
        out.content.emplace_back(provider::ImageBlock{b.MimeType, std::move(*bytes)});
      } else {
        out.content.emplace_back(provider::TextBlock{
            fmt::format("extension {}/{} returned undecodable image: {}", extension, tool, bytes.error().Text())});
        // One bad image marks the whole result as an error even if the extension reported success;
        // the other blocks are kept.
        out.is_error = true;
      }
    } else {
      out.content.emplace_back(provider::TextBlock{
          fmt::format("[unknown block type {} from extension {}]", text::Quote(b.Type), extension)});
    }
  }
  // Guarantees at least one content block in the result.
  if (out.content.empty()) out.content.emplace_back(provider::TextBlock{"(extension returned no content)"});
  json::Value details = json::Value::object();
  details["extension"] = extension;
  details["tool"] = tool;
  out.details = std::move(details);
  return out;
}

std::shared_ptr<ExtensionTool> NewTool(Manager& manager, const ToolInfo& info, Duration timeout) {
  return std::make_shared<ExtensionTool>(&manager, info.Extension, info.Name, info.Description, info.Schema,
                                         timeout);
}

int MergeTools(Manager& manager, core::Registry& registry) {
  int added = 0;
  for (const auto& t : manager.Tools()) {
    // A taken name is skipped and not counted, so merging again adds just the new tools.
    if (registry.Get(t.Name)) continue;
    registry.Set(t.Name, NewTool(manager, t));
    ++added;
  }
  return added;
}

}  // namespace pellix::extensions
