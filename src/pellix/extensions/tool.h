// A tool an extension registered, offered to the model like a built-in one. Every call goes to
// the extension the host routes the tool's name to, and every failure of the exchange comes back
// as a failed tool result, never as an error of the agent loop.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "pellix/core/tool.h"
#include "pellix/extensions/manager.h"

namespace pellix::extensions {

// How long one call of an extension tool may take.
inline constexpr Duration kToolTimeout = std::chrono::seconds(60);

class ExtensionTool : public core::Tool {
 public:
  // `manager` outlives the tool.
  ExtensionTool(Manager* manager, std::string extension, std::string name, std::string description,
                std::string schema, Duration timeout);

  std::string Name() const override { return name_; }
  std::string Description() const override { return description_; }
  std::string Schema() const override { return schema_; }
  std::string Extension() const { return extension_; }
  // Never fails: errors are results marked as error. The progress callback is not used.
  talmo::base::Result<core::ToolResult> Execute(const talmo::base::Context& ctx, const std::string& args,
                                                const core::ProgressFunc& progress) override;

 private:
  Manager* manager_;
  std::string extension_, name_, description_, schema_;
  Duration timeout_;
};

std::shared_ptr<ExtensionTool> NewTool(Manager& manager, const ToolInfo& info, Duration timeout = kToolTimeout);

// The tool result an extension's reply becomes: its text and image blocks, an undecodable image
// or an unknown block type as a text saying so, and details naming the extension and the tool.
core::ToolResult ToolResultFrom(const std::string& extension, const std::string& tool,
                                const extproto::ToolResultFromExt& reply);

// Standard Base64 with "=" fill; line breaks inside are skipped; empty text is empty bytes.
talmo::base::Result<std::string> DecodeBase64(std::string_view text);

// Adds a tool for every registered extension tool whose name `registry` does not hold yet and
// returns how many were added; built-in tools and tools added earlier keep their names.
int MergeTools(Manager& manager, core::Registry& registry);

}  // namespace pellix::extensions
