// The preferences window's choosers: a file or folder picked in a dialog, the skin popup with its
// preview, and the ring-tone popup with the copy of a tone of the user's own.
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QPainter>

#include <array>
#include <memory>

#include "telvaro/platform/background.h"
#include "telvaro/platform/log.h"
#include "telvaro/prefs/ring_tone.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/prefs/NPrefsWnd.h"

namespace kit = telvaro::ui;
namespace lg = telvaro::log;

namespace {

// Stored name of the built-in skin: never listed among installed skins, shown as the row tagged 1,
// and also the name its preview image is looked up by.
const QString kBuiltInSkin = QStringLiteral("iPod");

// The preview's pictures, drawn in this order at the points the skin gives their elements.
constexpr std::array<std::pair<const char*, const char*>, 22> kPreviewElements{{
    {"Button1", "1_out.tif"},
    {"Button2", "2_out.tif"},
    {"Button3", "3_out.tif"},
    {"Button4", "4_out.tif"},
    {"Button5", "5_out.tif"},
    {"Button6", "6_out.tif"},
    {"Button7", "7_out.tif"},
    {"Button8", "8_out.tif"},
    {"Button9", "9_out.tif"},
    {"Button0", "0_out.tif"},
    {"ButtonAster", "aster_out.tif"},
    {"ButtonHash", "hash_out.tif"},
    {"ButtonCall", "call_out.tif"},
    {"ButtonMute", "mute_out.tif"},
    {"ButtonHangup", "hang_up_out.tif"},
    {"ButtonClear", "clear_out.tif"},
    {"ButtonAddressBook", "adresbook_out.tif"},
    {"ButtonLastCalls", "lastcalls_out.tif"},
    {"ButtonMenu", "menu_out.tif"},
    {"ButtonMissCalls", "mc_out.tif"},
    {"ButtonMin", "min_off.tif"},
    {"ButtonClose", "close_off.tif"},
}};

}  // namespace

// Asks for a file, or a folder when folder is true; a chooser_ set on the window does the whole
// job instead. Otherwise a dialog opened without blocking gives done the first selected path on
// Accept, and an empty string on Cancel or an empty selection, so callers read empty as cancelled.
void NPrefsWnd::Choose(bool folder, std::function<void(QString)> done) {
    if (chooser_) {
        chooser_(iWindow, folder, std::move(done));
        return;
    }
    auto* dialog = new QFileDialog(iWindow);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setFileMode(folder ? QFileDialog::Directory : QFileDialog::ExistingFile);
    if (folder) dialog->setOption(QFileDialog::ShowDirsOnly);
    // Moved out and cleared by the handler, so a second finished signal calls nothing and done
    // runs at most once.
    auto once = std::make_shared<std::function<void(QString)>>(std::move(done));
    connect(dialog, &QFileDialog::finished, this, [dialog, once](int result) {
        auto d = std::move(*once);
        *once = nullptr;
        const QStringList files = dialog->selectedFiles();
        if (d) d(result == QDialog::Accepted && !files.isEmpty() ? files.first() : QString());
    });
    dialog->open();
}

// Preset rows are tagged by position, and each installed skin gets one shared tag, one above the
// last preset. With two presets (tags 0 and 1), base is 1 and every installed skin is tagged 2,
// which is why IndexOfSkin matches them by text.
void NPrefsWnd::FillSkins() {
    if (!iSkinSelector) return;
    for (int i = 0; i < iSkinSelector->count(); ++i) iSkinSelector->setItemData(i, i, kItemTag);
    const int base = iSkinSelector->count() - 1;
    for (const QString& name : skins_.GetSkins()) {
        if (name == kBuiltInSkin) continue;
        iSkinSelector->addItem(name);
        iSkinSelector->setItemData(iSkinSelector->count() - 1, base + 1, kItemTag);
    }
    // A stored skin that is no longer installed falls back to the built-in one.
    if (IndexOfSkin(prefs_.CurrentSkin()) < 0) prefs_.SetCurrentSkin(kBuiltInSkin);
    SelectCurrentSkin();
}

QString NPrefsWnd::SelectedSkin() const {
    if (!iSkinSelector) return prefs_.CurrentSkin();
    // The built-in look is listed by its title; the preference keeps its stored name.
    return SelectedTag(iSkinSelector) == 1 ? kBuiltInSkin : iSkinSelector->currentText();
}

// Finds the built-in name by tag 1, and any other name by the first row tagged 2 or higher with
// that text. Gives -1 when there is no popup or no match.
int NPrefsWnd::IndexOfSkin(const QString& name) const {
    if (!iSkinSelector) return -1;
    if (name == kBuiltInSkin) return iSkinSelector->findData(1, kItemTag);
    for (int i = 0; i < iSkinSelector->count(); ++i)
        if (iSkinSelector->itemData(i, kItemTag).toInt() >= 2 && iSkinSelector->itemText(i) == name)
            return i;
    return -1;
}

// An unlisted skin leaves the selection as it is. The preview follows the selected row, and tags
// below 2 show the built-in picture.
void NPrefsWnd::SelectCurrentSkin() {
    if (!iSkinSelector) return;
    const int at = IndexOfSkin(prefs_.CurrentSkin());
    if (at >= 0) iSkinSelector->setCurrentIndex(at);
    ShowSkin(SelectedTag(iSkinSelector) < 2 ? QString()
                                            : skins_.SkinFolder(iSkinSelector->currentText()));
}

// Tag 0 asks for a folder for SkinChosen and tag 1 previews the built-in look. A '*' row previews
// the folder picked earlier in iChangeSkinTo, and any other row previews its installed folder.
void NPrefsWnd::Skin() {
    const int tag = SelectedTag(iSkinSelector);
    if (tag == 0) {
        // A weak reference: lock() fails once alive_ is gone, so a late answer never reaches a
        // destroyed window.
        std::weak_ptr<int> alive = alive_;
        Choose(true, [this, alive](const QString& folder) {
            if (alive.lock()) SkinChosen(folder);
        });
    } else if (tag == 1) {
        ShowSkin({});
    } else if (iSkinSelector) {
        const QString title = iSkinSelector->currentText();
        ShowSkin(title.startsWith(QLatin1Char('*')) ? iChangeSkinTo : skins_.SkinFolder(title));
    }
}

// Cancel, or a folder that CheckSkin rejects with a reason, returns the popup to the stored skin.
// An accepted folder becomes the single '*' row at the end, replacing a '*' row found in last
// place.
void NPrefsWnd::SkinChosen(const QString& folder) {
    if (!iSkinSelector) return;
    if (folder.isEmpty()) {
        SelectCurrentSkin();
        return;
    }
    const QString why = skins_.CheckSkin(folder);
    if (!why.isEmpty()) {
        lg::Write(lg::Level::Warning, lg::Category::Ui, why.toStdString());
        ShowMessage(QStringLiteral("SkinBad"), why);
        SelectCurrentSkin();
        return;
    }
    iChangeSkinTo = folder;
    ShowSkin(folder);
    const int last = iSkinSelector->count() - 1;
    if (last >= 0 && iSkinSelector->itemText(last).startsWith(QLatin1Char('*')))
        iSkinSelector->removeItem(last);
    // One above the last row's tag: 3 after installed skins tagged 2, or 2 when only the presets
    // tagged 0 and 1 remain, so in both cases Skin sees a tag above 1. A folder /skins/Night
    // becomes the row *Night.
    const int tag = iSkinSelector->itemData(iSkinSelector->count() - 1, kItemTag).toInt() + 1;
    iSkinSelector->addItem(QLatin1Char('*') + QFileInfo(folder).fileName());
    iSkinSelector->setItemData(iSkinSelector->count() - 1, tag, kItemTag);
    iSkinSelector->setCurrentIndex(iSkinSelector->count() - 1);
}

// With an empty folder, shows the built-in image, or else the one named window. Otherwise it draws
// window.tif with every element picture that loads drawn over it; without window.tif the view is
// cleared.
void NPrefsWnd::ShowSkin(const QString& folder) {
    if (!iSkinView) return;
    QPixmap picture;
    if (folder.isEmpty()) {
        picture = kit::Image(kBuiltInSkin);
        if (picture.isNull()) picture = kit::Image(QStringLiteral("window"));
    } else {
        const QDir dir(folder);
        QImage window(dir.filePath(QStringLiteral("window.tif")));
        if (!window.isNull()) {
            // Source mode copies each part's pixels, alpha included, instead of blending them.
            window = window.convertToFormat(QImage::Format_ARGB32_Premultiplied);
            QPainter painter(&window);
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            for (const auto& [element, file] : kPreviewElements) {
                const QImage part(dir.filePath(QString::fromLatin1(file)));
                if (part.isNull()) continue;
                // A 30-pixel-high part at (20, 50) on a 400-pixel-high window is drawn with its
                // top left at (20, 320).
                const QPointF at = skins_.GetObjectPos(QString::fromLatin1(element), folder);
                // Skin points count from the bottom left.
                painter.drawImage(QPointF(at.x(), window.height() - at.y() - part.height()), part);
            }
            painter.end();
            picture = QPixmap::fromImage(window);
        }
    }
    iSkinView->setPixmap(picture.isNull() ? QPixmap()
                                          : picture.scaled(iSkinView->size(), Qt::KeepAspectRatio,
                                                           Qt::SmoothTransformation));
}

// Preset row 0 asks for a file and row 1 means no own tone. The stored tone becomes the only row
// tagged 2 while OwnRingTonePath still finds it; otherwise its name is cleared.
void NPrefsWnd::FillRingTones() {
    if (!iRingSelector) return;
    for (int i = 0; i < iRingSelector->count(); ++i) iRingSelector->setItemData(i, i, kItemTag);
    const QString name = prefs_.RingTone();
    if (!name.isEmpty() && !telvaro::prefs::OwnRingTonePath(name).isEmpty()) {
        iRingSelector->addItem(name);
        iRingSelector->setItemData(iRingSelector->count() - 1, 2, kItemTag);
    } else if (!name.isEmpty()) {
        prefs_.SetRingTone({});
    }
    SelectStoredRing();
}

void NPrefsWnd::SelectStoredRing() {
    SelectItemWithTag(iRingSelector, prefs_.RingTone().isEmpty() ? 1 : 2);
}

// Tag 1 clears and saves at once, tag 2 saves the shown name, and tag 0 asks for a file for
// RingChosen.
void NPrefsWnd::RingTone() {
    const int tag = SelectedTag(iRingSelector);
    if (tag == 1) {
        prefs_.SetRingTone({});
        prefs_.SaveRingTone();
    } else if (tag == 0) {
        std::weak_ptr<int> alive = alive_;
        Choose(false, [this, alive](const QString& file) {
            if (alive.lock()) RingChosen(file);
        });
    } else if (iRingSelector) {
        prefs_.SetRingTone(iRingSelector->currentText());
        prefs_.SaveRingTone();
    }
}

// ringCopies_ counts copies still running and drops before RingCopied sees the result.
void NPrefsWnd::RingChosen(const QString& file) {
    if (!iRingSelector) return;
    if (file.isEmpty()) {
        SelectStoredRing();
        return;
    }
    // A file on a slow disk must not stall the window: the copy runs on its own thread.
    ringCopies_++;
    telvaro::platform::RunInBackground(
        this, [file] { return telvaro::prefs::CopyRingTone(file); },
        [this](const telvaro::prefs::RingCopyResult& result) {
            ringCopies_--;
            RingCopied(result);
        });
}

// Only Copied and AlreadyThere count as success; an unplayable file gets RingBad, and other
// failures get RingCopyFailed. On success the name is saved even without a popup, and then it
// replaces the row tagged 2.
void NPrefsWnd::RingCopied(const telvaro::prefs::RingCopyResult& r) {
    using telvaro::prefs::RingCopyStatus;
    if (r.status != RingCopyStatus::Copied && r.status != RingCopyStatus::AlreadyThere) {
        ShowMessage(r.status == RingCopyStatus::NotPlayable ? QStringLiteral("RingBad")
                                                            : QStringLiteral("RingCopyFailed"),
                    r.error, iWindow != nullptr);
        SelectStoredRing();
        return;
    }
    prefs_.SetRingTone(r.name);
    // Kept at once: the old file is gone, so a Cancel must not bring its name back.
    prefs_.SaveRingTone();
    if (!iRingSelector) return;
    const int old = iRingSelector->findData(2, kItemTag);
    if (old >= 0) iRingSelector->removeItem(old);
    iRingSelector->addItem(r.name);
    iRingSelector->setItemData(iRingSelector->count() - 1, 2, kItemTag);
    iRingSelector->setCurrentIndex(iRingSelector->count() - 1);
}
