/*
 * Turns each forge leaf into one run of the external forge executable. A leaf's handler prints
 * what it is about to do, gathers its argument and flags as name and value pairs, and passes them
 * to a shared runner, which finds the binary, echoes the command line, waits for the end and
 * prints the cleaned output. The list leaf stands apart: it prints fixed text and needs no
 * executable. The binary is looked up again for each run, so a changed setting or PATH is seen by
 * the next one.
 */
#include "cmd/forge.h"

#include <filesystem>
#include <fmt/format.h>
#include <utility>
#include <vector>

#include "base/term_sanitize.h"
#include "base/proc.h"
#include "base/text.h"
#include "cmd/node_submit.h"
#include "cmd/state.h"
#include "globalconfig/store.h"

namespace talmo::cmd {

using base::Error;
using base::Fail;
using base::Result;
using base::Wrap;

namespace {

// Used when forge_path is blank and PATH has no forge. A configured path that fails gets a message
// naming that path instead.
constexpr const char* kNotFound =
    "model forge binary not found. Please build it first with: cd RODIRIVIDEZ/model-forge && cargo build --release\n"
    "then put forge on PATH or set forge_path (FORGE_PATH) to it";

// Option name and value, in the order they are passed; empty values are left out.
using forgeOptions = std::vector<std::pair<std::string, std::string>>;

// Succeeds only if the binary is found and its run succeeds. For example, repo-id "a/b", revision
// "main", output "./dist" and an empty runtime give the arguments: huggingface --repo-id a/b
// --revision main --output ./dist.
Result<void> callModelForge(cli::Command& cmd, const std::string& subcommand, const forgeOptions& options) {
  auto binary = findForgeBinary();
  if (!binary) return Fail(std::move(binary).error());
  std::vector<std::string> argv = {*binary, subcommand};
  for (const auto& [name, value] : options) {
    // Skips the name together with the value. A name left alone would make the tool take the next
    // option as its value.
    if (value.empty()) continue;
    argv.push_back("--" + name);
    // The value is an argument of its own, so a path with spaces stays in one piece.
    argv.push_back(value);
  }
  std::ostream& out = cmd.Out();
  out << "Executing: " << *binary << " ";
  // Starts at 1 because the binary and a space are already printed. Values are not quoted here, so
  // "my model" reads as two words though it is passed as one.
  for (size_t i = 1; i < argv.size(); ++i) out << (i > 1 ? " " : "") << argv[i];
  out << "\n";
  // The run below blocks until the tool ends; without the flush the line could appear only
  // afterwards.
  out.flush();

  base::proc::Command c;
  // Empties argv, so the echo above has to come first.
  c.argv = std::move(argv);
  base::proc::Output partial;
  // The background context sets no deadline, so a long build is not cut off. On failure the result
  // holds only an error, and what the tool wrote by then is read from partial.
  auto run = base::proc::Run(base::Context::Background(), c, &partial);
  if (!run) {
    return Fail(Error(fmt::format("model forge execution failed: {}\nstderr: {}", run.error().Text(), partial.err)));
  }
  // The tool's output of many lines keeps them: only what acts on the terminal goes.
  if (!run->out.empty()) out << base::term::StripTerminalControls(run->out, /*keepColours=*/true);
  out << "\u2705 Rudid Orara operation completed successfully!\n";
  out << "\U0001F4C1 Output available in specified directory\n";
  return {};
}

using forgeHandler = Result<void> (*)(cli::Command&, const std::string&);

// Shared shape of the leaves that take an argument. Only the first argument reaches the handler;
// further ones are not looked at.
std::unique_ptr<cli::Command> leaf(std::string use, std::string short_help, std::string long_help,
                                   forgeHandler handler) {
  auto c = std::make_unique<cli::Command>(std::move(use), std::move(short_help), std::move(long_help));
  // Has to stay with the handler below: args.front() on an empty list is undefined behaviour.
  c->args = MinOneArg();
  // The function pointer is captured by value, because the command is run long after this call has
  // returned.
  c->handler = [handler](cli::Command& cmd, const std::vector<std::string>& args) {
    return Cleaned(handler(cmd, args.front()));
  };
  return c;
}

// The flags read here must be ones NewForgeCommand declares on this leaf: revision on its own,
// output and runtime through outputFlags.
Result<void> forgeHuggingFaceModel(cli::Command& cmd, const std::string& repo) {
  cmd.Out() << "\U0001F680 Forging Hugging Face model: " << repo << "\n";
  return callModelForge(cmd, "huggingface",
                        {{"repo-id", repo},
                         {"revision", cmd.GetString("revision")},
                         {"output", cmd.GetString("output")},
                         {"runtime", cmd.GetString("runtime")}});
}

Result<void> forgeLocalModel(cli::Command& cmd, const std::string& path) {
  cmd.Out() << "\U0001F680 Forging local model: " << path << "\n";
  return callModelForge(cmd, "local",
                        {{"path", path}, {"output", cmd.GetString("output")}, {"runtime", cmd.GetString("runtime")}});
}

Result<void> forgeUrlModel(cli::Command& cmd, const std::string& url) {
  cmd.Out() << "\U0001F680 Forging model from URL: " << url << "\n";
  return callModelForge(cmd, "url",
                        {{"url", url},
                         {"format", cmd.GetString("format")},
                         {"output", cmd.GetString("output")},
                         {"runtime", cmd.GetString("runtime")}});
}

// Passes the file alone, since this leaf declares no output or runtime flag to read.
Result<void> forgeValidateModel(cli::Command& cmd, const std::string& file) {
  cmd.Out() << "\U0001F50D Validating model: " << file << "\n";
  return callModelForge(cmd, "validate", {{"wasm-file", file}});
}

// Written by hand and not asked of the executable, so it has to be changed here when the tool's
// support changes.
constexpr const char* kSupported =
    "\U0001F4CB Supported Models:\n"
    "\n"
    "\U0001F917 Hugging Face Models:\n"
    "  \u2022 microsoft/phi-3-mini-4k-instruct (Phi-3 Mini)\n"
    "  \u2022 google/recurrentgemma-2b (RecurrentGemma-2B)\n"
    "  \u2022 TinyLlama/TinyLlama-1.1B-Chat-v1.0 (TinyLlama-1.1B)\n"
    "  \u2022 Salesforce/codet5-small (CodeT5 Small)\n"
    "\n"
    "\U0001F527 Supported Runtimes:\n"
    "  \u2022 tract-onnx (ONNX models via Tract)\n"
    "  \u2022 candle (Safetensors models via Candle)\n"
    "\n"
    "\U0001F4C1 Supported Formats:\n"
    "  \u2022 .safetensors (preferred)\n"
    "  \u2022 .bin/.pt (PyTorch, converted to safetensors)\n"
    "  \u2022 .onnx (ONNX format)\n"
    "\n";

// No variable is bound to the flags; handlers read them back by name. The short forms o and t are
// taken on each leaf that calls this, so a leaf's own flags need other letters, as r and f are.
void outputFlags(cli::Command& c) {
  c.Flags().String(nullptr, "output", "./dist", "Output directory", "o");
  c.Flags().String(nullptr, "runtime", "tract-onnx", "Runtime type", "t");
}

}  // namespace

Result<std::string> findForgeBinary() {
  const std::string configured(base::text::TrimSpace(globalconfig::Global().GetString("forge_path")));
  // A setting of spaces only is trimmed to nothing and counts as unset, which leads to the PATH
  // search.
  if (!configured.empty()) {
    std::error_code ec;
    // Even a bare name becomes a path: with working directory /w, "forge" gives /w/forge and
    // "./bin/../forge" gives the same. Normalising works on the text alone and does not follow
    // symbolic links. The error code overload reports a failure instead of throwing.
    const std::filesystem::path abs = std::filesystem::absolute(configured, ec).lexically_normal();
    if (ec) return Fail(Error(fmt::format("model forge binary not found at {}: {}", configured, ec.message())));
    auto found = base::proc::LookPath(abs.string());
    // There is no fallback to PATH here: a wrong setting is reported, so that a different forge is
    // not run unnoticed.
    if (!found) return Fail(Wrap(fmt::format("model forge binary not found at {}", abs.string()), found.error()));
    return abs.string();
  }
  auto found = base::proc::LookPath("forge");
  // The lookup's own error is replaced by the build hint, and the kind lets a caller tell absence
  // from other failures.
  if (!found) return Fail(Error(kNotFound, base::ErrorKind::kNotFound));
  return found->string();
}

// Each leaf gets its flags before it is moved into the parent, because the local pointer is null
// after the move.
std::unique_ptr<cli::Command> NewForgeCommand() {
  auto forge = std::make_unique<cli::Command>(
      "forge", "TALMO Rudid Orara - ingestion/normalization/compilation pipeline",
      "TALMO Rudid Orara provides a comprehensive pipeline for model discovery, normalization, and compilation.\n"
      "It can forge models from Hugging Face, local paths, or URLs into brisel.wasm files for deployment.");

  auto hf = leaf("huggingface [repo-id]", "Forge a model from Hugging Face",
                 "Forge a model from Hugging Face repository into a brisel.wasm file.\n"
                 "Example: talmo forge huggingface microsoft/phi-3-mini-4k-instruct",
                 forgeHuggingFaceModel);
  hf->Flags().String(nullptr, "revision", "main", "Git revision (default: main)", "r");
  outputFlags(*hf);
  forge->AddCommand(std::move(hf));

  auto local = leaf("local [path]", "Forge a model from local path",
                    "Forge a model from local files into a brisel.wasm file.\n"
                    "Example: talmo forge local ./my-model",
                    forgeLocalModel);
  outputFlags(*local);
  forge->AddCommand(std::move(local));

  auto url = leaf("url [url]", "Forge a model from URL",
                  "Forge a model from a URL into a brisel.wasm file.\n"
                  "Example: talmo forge url https://models.example.com/model.onnx",
                  forgeUrlModel);
  url->Flags().String(nullptr, "format", "onnx", "Model format", "f");
  outputFlags(*url);
  forge->AddCommand(std::move(url));

  // Built without the shared helper, as it takes no argument and has to work where the forge
  // executable is not installed.
  auto list = std::make_unique<cli::Command>("list", "List supported models and runtimes",
                                             "List all supported models, runtimes, and formats for the Rudid Orara.");
  list->handler = [](cli::Command& cmd, const std::vector<std::string>&) -> Result<void> {
    cmd.Out() << kSupported;
    return {};
  };
  forge->AddCommand(std::move(list));

  forge->AddCommand(leaf("validate [wasm-file]", "Validate a forged model",
                         "Validate a brisel.wasm file for correctness and performance.\n"
                         "Example: talmo forge validate ./dist/brisel.wasm",
                         forgeValidateModel));
  return forge;
}

}  // namespace talmo::cmd
