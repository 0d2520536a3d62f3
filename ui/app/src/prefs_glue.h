// What the preferences window needs of the rest of the program: the main window and the running
// engine (PrefsOwner), and the skin engine (EngineSkins).
#pragma once

#include "telvaro/ui/prefs/NPrefsWnd.h"

class NMainWnd;
class NPrefs;

namespace telvaro::engine {
class Engine;
}

namespace telvaro::app {

class PrefsOwner : public NPrefsOwner {
  public:
    PrefsOwner(NMainWnd& wnd, NPrefs& prefs, engine::Engine& engine)
        : wnd_(wnd), prefs_(prefs), engine_(engine) {}
    void Register() override;
    // The main window's: identities of deleted accounts go; the port and the sound devices.
    void UnregAcctRemoved() override;
    void PrefsApplied() override;
    bool ChangeSkin(const QString& name) override;
    bool LoadFromNib(bool keep, bool show) override;

  private:
    NMainWnd& wnd_;
    NPrefs& prefs_;
    engine::Engine& engine_;
};

// Skins from the user's and the data root's skin folders.
class EngineSkins : public NSkinSource {
  public:
    QStringList GetSkins() override;
    QString SkinFolder(const QString& name) override;
    QString CheckSkin(const QString& folder) override;
    int InstallSkin(const QString& folder) override;
    QPointF GetObjectPos(const QString& name, const QString& folder) override;
};

// The preferences window as the program joins it: the main window's button opens it, and what
// OK applies goes to the main window and the engine.
class Preferences {
  public:
    Preferences(NMainWnd& wnd, NPrefs& prefs, engine::Engine& engine, ui::Authorizer& authorizer);

    EngineSkins skins;
    PrefsOwner owner;
    NPrefsWnd window;
};

}  // namespace telvaro::app
