/*
 * Hands a downloaded package to the desktop: the package is opened with its default handler and is
 * also shown in a file manager. Reveal asks a freedesktop FileManager1 service over the session
 * D-Bus to select the file. It falls back to opening the package's folder when the bus is not
 * connected, or when the call fails or times out. One shared instance, owned by the application
 * object, serves both steps.
 */
#include "telvaro/maintenance/upgrade/NUpgradeHandOff.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QPointer>

#include "telvaro/platform/log.h"

namespace telvaro::maintenance {

namespace {
constexpr int kRevealTimeoutMs = 10000;
}

NUpgradeHandOff::NUpgradeHandOff(QObject* parent) : QObject(parent) {}

NUpgradeHandOff* NUpgradeHandOff::Desktop() {
    // QPointer turns null if the instance is destroyed, so the next call builds a new one.
    static QPointer<NUpgradeHandOff> desktop;
    if (!desktop) desktop = new NUpgradeHandOff(QCoreApplication::instance());
    return desktop;
}

void NUpgradeHandOff::HandOff(const QString& package) {
    Open(QUrl::fromLocalFile(package));
    Reveal(package);
}

void NUpgradeHandOff::Open(const QUrl& url) {
    if (!QDesktopServices::openUrl(url))
        log::Format(log::Level::Warning, log::Category::Maintenance,
                    "upgrade: the desktop did not open %s", qUtf8Printable(url.toString()));
}

void NUpgradeHandOff::Reveal(const QString& package) {
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(package).absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        Open(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id, which is left empty here.
    call << QStringList{QUrl::fromLocalFile(package).toString()} << QString();
    // Asynchronous: a file manager that is slow to start must not hold up the window.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kRevealTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, folder] {
        // deleteLater only takes effect once control returns to the event loop, so reading the
        // watcher's error below is still fine.
        watcher->deleteLater();
        if (watcher->isError()) {
            log::Format(log::Level::Info, log::Category::Maintenance,
                        "upgrade: no file manager to show the package (%s); opening its folder",
                        qUtf8Printable(watcher->error().message()));
            Open(folder);
        }
    });
}

}  // namespace telvaro::maintenance
