// The embedded web view of the provider tab, built as a module of its own: linking the web engine
// into the program would load it (and its hundred libraries) at every start.
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QOpenGLContext>
#include <QPointer>
#include <QWebEngineCertificateError>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

#include "telvaro/ui/prefs/web_view.h"

// Qt's global share context: public in its library, not in its headers (Qt's own web engine
// modules declare them the same way).
QT_BEGIN_NAMESPACE
Q_GUI_EXPORT void qt_gl_set_global_share_context(QOpenGLContext* context);
Q_GUI_EXPORT QOpenGLContext* qt_gl_global_share_context();
QT_END_NAMESPACE

namespace {

using telvaro::ui::WebViewEvents;

// The engine draws with a GL context shared with Qt's. A program sets it up before its
// application object (Qt::AA_ShareOpenGLContexts), which costs every start a GL context; the
// module makes it when the first page is opened instead. Empty when it is there.
QString ShareContext() {
    if (qt_gl_global_share_context() != nullptr) return {};
    auto* context = new QOpenGLContext(QCoreApplication::instance());
    if (context->create()) {
        qt_gl_set_global_share_context(context);
        return {};
    }
    delete context;
    // Platforms without GL (offscreen) let the engine draw in software.
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return {};
    return QStringLiteral("no OpenGL context on ") + platform;
}

// Empty when the engine's helper process and resources are installed, else what is missing:
// without them the engine aborts the whole program at its first page.
QString MissingRuntime() {
    QString process = qEnvironmentVariable("QTWEBENGINE_PROCESS_PATH");
    if (process.isEmpty())
        process = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) +
                  QStringLiteral("/QtWebEngineProcess");
    if (!QFileInfo(process).isExecutable())
        return QStringLiteral("no web engine process at ") + process;
    QString resources = qEnvironmentVariable("QTWEBENGINE_RESOURCES_PATH");
    if (resources.isEmpty())
        resources = QLibraryInfo::path(QLibraryInfo::DataPath) + QStringLiteral("/resources");
    resources += QStringLiteral("/qtwebengine_resources.pak");
    if (!QFileInfo::exists(resources))
        return QStringLiteral("no web engine resources at ") + resources;
    return {};
}

// Sees every request of the page, which is how resources are counted.
class Counter : public QWebEngineUrlRequestInterceptor {
  public:
    Counter(QObject* context, WebViewEvents* events) : context_(context), events_(events) {}
    void interceptRequest(QWebEngineUrlRequestInfo&) override {
        // May be called off the main thread; the window is told on it.
        QMetaObject::invokeMethod(context_, [events = events_] { events->ResourceStarted(); });
    }

  private:
    QObject* context_;
    WebViewEvents* events_;
};

class EmbeddedView final : public QObject, public telvaro::ui::WebView {
  public:
    EmbeddedView(QWidget* parent, WebViewEvents* events)
        : profile_(new QWebEngineProfile()),  // no storage name: cookies and cache in memory only
          view_(new QWebEngineView(parent)),
          page_(new QWebEnginePage(profile_, view_)),
          counter_(this, events) {
        page_->setUrlRequestInterceptor(&counter_);
        view_->setPage(page_);
        connect(page_, &QWebEnginePage::loadStarted, this, [events] { events->PageStarted(); });
        connect(page_, &QWebEnginePage::loadProgress, this,
                [events](int percent) { events->PageProgress(percent); });
        connect(page_, &QWebEnginePage::loadFinished, this,
                [events](bool ok) { events->PageFinished(ok); });
        connect(page_, &QWebEnginePage::certificateError, this,
                [events](const QWebEngineCertificateError& error) {
                    // Provider pages carry logins and payments: never past a bad certificate.
                    QWebEngineCertificateError refused = error;
                    refused.rejectCertificate();
                    events->CertificateRefused(error.url(), error.description());
                });
        // Left unanswered, the request opens no window and loads nothing here.
        connect(page_, &QWebEnginePage::newWindowRequested, this,
                [events](QWebEngineNewWindowRequest& request) {
                    events->NewWindow(request.requestedUrl());
                });
    }
    ~EmbeddedView() override {
        // The profile must outlive its page.
        delete page_.data();
        delete view_.data();
        delete profile_;
    }

    QWidget* Widget() override { return view_; }
    void Load(const QUrl& url) override {
        if (page_) page_->load(url);
    }

  private:
    QWebEngineProfile* profile_;
    QPointer<QWebEngineView> view_;
    QPointer<QWebEnginePage> page_;
    Counter counter_;
};

}  // namespace

extern "C" Q_DECL_EXPORT telvaro::ui::WebView* telvaro_webview_new(QWidget* parent,
                                                                   WebViewEvents* events,
                                                                   QString* why) {
    if (const QString missing = MissingRuntime(); !missing.isEmpty()) {
        if (why) *why = missing;
        return nullptr;
    }
    if (const QString missing = ShareContext(); !missing.isEmpty()) {
        if (why) *why = missing;
        return nullptr;
    }
    return new EmbeddedView(parent, events);
}
