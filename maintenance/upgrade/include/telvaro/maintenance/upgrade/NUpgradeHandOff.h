// What happens to a downloaded, verified package: the desktop opens it (its installer or archive
// tool) and the file manager shows it. Nothing here runs the package or makes it executable.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

namespace telvaro::maintenance {

class NUpgradeHandOff : public QObject {
    Q_OBJECT

  public:
    explicit NUpgradeHandOff(QObject* parent = nullptr);

    // The program's hand-off, alive until the application object goes, so that a file manager
    // that answers late is still heard after the check that asked has ended.
    static NUpgradeHandOff* Desktop();

    // Open(package), then Reveal(package).
    void HandOff(const QString& package);

    // QDesktopServices::openUrl (needs a QGuiApplication; without one it only logs).
    virtual void Open(const QUrl& url);
    // org.freedesktop.FileManager1.ShowItems on the session bus; when no file manager answers,
    // Open() on the package's folder.
    virtual void Reveal(const QString& package);
};

}  // namespace telvaro::maintenance
