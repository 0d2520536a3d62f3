// Where the preferences window shows the providers' web pages: in the user's browser, not in a
// view of our own.
#pragma once

#include <QUrl>

class WebPane {
  public:
    virtual ~WebPane() = default;
    // Shows the page; false when it is not a web page (http or https) or nothing could open it.
    virtual bool Open(const QUrl& url) = 0;
};

// Hands web pages to the desktop (QDesktopServices::openUrl).
class DesktopWebPane : public WebPane {
  public:
    bool Open(const QUrl& url) override;
    // Only pages on the web are opened: a link from a web service never starts a program or opens
    // a local file.
    static bool IsWebPage(const QUrl& url);
};
