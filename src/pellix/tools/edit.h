// The `edit` tool: exact substitutions, each matching one place of the file as it was before the
// call, applied together in one write. Keeps the byte-order mark and the line-ending style and
// answers with a compact line diff.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/core/tool.h"
#include "pellix/tools/sandbox.h"

namespace pellix::tools {

class EditTool : public core::Tool {
 public:
  EditTool(std::string cwd, std::shared_ptr<Sandbox> sandbox) : cwd(std::move(cwd)), sandbox(std::move(sandbox)) {}
  std::string Description() const override;
  base::Result<core::ToolResult> Execute(const base::Context& ctx, const std::string& args,
                                         const core::ProgressFunc& progress) override;
  std::string Name() const override { return "edit"; }
  std::string Schema() const override;

  std::string cwd;
  std::shared_ptr<Sandbox> sandbox;
};

// One line of a line diff: ' ' common, '-' only in the old text, '+' only in the new one.
struct DiffOp {
  char kind = ' ';
  std::string line;
  bool operator==(const DiffOp&) const = default;
};

// A longest-common-subsequence diff over whole lines, in file order; within a replaced block the
// '-' lines come before the '+' lines.
std::vector<DiffOp> DiffLines(const std::vector<std::string_view>& old_lines,
                              const std::vector<std::string_view>& new_lines);
// The changed lines with three ops of context around each, hunks marked off by "..." lines; no
// headers. Equal texts give "".
std::string UnifiedDiff(std::string_view old_text, std::string_view new_text);

}  // namespace pellix::tools
