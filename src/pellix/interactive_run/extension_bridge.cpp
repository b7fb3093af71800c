/*
 * Joins the extension manager and the interactive session in both directions. SessionHostHooks
 * takes what extensions ask for and carries it out on the session through the shared
 * InteractiveCell; SessionExtensionHost takes the session's calls to the manager and converts
 * durations and replies into the types of `modes`. Callers get both only as interface pointers
 * from the two New functions. SkillSnapshot stands apart and copies the visible skills into the
 * session's own records.
 */
#include "pellix/interactive_run/extension_bridge.h"

#include "base/fs.h"
#include "pellix/skills/skills.h"

namespace pellix::interactive_run {

namespace {

// Each override passes the cell a callback that calls the matching function in `modes`, and keeps
// no reference to the session itself. The callbacks capture their arguments by reference, so With
// has to finish running them before it returns; storing one for later would leave dangling
// references.
class SessionHostHooks : public extensions::HostHooks {
 public:
  explicit SessionHostHooks(std::shared_ptr<InteractiveCell> cell) : cell_(std::move(cell)) {}

  void ClearNotes(const std::string& ext) override {
    cell_->With([&](modes::Interactive& it) { modes::ClearNotes(it, ext); });
  }
  void ClosePanel(const std::string& ext, const std::string& id) override {
    cell_->With([&](modes::Interactive& it) { modes::ClosePanel(it, ext, id); });
  }
  void Display(const std::string& ext, const std::string& text) override {
    cell_->With([&](modes::Interactive& it) { modes::Display(it, ext, text); });
  }
  void Insert(const std::string& text) override {
    cell_->With([&](modes::Interactive& it) { modes::Insert(it, text); });
  }
  void Notify(const std::string& ext, const std::string& level, const std::string& message) override {
    cell_->With([&](modes::Interactive& it) { modes::Notify(it, ext, level, message); });
  }
  void OpenPanel(const std::string& ext, const extproto::PanelSpec& p) override {
    // The panel is unpacked into plain fields, so `modes` does not need the protocol's type here.
    cell_->With([&](modes::Interactive& it) { modes::OpenPanel(it, ext, p.ID, p.Title, p.Lines, p.Footer); });
  }
  void Submit(const std::string& text) override {
    // The hook carries text only, so the last argument stays empty.
    cell_->With([&](modes::Interactive& it) { modes::SubmitOrQueue(it, text, {}); });
  }
  void SubmitSlash(const std::string& text) override {
    cell_->With([&](modes::Interactive& it) { modes::SubmitSlash(it, text); });
  }
  void UpdatePanel(const std::string& ext, const std::string& id, const std::string& title,
                   const std::vector<std::string>& lines, const std::string& footer) override {
    cell_->With([&](modes::Interactive& it) { modes::UpdatePanel(it, ext, id, title, lines, footer); });
  }

 private:
  // Shared ownership keeps the cell alive for as long as these hooks exist.
  std::shared_ptr<InteractiveCell> cell_;
};

class SessionExtensionHost : public modes::ExtensionHost {
 public:
  explicit SessionExtensionHost(extensions::Manager& m) : m_(m) {}

  bool HasCommand(const std::string& name) override { return m_.HasCommand(name); }
  std::string CommandOwner(const std::string& name) override { return m_.CommandOwner(name); }
  base::Result<modes::extCommandResponse> Invoke(const base::Context& ctx, const std::string& name,
                                                 const std::string& args, std::chrono::nanoseconds limit) override {
    // The cast truncates toward zero if the manager's unit is coarser: in milliseconds, 1,500,000
    // ns would become 1.
    auto r = m_.Invoke(ctx, name, args, std::chrono::duration_cast<extensions::Duration>(limit));
    // A failed call ends here as the result's error. An error the extension put in its reply
    // travels in the Error field of a successful result, so callers must check both.
    if (!r) return base::Fail(std::move(r).error());
    modes::extCommandResponse out{.Action = r->Action,
                                  .Prompt = r->Prompt,
                                  .Insert = r->Insert,
                                  .Display = r->Display,
                                  .OpenPanel = std::nullopt,
                                  .Error = r->Error};
    // Stays nullopt without a panel in the reply, so the caller can tell no panel from an empty
    // one.
    if (r->OpenPanel) {
      out.OpenPanel = modes::extPanelSpec{r->OpenPanel->ID, r->OpenPanel->Title, r->OpenPanel->Lines,
                                          r->OpenPanel->Footer};
    }
    return out;
  }
  // The interface returns nothing, so the manager's result is dropped and a key that was not
  // delivered goes unreported; closing a panel works the same way.
  void SendPanelKey(const std::string& ext, const std::string& id, const std::string& key,
                    const std::string& text) override {
    (void)m_.SendPanelKey(ext, id, key, text);
  }
  void SendPanelClose(const std::string& ext, const std::string& id) override { (void)m_.SendPanelClose(ext, id); }
  std::vector<modes::InteractiveHooks::ExtCommand> Commands() override {
    std::vector<modes::InteractiveHooks::ExtCommand> out;
    // The strings are moved out of the list, which is right only while the manager hands back a
    // list of its own for each call.
    for (auto& c : m_.Commands()) out.push_back({std::move(c.Extension), std::move(c.Name), std::move(c.Description)});
    return out;
  }
  modes::ExtReloadStats Reload(const base::Context& ctx, std::chrono::nanoseconds grace) override {
    const extensions::ReloadStats st = m_.Reload(ctx, std::chrono::duration_cast<extensions::Duration>(grace));
    // Only the number of errors is passed on, not their texts. The cast is needed because braces
    // do not allow narrowing from size_t to int.
    return modes::ExtReloadStats{
        .Stopped = st.Stopped, .Loaded = st.Loaded, .Ready = st.Ready, .Errors = static_cast<int>(st.Errors.size())};
  }

 private:
  // Not owned: the manager must outlive this host, and the shared_ptr given out by
  // NewSessionExtensionHost does not extend its life.
  extensions::Manager& m_;
};

}  // namespace

std::shared_ptr<extensions::HostHooks> NewSessionHostHooks(std::shared_ptr<InteractiveCell> cell) {
  return std::make_shared<SessionHostHooks>(std::move(cell));
}

std::shared_ptr<modes::ExtensionHost> NewSessionExtensionHost(extensions::Manager& manager) {
  return std::make_shared<SessionExtensionHost>(manager);
}

std::vector<modes::skillInfo> SkillSnapshot(const std::string& home, const cli::Args& args) {
  std::vector<modes::skillInfo> out;
  // Returns before any discovery, so NoSkill also overrides the skills listed in WithSkills.
  if (args.NoSkill) return out;
  auto userHome = talmo::base::fs::HomeDir();
  // An unknown user home is no error; discovery still runs with an empty path in its place. The
  // result is kept in a variable because the entries below are reached through pointers that may
  // lead into it.
  const auto found = skills::Discover(home, args.CWD, userHome ? userHome->string() : "", args.WithSkills);
  for (const auto& s : skills::VisibleSkills(found.skills)) {
    out.push_back(modes::skillInfo{s->name, s->description, s->source, s->path, s->body});
  }
  return out;
}

}  // namespace pellix::interactive_run
