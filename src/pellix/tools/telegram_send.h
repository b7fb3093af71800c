// The telegram_send_image and telegram_send_file tools: send a local file to the Telegram chat
// paired with the session, as a photo or as a document. They go through a TelegramSender, which
// the interactive mode implements over its Telegram mirror.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/sync.h"
#include "pellix/core/tool.h"
#include "pellix/tools/sandbox.h"

namespace pellix::tools {

class TelegramSender {
 public:
  virtual ~TelegramSender() = default;
  // Whether a paired chat can be reached now.
  virtual bool Active() = 0;
  // Sends the file at `path` (absolute) as a document attachment.
  virtual base::Result<void> SendDocument(const base::Context& ctx, const std::string& path,
                                          const std::string& caption) = 0;
  // Sends the file at `path` (absolute) as an inline photo.
  virtual base::Result<void> SendImage(const base::Context& ctx, const std::string& path,
                                       const std::string& caption) = 0;
};

// Both tools check the path with the sandbox's read scope: sending a file off the machine reads
// it, so a packaged agent's declared read scopes apply as they do to the read tool.
class TelegramSendImageTool : public core::Tool {
 public:
  std::string Name() const override { return "telegram_send_image"; }
  std::string Description() const override;
  std::string Schema() const override;
  base::Result<core::ToolResult> Execute(const base::Context& ctx, const std::string& args,
                                         const core::ProgressFunc& progress) override;

  std::string cwd;
  std::shared_ptr<Sandbox> sandbox;
  std::shared_ptr<TelegramSender> sender;  // absent: not connected
};

class TelegramSendFileTool : public core::Tool {
 public:
  std::string Name() const override { return "telegram_send_file"; }
  std::string Description() const override;
  std::string Schema() const override;
  base::Result<core::ToolResult> Execute(const base::Context& ctx, const std::string& args,
                                         const core::ProgressFunc& progress) override;

  std::string cwd;
  std::shared_ptr<Sandbox> sandbox;
  std::shared_ptr<TelegramSender> sender;
};

}  // namespace pellix::tools
