// The model picker: the catalogue rows of the logged-in providers, sorted by provider and id,
// narrowed by typing, with the current model marked. It only returns a choice; what the choice
// does (a model swap, a quick-model slot, a swarm agent's model) is its owner's business, so the
// session and the swarm console each keep one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pellix/modes/dialog_frame.h"
#include "pellix/provider/catalog.h"
#include "pellix/tui/keys.h"
#include "pellix/tui/theme.h"

namespace pellix::modes {

// A stable copy sorted by provider id, then model id (byte order).
std::vector<provider::Model> sortedModels(std::vector<provider::Model> rows);
// The query's ASCII letters (lower-cased) and digits run together; everything else dropped.
std::string normalizeModelQuery(std::string_view query);
// Whether a row passes a normalised query: provider, id and display name, normalised, contain it.
bool modelMatches(const provider::Model& row, std::string_view normalizedQuery);
// `s` padded with blanks to `w` display columns; a wider `s` is cut to `w` with the tail "…".
std::string padRightCut(std::string_view s, int w);

struct modelDialogAction {
  bool Select = false;
  std::string Provider;
  std::string Model;
  bool Close = false;  // closed without a choice
};

class ModelDialog : public Dialog {
 public:
  static constexpr int kWindow = 14;

  // Opens over the active catalogue rows whose provider is in `providers`, marking `current`.
  void Open(const std::string& current, const std::vector<std::string>& providers);
  void Close() { active_ = false; }
  bool Active() const override { return active_; }
  modelDialogAction HandleKey(const tui::Key& k);
  std::vector<std::string> Render(int width, const tui::Theme& theme) override;

  // Read by tests and by owners that show the state elsewhere.
  const std::vector<provider::Model>& all() const { return all_; }
  const std::vector<provider::Model>& view() const { return view_; }
  int cursor() const { return cursor_; }
  const std::string& query() const { return query_; }
  int provW() const { return provW_; }
  int idW() const { return idW_; }
  void setCursor(int c) { cursor_ = c; }

 private:
  void refilter();

  bool active_ = false;
  std::vector<provider::Model> all_;
  std::vector<provider::Model> view_;
  int cursor_ = 0;
  std::string current_;
  std::string query_;
  int provW_ = 6;
  int idW_ = 12;
};

}  // namespace pellix::modes
