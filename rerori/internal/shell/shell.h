// The pod's interactive solo shell: start-up (TEE context, environment, evidence database,
// banner), then one command per input line until the end of input. Besides the file tools it
// answers the pod's own commands: TEE status and attestation, queries over the evidence
// database, docking with a RERUZODAROV, network, token, storage and export information.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/host.h"
#include "internal/tee/context.h"
#include "internal/tools/busybox.h"
#include "vuz/chromadb/store.h"

namespace talmo::rerori::shell {

// Words of a command line: split at blanks and tabs; a run in single or double quotes is part of
// one word, without the quotes.
std::vector<std::string> SplitWords(std::string_view line);

class Shell {
 public:
  Shell(Host& host, Paths paths);

  // Start-up and the command loop. 0 at the end of input; 1 after a start-up or read failure.
  int Run();

 private:
  void Execute(std::string_view line);
  void Error(std::string_view text);  // one red line on standard error
  std::string Prompt() const;
  std::string Resolve(std::string_view path) const;
  std::string TrustLevel() const;
  std::string Address() const;
  void Banner();

  void Help();
  void Cd(const std::vector<std::string>& args);
  void Write(const std::vector<std::string>& args);
  void Tee(const std::vector<std::string>& args);
  void Db(const std::vector<std::string>& args);
  void Events(const std::vector<std::string>& args);
  void Resolutions(const std::vector<std::string>& args);
  void Dock(const std::vector<std::string>& args);
  Result<void> DockTo(const std::string& url);
  void Undock();
  void Net(const std::vector<std::string>& args);
  void Vxt(const std::vector<std::string>& args);
  void Storage();
  void Export();
  void PrintRecords(std::string_view collection);
  void PrintQuery(std::string_view collection, std::string_view text, std::string_view error_id = {});

  Host& host_;
  Paths paths_;
  tee::Context ctx_;
  std::string mode_ = "solo";
  std::string dock_url_;
  std::string chain_session_;
  std::string cwd_;
  std::vector<std::string> history_;
  std::string db_path_;
  chromadb::Store db_;
  std::map<std::string, std::string> env_;
  tools::BusyBox tools_;
};

}  // namespace talmo::rerori::shell
