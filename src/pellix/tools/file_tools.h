// The whole-file tools: `read` returns a text file as plain lines within hard limits (or an image
// file as an image block) and `write` creates or replaces a file. Both ask the shared sandbox
// before they touch the disk.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pellix/core/tool.h"
#include "pellix/tools/sandbox.h"

namespace pellix::tools {

inline constexpr size_t kReadMaxBytes = 51200;
inline constexpr size_t kReadBinaryProbe = 8192;
inline constexpr size_t kReadMaxLines = 2000;

class ReadTool : public core::Tool {
 public:
  ReadTool(std::string cwd, std::shared_ptr<Sandbox> sandbox) : cwd(std::move(cwd)), sandbox(std::move(sandbox)) {}
  std::string Description() const override;
  base::Result<core::ToolResult> Execute(const base::Context& ctx, const std::string& args,
                                         const core::ProgressFunc& progress) override;
  std::string Name() const override { return "read"; }
  std::string Schema() const override;

  std::string cwd;  // relative paths are taken against it (empty: the current directory)
  std::shared_ptr<Sandbox> sandbox;
};

class WriteTool : public core::Tool {
 public:
  WriteTool(std::string cwd, std::shared_ptr<Sandbox> sandbox) : cwd(std::move(cwd)), sandbox(std::move(sandbox)) {}
  std::string Description() const override;
  base::Result<core::ToolResult> Execute(const base::Context& ctx, const std::string& args,
                                         const core::ProgressFunc& progress) override;
  std::string Name() const override { return "write"; }
  std::string Schema() const override;

  std::string cwd;
  std::shared_ptr<Sandbox> sandbox;
};

// An absolute path unchanged; a relative one joined to `cwd` (or the current directory) and
// cleaned. No home-directory expansion.
std::string ResolvePath(std::string_view cwd, std::string_view path);
// The image type an extension names (".png", ".jpg", ".jpeg", ".gif", ".webp"; any case), or "".
std::string ImageMIME(std::string_view path);
// The image type the leading bytes show, or "".
std::string SniffImageMIME(std::string_view bytes);

}  // namespace pellix::tools
