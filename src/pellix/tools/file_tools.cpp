/*
 * Reads and writes whole files for the agent. Both Execute methods follow the same path: decode
 * the arguments, make the path absolute, ask the sandbox, then open the resolved path the sandbox
 * returned, not the one that was asked for. Reading branches after the open: a file with an image
 * extension comes back whole as an image block, anything else is read up to a byte limit, probed
 * for binary content, cut into lines and windowed by offset and limit. The details object tells
 * the caller what was cut off.
 */
#include "pellix/tools/file_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "pellix/tools/records.h"

namespace pellix::tools {

namespace fs = talmo::base::fs;
namespace json = talmo::base::json;
namespace text = talmo::base::text;

// An empty `cwd` stands for the process's current directory, looked up at each call.
std::string ResolvePath(std::string_view cwd, std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string dir(cwd);
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::current_path(ec).string();
  }
  // Joined as text only: ".." after a link must step back from where the link leads, which only
  // resolving the path (in the sandbox's checks) can tell.
  if (!dir.ends_with('/')) dir += '/';
  return dir + std::string(path);
}

std::string ImageMIME(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: "shots.png/readme" has no extension. A
  // backslash counts as a separator as well.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
  std::string ext = text::ToLower(path.substr(dot));
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  return "";
}

std::string SniffImageMIME(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  // WebP is a RIFF container: the four bytes after "RIFF" are a size, so the format name sits at
  // bytes 8 to 11. The length test comes first because substr(8, 4) throws on a text shorter than
  // 8 bytes.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return "";
}

namespace {

// Reads at most `max` bytes from the start of the file.
base::Result<std::string> ReadPrefix(int fd, const std::string& path, size_t max) {
  // The buffer starts at full size and is cut to what arrived. One read may return less than was
  // asked for, so the loop goes on until `max` bytes or the end of the file; a call interrupted by
  // a signal is repeated.
  std::string out(max, '\0');
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, out.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

std::string ReadTool::Description() const { return "Read a file. Images (png/jpg/gif/webp) return inline."; }

std::string ReadTool::Schema() const {
  return R"({"type":"object","properties":{"path":{"type":"string"},"offset":{"type":"integer"},"limit":{"type":"integer"}},"required":["path"]})";
}

base::Result<core::ToolResult> ReadTool::Execute(const base::Context&, const std::string& raw,
                                                 const core::ProgressFunc&) {
  auto args = DecodeArgs<ReadArgs>(raw);
  if (!args) return base::Fail(args.error());
  if (args->path.empty()) return base::Fail("path is required");
  const std::string path = ResolvePath(cwd, args->path);
  auto checked = CheckReadPath(sandbox.get(), path);
  if (!checked) return base::Fail(checked.error());
  const std::string display = DisplayPath(sandbox.get(), path, args->path);

  // Opened without blocking, so a named pipe nobody writes to reads as empty instead of stalling
  // the agent.
  auto fd = fs::OpenNoFollow(*checked, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return base::Fail(base::ErrnoError("stat " + path, fd.error().sys_errno()));
  struct stat st {};
  // Asks the open descriptor, not the path, so the type tested is that of the very file read
  // below.
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return base::Fail(display + " is a directory");

  if (std::string mime = ImageMIME(path); !mime.empty()) {
    auto data = fs::ReadAll(fd->get(), path);
    if (!data) return base::Fail(data.error());
    // The leading bytes win over the extension, so a JPEG named "a.png" is sent as image/jpeg.
    // When they match no known type, the extension's type stays.
    if (std::string sniffed = SniffImageMIME(*data); !sniffed.empty()) mime = sniffed;
    core::ToolResult res;
    res.content.push_back(provider::ImageBlock{mime, std::move(*data)});
    return res;
  }

  // The one byte beyond the limit tells a longer file from one of exactly kReadMaxBytes; it is
  // dropped again below.
  auto data = ReadPrefix(fd->get(), path, kReadMaxBytes + 1);
  if (!data) return base::Fail(data.error());
  const bool bytes_truncated = data->size() > kReadMaxBytes;
  if (bytes_truncated) data->resize(kReadMaxBytes);
  if (std::string_view(*data).substr(0, kReadBinaryProbe).find('\0') != std::string_view::npos) {
    return base::Fail(args->path + " looks binary; refusing to read as text");
  }

  // The entries are views into *data, which must stay unchanged until the output has been built.
  std::vector<std::string_view> lines;
  {
    std::string_view rest(*data);
    for (;;) {
      size_t nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // A final "\n" leaves an empty piece that is not a line: "a\nb\n" counts two lines and an
    // empty file none. If the byte limit cut the text, the last entry may be part of a line and
    // `total` covers just the part read.
    if (lines.back().empty()) lines.pop_back();
  }
  const size_t total = lines.size();
  size_t start = 0;
  // Offsets count from 1, and zero or a negative value means the first line. An offset past the
  // end gives an empty window, not an error.
  if (args->offset >= 1) start = std::min(static_cast<size_t>(args->offset - 1), total);
  size_t end = total;
  if (args->limit >= 1) end = std::min(start + std::min(static_cast<size_t>(args->limit), total), total);
  // Concerns the window, not the file: a limit of 2000 or less never sets it, even when more lines
  // follow.
  const bool lines_truncated = end - start > kReadMaxLines;
  std::string out;
  for (size_t i = start; i < end && i - start < kReadMaxLines; ++i) {
    out.append(lines[i]);
    out.push_back('\n');
  }
  if (lines_truncated || bytes_truncated) {
    out += "\n";
    if (lines_truncated) out += "... [truncated at " + std::to_string(kReadMaxLines) + " lines]\n";
    if (bytes_truncated) out += "... [truncated at " + std::to_string(kReadMaxBytes) + " bytes]\n";
  }

  core::ToolResult res;
  res.content.push_back(provider::TextBlock{std::move(out)});
  json::Value details = json::Value::object();
  details["path"] = path;
  details["start_line"] = static_cast<int64_t>(start + 1);
  details["lines_truncated"] = lines_truncated;
  details["bytes_truncated"] = bytes_truncated;
  details["total_lines"] = static_cast<int64_t>(total);
  res.details = std::move(details);
  return res;
}

std::string WriteTool::Description() const { return "Write a file. Creates parent dirs. Overwrites."; }

std::string WriteTool::Schema() const {
  return R"({"type":"object","properties":{"path":{"type":"string"},"content":{"type":"string"}},"required":["path","content"]})";
}

base::Result<core::ToolResult> WriteTool::Execute(const base::Context&, const std::string& raw,
                                                  const core::ProgressFunc&) {
  auto args = DecodeArgs<WriteArgs>(raw);
  if (!args) return base::Fail(args.error());
  if (args->path.empty()) return base::Fail("path is required");
  const std::string path = ResolvePath(cwd, args->path);
  // The check has to come before the open, since O_TRUNC empties an existing file as soon as it is
  // opened.
  auto checked = CheckWritePath(sandbox.get(), path);
  if (!checked) return base::Fail(checked.error());
  // Missing folders are made one at a time along the checked path, none of them a link.
  auto fd = fs::OpenNoFollow(*checked, O_WRONLY | O_CREAT | O_TRUNC, 0644, 0755);
  if (!fd) return base::Fail(fd.error());
  TALMO_TRY(fs::WriteAll(fd->get(), args->content, path));
  // Checked because some file systems report a failed write only at close.
  if (fd->Close() != 0) return base::Fail(base::ErrnoError("close " + path, errno));

  const std::string& c = args->content;
  int64_t lines = static_cast<int64_t>(std::count(c.begin(), c.end(), '\n'));
  // Counts a last line without a newline: "a\nb" gives 2, "a\n" gives 1 and an empty content 0.
  if (!c.empty() && c.back() != '\n') ++lines;
  core::ToolResult res;
  res.content.push_back(provider::TextBlock{c});
  json::Value details = json::Value::object();
  details["path"] = path;
  details["bytes"] = static_cast<int64_t>(c.size());
  details["total_lines"] = lines;
  details["start_line"] = 1;
  res.details = std::move(details);
  return res;
}

}  // namespace pellix::tools
