#include "prefs_glue.h"

#include <QFile>

#include <filesystem>
#include <optional>
#include <vector>

#include "telvaro/engine/audio/sound_device.h"
#include "telvaro/engine/phone.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/platform/log.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/skin/skin_files.h"

namespace telvaro::app {

namespace fs = std::filesystem;

namespace {

fs::path Path(const QString& folder) {
    return fs::path(QFile::encodeName(folder).toStdString());
}

}  // namespace

void PrefsOwner::Register() {
    wnd_.Register();
}

void PrefsOwner::UnregAcctRemoved() {
    if (!engine_.Running()) return;
    std::vector<int> gone;
    for (int pos = 0, n = sip_account_count(); pos < n; ++pos) {
        const std::optional<sip_account> a = sip_account_find(pos, SIP_ACCOUNT_BY_POSITION);
        if (a && !Wanted(*a)) gone.push_back(pos);
    }
    // From the end, so the positions still to come stay where they were.
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) unregister_account(*it);
}

bool PrefsOwner::Wanted(const sip_account& a) const {
    for (const QVariant& v : prefs_.SIPArray()) {
        const QVariantMap m = v.toMap();
        if (m.value("Enabled").toString() == "Y" &&
            m.value("UserId").toString().toStdString() == a.user &&
            m.value("Route").toString().toStdString() == a.domain)
            return true;
    }
    return false;
}

void PrefsOwner::PrefsApplied() {
    engine::Engine::SetLocalRtpPort(prefs_.PortText());
    if (engine_.Phone() != nullptr && engine_.Phone()->GetSoundDevice() != nullptr)
        engine_.Phone()->GetSoundDevice()->SetCurrentDevices(prefs_.InputDevice(),
                                                             prefs_.OutputDevice());
}

bool PrefsOwner::ChangeSkin(const QString& name) {
    return wnd_.ChangeSkin(name);
}

bool PrefsOwner::LoadFromNib(bool keep, bool show) {
    return wnd_.LoadFromNib(keep, show);
}

QStringList EngineSkins::GetSkins() {
    QStringList names;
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
    names.sort(Qt::CaseInsensitive);
    return names;
}

QString EngineSkins::SkinFolder(const QString& name) {
    return QString::fromStdString(ui::skin::SkinFolder(name).string());
}

QString EngineSkins::CheckSkin(const QString& folder) {
    return ui::skin::CheckSkin(Path(folder)).value_or(QString());
}

int EngineSkins::InstallSkin(const QString& folder) {
    return ui::skin::InstallSkin(Path(folder));
}

QPointF EngineSkins::GetObjectPos(const QString& name, const QString& folder) {
    return ui::skin::GetObjectPos(name.toLatin1().constData(), Path(folder));
}

}  // namespace telvaro::app
