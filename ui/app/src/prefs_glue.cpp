/*
 * Ties the preferences window to the rest of the program. Preferences builds PrefsOwner, which
 * forwards each preferences callback to the main window, and the window itself, which gets
 * EngineSkins as its skin source. The main window's preferences request shows that window.
 * EngineSkins turns the window's QString folders into filesystem paths for the skin functions and
 * lists the valid skins from every search folder.
 */
#include "prefs_glue.h"

#include <QFile>

#include <filesystem>

#include "telvaro/engine/session/engine.h"
#include "telvaro/platform/log.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/skin/skin_files.h"

namespace telvaro::app {

namespace fs = std::filesystem;

namespace {

fs::path Path(const QString& folder) {
    // encodeName gives the local filename encoding, so non-ASCII folder names map to the same
    // bytes on disk.
    return fs::path(QFile::encodeName(folder).toStdString());
}

}  // namespace

Preferences::Preferences(NMainWnd& wnd, NPrefs& prefs, engine::Engine& engine,
                         ui::Authorizer& authorizer)
    : owner(wnd, prefs, engine), window(prefs, skins, authorizer) {
    window.SetDelegate(&owner);
    QObject::connect(&wnd, &NMainWnd::preferencesRequested, &window, &NPrefsWnd::Show);
}

void PrefsOwner::Register() {
    wnd_.Register();
}

void PrefsOwner::UnregAcctRemoved() {
    wnd_.UnregAcctRemoved();
}

void PrefsOwner::PrefsApplied() {
    wnd_.PrefsApplied();
}

bool PrefsOwner::ChangeSkin(const QString& name) {
    return wnd_.ChangeSkin(name);
}

bool PrefsOwner::LoadFromNib(bool keep, bool show) {
    return wnd_.LoadFromNib(keep, show);
}

QStringList EngineSkins::GetSkins() {
    QStringList names;
    // Folders are walked in search order, and the first valid skin of a name wins. A broken
    // earlier copy is skipped without taking the name, so a later valid copy is still offered. An
    // iteration error silently ends that folder.
    for (const fs::path& dir : ui::skin::SkinSearchDirs()) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
             it.increment(ec)) {
            const QString name = QString::fromStdString(it->path().filename().string());
            if (!it->is_directory(ec) || names.contains(name) || !ui::skin::IsValidSkinName(name))
                continue;
            // A user's copy of a skin hides the data root's; a broken one is not offered.
            if (auto why = ui::skin::CheckSkin(it->path())) {
                log::Write(log::Level::Warning, log::Category::Ui, why->toStdString());
                continue;
            }
            names << name;
        }
    }
    // Sorted without regard to case, so "alpha" comes before "Beta".
    names.sort(Qt::CaseInsensitive);
    return names;
}

QString EngineSkins::SkinFolder(const QString& name) {
    return QString::fromStdString(ui::skin::SkinFolder(name).string());
}

QString EngineSkins::CheckSkin(const QString& folder) {
    // An empty string means the folder passed the check.
    return ui::skin::CheckSkin(Path(folder)).value_or(QString());
}

int EngineSkins::InstallSkin(const QString& folder) {
    return ui::skin::InstallSkin(Path(folder));
}

QPointF EngineSkins::GetObjectPos(const QString& name, const QString& folder) {
    return ui::skin::GetObjectPos(name.toLatin1().constData(), Path(folder));
}

}  // namespace telvaro::app
