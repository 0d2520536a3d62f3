/*
 * Opens a link in the desktop's default browser only when it is an http or https address with a
 * host; anything else is logged as a warning and refused with false.
 */
#include "telvaro/ui/prefs/web_pane.h"

#include <QDesktopServices>

#include "telvaro/platform/log.h"

bool DesktopWebPane::IsWebPage(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

bool DesktopWebPane::Open(const QUrl& url) {
    if (!IsWebPage(url)) {
        telvaro::log::Format(telvaro::log::Level::Warning, telvaro::log::Category::Ui,
                             "not a web page, not opened: %s",
                             qUtf8Printable(url.toDisplayString()));
        return false;
    }
    return QDesktopServices::openUrl(url);
}
