/*
 * Replaces excerpts of a file in memory, writes the result back and answers with a line diff.
 * Execute locates each edit in one normalised copy of the old text, so edits do not see each
 * other's results and may come in any order; the places become spans that are checked for overlap,
 * sorted and spliced together. The file is emptied only after every edit has passed. UnifiedDiff
 * then splits both texts into lines, has DiffLines align them and prints the surroundings of each
 * change.
 */
#include "pellix/tools/edit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/fs.h"
#include "base/json.h"
#include "pellix/tools/file_tools.h"
#include "pellix/tools/records.h"

namespace pellix::tools {

namespace fs = talmo::base::fs;
namespace json = talmo::base::json;

namespace {

// Above this many table cells the changed block is shown as all of its old lines removed and all
// of its new lines added: the table would need gigabytes for two large, wholly different files.
constexpr size_t kMaxDiffCells = size_t{16} << 20;

// Keeps what follows the last "\n", so "a\n" gives "a" and "", and an empty text gives one empty
// line. A final newline added or dropped therefore shows up in a diff. The views point into the
// caller's text, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

// `from` must not be empty: it would match at 0 without consuming anything and the loop would not
// end. Inserted text is not searched again, so "\n" can be replaced by "\r\n".
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (;;) {
    size_t at = s.find(from);
    if (at == std::string_view::npos) break;
    out.append(s.substr(0, at)).append(to);
    s.remove_prefix(at + from.size());
  }
  out.append(s);
  return out;
}

// An empty `sub` would not advance the search; Execute rejects an empty oldText before it gets
// here.
size_t CountNonOverlapping(std::string_view s, std::string_view sub) {
  size_t n = 0;
  for (size_t at = s.find(sub); at != std::string_view::npos; at = s.find(sub, at + sub.size())) ++n;
  return n;
}

// A half-open range [start, end) of the normalised text. `replacement` views the newText inside
// the decoded arguments, so a span must not outlive them.
struct Span {
  size_t start, end;
  std::string_view replacement;
};

}  // namespace

std::vector<DiffOp> DiffLines(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // The walk matches equal last lines first, so a common tail is taken as it stands. Over a
  // common head of p lines every cell (i, j) with min(i, j) <= p holds min(i, j), so only the
  // block between head and tail needs a table; the walk is the same as over the full table.
  size_t suf = 0;
  while (suf < a.size() && suf < b.size() && a[a.size() - 1 - suf] == b[b.size() - 1 - suf]) ++suf;
  // For lines A B C D against A X C D, suf is 2, na and nb are 2, pre is 1, and the table has to
  // cover just one line on each side (n = m = 1).
  const size_t na = a.size() - suf, nb = b.size() - suf;
  size_t pre = 0;
  while (pre < na && pre < nb && a[pre] == b[pre]) ++pre;
  const size_t n = na - pre, m = nb - pre;

  std::vector<DiffOp> rev;  // collected from the end
  for (size_t k = 0; k < suf; ++k) rev.push_back({' ', std::string(a[a.size() - 1 - k])});
  size_t i = na, j = nb;
  // At four bytes a cell, the limit of 16777216 cells holds the table to 64 MiB. The extra row and
  // column stay zero and start the recurrence.
  if ((n + 1) * (m + 1) <= kMaxDiffCells) {
    std::vector<uint32_t> t((n + 1) * (m + 1), 0);
    auto inner = [&](size_t x, size_t y) -> uint32_t& { return t[x * (m + 1) + y]; };
    for (size_t x = 1; x <= n; ++x) {
      for (size_t y = 1; y <= m; ++y) {
        // The longest common subsequence of the block's first x old and y new lines. It needs the
        // row above and the cell to the left, hence both loops ascend.
        inner(x, y) = a[pre + x - 1] == b[pre + y - 1] ? inner(x - 1, y - 1) + 1
                                                       : std::max(inner(x - 1, y), inner(x, y - 1));
      }
    }
    // Takes line counts from the start of the file and gives what the full table would hold: with
    // pre = 1, cell(2, 2) is 1 + inner(1, 1).
    auto cell = [&](size_t x, size_t y) -> size_t {
      if (x <= pre || y <= pre) return std::min(x, y);
      return pre + inner(x - pre, y - pre);
    };
    // On a tie the new line is taken first, which after the reversal puts '-' before '+'. For A B
    // against A X both neighbours of (2, 2) hold 1, so '+X' is collected, then '-B', then the
    // common A.
    while (i > 0 && j > 0) {
      if (a[i - 1] == b[j - 1]) {
        rev.push_back({' ', std::string(a[i - 1])});
        --i;
        --j;
      } else if (cell(i, j - 1) < cell(i - 1, j)) {
        rev.push_back({'-', std::string(a[i - 1])});
        --i;
      } else {
        rev.push_back({'+', std::string(b[j - 1])});
        --j;
      }
    }
  } else {
    // Too large to tabulate: the block between head and tail is replaced as a whole.
    for (; j > pre; --j) rev.push_back({'+', std::string(b[j - 1])});
    for (; i > pre; --i) rev.push_back({'-', std::string(a[i - 1])});
    // Here i and j both equal pre, so what is left is the common head and both counters reach zero
    // together.
    for (; i > 0; --i, --j) rev.push_back({' ', std::string(a[i - 1])});
  }
  // In file order the old lines come first, so from the end the new ones are taken first.
  for (; j > 0; --j) rev.push_back({'+', std::string(b[j - 1])});
  for (; i > 0; --i) rev.push_back({'-', std::string(a[i - 1])});
  std::reverse(rev.begin(), rev.end());
  return rev;
}

std::string UnifiedDiff(std::string_view old_text, std::string_view new_text) {
  if (old_text == new_text) return "";
  auto ops = DiffLines(SplitLines(old_text), SplitLines(new_text));
  std::vector<bool> marked(ops.size(), false);
  for (size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].kind == ' ') continue;
    // Clipped to the list: a change at index 1 of 10 ops marks 0 to 4. The test on k keeps the
    // unsigned subtraction from wrapping.
    size_t lo = k >= 3 ? k - 3 : 0, hi = std::min(ops.size() - 1, k + 3);
    for (size_t x = lo; x <= hi; ++x) marked[x] = true;
  }
  std::string out;
  bool prev = false, wrote = false;
  for (size_t k = 0; k < ops.size(); ++k) {
    if (marked[k]) {
      if (!prev && wrote) out += "...\n";
      out.push_back(ops[k].kind);
      out += ops[k].line;
      out.push_back('\n');
      wrote = true;
    } else if (prev) {
      out += "...\n";
    }
    prev = marked[k];
  }
  return out;
}

std::string EditTool::Description() const {
  return "Apply exact substitutions to an existing file. Inspect that file before editing and take every oldText "
         "directly from its current contents. Use short excerpts that identify one location; choose write when "
         "replacing most or all of a file.";
}

std::string EditTool::Schema() const {
  return R"({"type":"object","properties":{"path":{"type":"string","description":"File to modify, given as an absolute path or one relative to the working directory."},"edits":{"type":"array","description":"A set of non-overlapping substitutions, all located in the file content as it existed before this call.","items":{"type":"object","properties":{"oldText":{"type":"string","description":"A verbatim excerpt from the file being modified. Include enough surrounding text to identify exactly one location, without intersecting another edit."},"newText":{"type":"string","description":"Content that will replace the matched excerpt."}},"required":["oldText","newText"]}}},"required":["path","edits"]})";
}

base::Result<core::ToolResult> EditTool::Execute(const base::Context&, const std::string& raw,
                                                 const core::ProgressFunc&) {
  auto args = DecodeArgs<EditArgs>(raw);
  if (!args) return base::Fail(args.error());
  if (args->path.empty()) return base::Fail("path is required");
  if (args->edits.empty()) return base::Fail("at least one edit is required");
  const std::string path = ResolvePath(cwd, args->path);
  auto checked = CheckWritePath(sandbox.get(), path);
  if (!checked) return base::Fail(checked.error());

  // One descriptor for the read and the write: the file changed is the file that was read.
  auto fd = fs::OpenNoFollow(*checked, O_RDWR | O_NONBLOCK | O_NOCTTY);
  if (!fd) return base::Fail(fd.error());
  auto content = fs::ReadAll(fd->get(), path);
  if (!content) return base::Fail(content.error());
  std::string_view body(*content);
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  // The mark is kept out of the searched text and of the diff, and is put back in front when the
  // file is written.
  const bool bom = body.starts_with(kBOM);
  if (bom) body.remove_prefix(kBOM.size());
  const bool crlf = body.find("\r\n") != std::string_view::npos;
  const std::string work = ReplaceAll(body, "\r\n", "\n");

  std::vector<Span> spans;
  for (size_t k = 0; k < args->edits.size(); ++k) {
    const EditOp& e = args->edits[k];
    const std::string num = std::to_string(k + 1);
    if (e.old_text.empty()) return base::Fail("edit " + num + ": oldText must not be empty");
    if (e.old_text == e.new_text) return base::Fail("edit " + num + ": oldText equals newText");
    size_t at = work.find(e.old_text);
    if (at == std::string::npos) {
      return base::Fail("edit " + num + ": oldText not found in " + args->path +
                        "; inspect that file again and use a verbatim excerpt with matching spaces and line breaks");
    }
    if (size_t count = CountNonOverlapping(work, e.old_text); count > 1) {
      return base::Fail("edit " + num + ": oldText matches " + std::to_string(count) + " times (must be unique) in " +
                        args->path);
    }
    spans.push_back({at, at + e.old_text.size(), e.new_text});
  }
  for (size_t x = 0; x < spans.size(); ++x) {
    for (size_t y = x + 1; y < spans.size(); ++y) {
      // Half-open ranges intersect when each starts before the other ends: [0, 3) and [2, 5) do,
      // while [0, 3) and [3, 5) only touch and are accepted.
      if (spans[x].start < spans[y].end && spans[y].start < spans[x].end) {
        return base::Fail("edits overlap; merge them into one edit");
      }
    }
  }
  std::stable_sort(spans.begin(), spans.end(), [](const Span& l, const Span& r) { return l.start < r.start; });
  std::string updated;
  size_t pos = 0;
  // Copies the gap before each span, then its replacement. "abcdef" with [1, 2) to "X" and [4, 5)
  // to "" becomes "aXcdf". Without the sort and the overlap check, s.start - pos could wrap
  // around.
  for (const Span& s : spans) {
    updated.append(work, pos, s.start - pos).append(s.replacement);
    pos = s.end;
  }
  updated.append(work, pos);

  const std::string text = crlf ? ReplaceAll(updated, "\n", "\r\n") : updated;
  // Truncating does not move the file offset, so after the read the seek is needed too; a write at
  // the old offset would leave a run of zero bytes before the text.
  if (::ftruncate(fd->get(), 0) != 0 || ::lseek(fd->get(), 0, SEEK_SET) != 0) {
    return base::Fail(base::ErrnoError("write " + path, errno));
  }
  TALMO_TRY(fs::WriteAll(fd->get(), bom ? std::string(kBOM) + text : text, path));
  if (fd->Close() != 0) return base::Fail(base::ErrnoError("close " + path, errno));

  // Both sides use "\n" here, so the lines of a CRLF file do not all show as changed.
  const std::string diff = UnifiedDiff(work, ReplaceAll(text, "\r\n", "\n"));
  core::ToolResult res;
  res.content.push_back(provider::TextBlock{diff});
  json::Value details = json::Value::object();
  details["path"] = path;
  details["edits"] = static_cast<int64_t>(args->edits.size());
  details["diff"] = diff;
  res.details = std::move(details);
  return res;
}

}  // namespace pellix::tools
