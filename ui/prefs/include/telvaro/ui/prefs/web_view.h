// The provider tab's embedded web view. It lives in the module telvaro-webview.so, which the
// window loads with the first page it opens, so that the program pays for the web engine only
// when a page is shown.
#pragma once

#include <QString>
#include <QUrl>

#include <memory>

class QWidget;

namespace telvaro::ui {

// What the view reports to the window, on the main thread.
class WebViewEvents {
  public:
    virtual ~WebViewEvents() = default;
    // A page begins to load in the view.
    virtual void PageStarted() = 0;
    // The page asked for one more resource (the page itself included).
    virtual void ResourceStarted() = 0;
    // How far the page has loaded, 0 to 100.
    virtual void PageProgress(int percent) = 0;
    virtual void PageFinished(bool ok) = 0;
    // The page asked for a new window (a target=_blank link, window.open) to show `url`.
    virtual void NewWindow(const QUrl& url) = 0;
    // A server's certificate did not verify; the page was not loaded.
    virtual void CertificateRefused(const QUrl& url, const QString& why) = 0;
};

class WebView {
  public:
    virtual ~WebView() = default;
    virtual QWidget* Widget() = 0;
    virtual void Load(const QUrl& url) = 0;
};

// The module's one entry point: a view inside `parent`, or null with the reason in `why`.
using MakeWebViewFn = WebView* (*)(QWidget* parent, WebViewEvents* events, QString* why);
inline constexpr char kMakeWebViewSymbol[] = "telvaro_webview_new";

// Loads the module (once per process) and makes a view; null, with the reason in `why`, when the
// module or the web engine it needs is missing.
std::unique_ptr<WebView> OpenWebView(QWidget* parent, WebViewEvents* events, QString* why);

}  // namespace telvaro::ui
