/*
 * Carries a local file to a Telegram chat for two tools that differ only in the Kind they pass to
 * the shared Send function. Send decodes the arguments, makes sure a sender is active, resolves
 * the path against cwd, has the sandbox judge it and inspects the file before any bytes go out.
 * The sender gets the path the sandbox returned, while messages name the path as it was before
 * links were resolved.
 */
#include "pellix/tools/telegram_send.h"

#include <sys/stat.h>

#include <cerrno>

#include "pellix/tools/file_tools.h"
#include "pellix/tools/records.h"

namespace pellix::tools {

namespace json = talmo::base::json;

struct TelegramSendArgs {
  std::string path;
  std::string caption;
};

template <class IO>
void mapping(IO& io, TelegramSendArgs& a) {
  io.record("tools.telegramSendArgs");
  io.member("path", a.path);
  io.member("caption", a.caption, json::omit_empty);
}

namespace {

// The call counts as completed with is_error set, so the message reaches the model as the tool's
// answer and not as a failed Result.
core::ToolResult ErrorResult(std::string message) {
  core::ToolResult r;
  r.content.push_back(provider::TextBlock{std::move(message)});
  r.is_error = true;
  return r;
}

// Selects the sender method, the wording of the refusal and whether the image format test runs.
enum class Kind { kImage, kFile };

// The sandbox and sender pointers are borrowed from the calling tool's shared_ptr members for the
// length of the call. Either may be null: without a sandbox the path is only resolved, and without
// a sender the call is refused.
base::Result<core::ToolResult> Send(const base::Context& ctx, const std::string& raw, Kind kind,
                                    const std::string& cwd, const Sandbox* sandbox,
                                    TelegramSender* sender) {
  auto args = DecodeArgs<TelegramSendArgs>(raw);
  if (!args) return base::Fail(args.error());
  if (args->path.empty()) return base::Fail("path is required");
  if (sender == nullptr || !sender->Active()) {
    return ErrorResult(kind == Kind::kImage ? "telegram bridge is not connected; cannot send image"
                                            : "telegram bridge is not connected; cannot send file");
  }
  const std::string path = ResolvePath(cwd, args->path);
  // The read scope, not the jail alone: the file's bytes leave the machine.
  auto checked = CheckReadPath(sandbox, path);
  if (!checked) return base::Fail(checked.error());
  struct stat st {};
  // lstat does not follow a link in the last component of the resolved path. This one call serves
  // both the directory test and the size reported at the end.
  if (::lstat(checked->c_str(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return base::Fail(path + " is a directory");
  if (kind == Kind::kImage) {
    // An empty MIME type means the format is not recognised. The refusal names the other tool so
    // that the model can retry with it.
    if (ImageMIME(path).empty()) {
      return ErrorResult(path +
                         " is not a recognised image format (png/jpg/gif/webp); use "
                         "telegram_send_file for arbitrary attachments");
    }
    if (auto r = sender->SendImage(ctx, *checked, args->caption); !r) {
      return base::Fail(base::Wrap("send", r.error()));
    }
  } else {
    if (auto r = sender->SendDocument(ctx, *checked, args->caption); !r) {
      return base::Fail(base::Wrap("send", r.error()));
    }
  }
  // The size is the one seen before sending, and integer division rounds it down: 2560 bytes read
  // as 2 KB and 1023 bytes as 0 KB.
  core::ToolResult res;
  res.content.push_back(provider::TextBlock{"sent " + path + " to telegram (" +
                                            std::to_string(st.st_size / 1024) + " KB)"});
  return res;
}

}  // namespace

std::string TelegramSendImageTool::Description() const {
  return "Send a local image file to the paired Telegram chat as an inline photo. Use when the "
         "user (over Telegram) asks to see an image rather than have it described.";
}

// The J delimiter on the raw string is needed: the description contains a closing parenthesis
// followed by a quote, which would end a plain raw string early.
std::string TelegramSendImageTool::Schema() const {
  return R"J({"type":"object","properties":{"path":{"type":"string","description":"absolute or cwd-relative path to a local image file (png/jpg/gif/webp)"},"caption":{"type":"string","description":"optional caption sent alongside the image"}},"required":["path"]})J";
}

base::Result<core::ToolResult> TelegramSendImageTool::Execute(const base::Context& ctx,
                                                              const std::string& args,
                                                              const core::ProgressFunc&) {
  return Send(ctx, args, Kind::kImage, cwd, sandbox.get(), sender.get());
}

std::string TelegramSendFileTool::Description() const {
  return "Send a local file to the paired Telegram chat as a document attachment (no "
         "compression). Use for non-image files or when the recipient needs the original bytes.";
}

std::string TelegramSendFileTool::Schema() const {
  return R"J({"type":"object","properties":{"path":{"type":"string","description":"absolute or cwd-relative path to any local file"},"caption":{"type":"string","description":"optional caption sent alongside the file"}},"required":["path"]})J";
}

base::Result<core::ToolResult> TelegramSendFileTool::Execute(const base::Context& ctx,
                                                             const std::string& args,
                                                             const core::ProgressFunc&) {
  // kFile skips the image format test, so an image can also be sent this way, as a document.
  return Send(ctx, args, Kind::kFile, cwd, sandbox.get(), sender.get());
}

}  // namespace pellix::tools
