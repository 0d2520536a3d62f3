// The skin manager: applies a skin folder to the main window and hands out the pictures of line
// buttons, window buttons and animations, from the applied skin or, with none applied, from the
// data root's built-in pictures. One per process (gSkins), main thread only.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QRectF>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "telvaro/ui/skin/skin_files.h"
#include "telvaro/ui/skin/skin_load.h"

class NAnimButton;
class NTranspView;
class NTranspWnd;
class QObject;
class QWidget;

class NSkins {
  public:
    enum ChangeResult { kApplied = 0, kImageFailed = 1, kConfigFailed = 2 };

    NSkins();
    ~NSkins();
    NSkins(const NSkins&) = delete;
    NSkins& operator=(const NSkins&) = delete;

    // Back to the built-in pictures.
    void Reset();
    void SetSkinPath(const std::filesystem::path& path) { iPath = path; }
    const std::filesystem::path& SkinPath() const { return iPath; }
    bool SkinSet() const { return iSkinSet; }
    // Changes each time other pictures come into use (a skin applied, or the built-in ones back).
    int Generation() const { return generation_; }
    // Whether the applied skin places the view with this tag.
    bool Places(int tag) const { return placed_.count(tag) > 0; }

    // The first NTranspView of the window's content, else null.
    static NTranspView* GetTransView(QWidget* window);

    QImage WindowImage() const;
    QImage Window2Image() const;
    // Gives a line button (line 1..5) the pictures of a line state: an NAnimButton, or a plain
    // button, which keeps the names of its pictures in its "pictureName" and "alternateName"
    // properties.
    void SetLineForButton(QWidget* button, int line, int state) const;
    // The files of a line state's picture and pressed picture (for views that play a GIF from
    // its file); empty when there are none.
    std::pair<QString, QString> LinePicturePaths(int line, int state) const;
    // "loging" or "ring"; null when there is none.
    std::shared_ptr<const NAnim> Animation(const QString& name) const;
    // A window button's picture ("close", "min"; state 0 off, 1 over, 2 on); null otherwise.
    QPixmap NaviButton(const QString& base, int state) const;
    const QString& FileNameCausedError() const { return iFileNameCausedError; }

    // Applies the installed skin `name` to the window: an NTranspWnd (whose content view holds
    // the tagged views) or any window holding them itself. Every file is read and checked first;
    // on failure nothing changes but FileNameCausedError. On success the window takes the
    // picture's width and its height plus 20, its first NTranspView the picture and a second one
    // the second picture, and it is shown in front.
    int ChangeSkinFor(QWidget* window, const QString& name);
    // The same from a skin folder anywhere.
    int ChangeSkinFromFolder(QWidget* window, const std::filesystem::path& folder);

    static std::optional<QString> CheckSkin(const std::filesystem::path& folder) {
        return telvaro::ui::skin::CheckSkin(folder);
    }
    static int InstallSkin(const std::filesystem::path& folder) {
        return telvaro::ui::skin::InstallSkin(folder);
    }
    // InstallSkin off the GUI thread: `done` gets the result on `receiver`'s thread, unless the
    // receiver is gone by then.
    static void InstallSkinInBackground(const std::filesystem::path& folder, QObject* receiver,
                                        std::function<void(int)> done);
    static QPointF GetObjectPos(const char* prefix, const std::filesystem::path& folder) {
        return telvaro::ui::skin::GetObjectPos(prefix, folder);
    }

    // A picture of the data root's Contents/Resources by name (png, tif or gif); null when absent.
    static telvaro::ui::skin::SkinPicture BundleImage(const QString& name);
    static QString BundleImagePath(const QString& name);

  private:
    // Puts a skin read whole on the window; nothing here fails.
    void Apply(QWidget* window, telvaro::ui::skin::LoadedSkin loaded);
    const telvaro::ui::skin::SkinPicture* Picture(const QString& relative) const;

    std::filesystem::path iPath;
    QString iFileNameCausedError;
    std::filesystem::path iWindowImageName;
    std::filesystem::path iWindow2ImageName;
    std::map<QString, std::shared_ptr<const NAnim>> iAnimations;
    bool iSkinSet = false;
    int generation_ = 0;
    // Every picture of the applied skin, by its name in the folder ("lines/L1S4.gif").
    std::map<QString, telvaro::ui::skin::SkinPicture> pictures_;
    std::set<int> placed_;
};

// The one skin manager of the program.
extern NSkins* gSkins;
