/*
 * Finds and loads a shared module that builds the embedded web view, and hands callers either a
 * view or the reason none could be made. Load makes a list of candidate paths, opens the first
 * that exists and looks up its factory symbol. OpenWebView runs Load once per process, then calls
 * the factory for each request. When no view comes back, it logs the reason and passes it back.
 */
#include <QWidget>

#include <dlfcn.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "telvaro/platform/log.h"
#include "telvaro/ui/prefs/web_view.h"

namespace telvaro::ui {

namespace {

constexpr char kModule[] = "telvaro-webview.so";

struct Loaded {
    MakeWebViewFn make = nullptr;
    QString why;
};

// Next to the program in the build tree (bin/../lib/telvaro), else where it was installed.
// TELVARO_WEBVIEW_MODULE names another file, for the tests of a missing module.
Loaded Load() {
    std::vector<std::filesystem::path> candidates;
    if (const QString forced = qEnvironmentVariable("TELVARO_WEBVIEW_MODULE"); !forced.isEmpty()) {
        candidates.emplace_back(forced.toStdString());
    } else {
        std::error_code ec;
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            candidates.push_back(exe.parent_path() / "../lib/telvaro" / kModule);
            candidates.push_back(exe.parent_path() / ".." / TELVARO_MODULE_RELDIR / kModule);
        }
        candidates.push_back(std::filesystem::path(TELVARO_MODULE_DIR) / kModule);
    }
    Loaded loaded;
    for (const auto& path : candidates) {
        std::error_code ec;
        // A missing file, or an error while checking for it, moves on to the next candidate; only
        // the first existing file is tried.
        if (!std::filesystem::exists(path, ec)) continue;
        // With RTLD_NOW, unresolved symbols fail here rather than at the first call, and
        // RTLD_LOCAL keeps the module's symbols out of the global lookup.
        void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr) {
            // Present but unloadable: the web engine's libraries are not installed.
            const char* error = dlerror();
            loaded.why = QString::fromLocal8Bit(error != nullptr ? error : kModule);
            return loaded;
        }
        loaded.make = reinterpret_cast<MakeWebViewFn>(dlsym(module, kMakeWebViewSymbol));
        if (loaded.make == nullptr)
            loaded.why = QStringLiteral("%1 has no entry point").arg(kModule);
        return loaded;
    }
    loaded.why = QStringLiteral("%1 is not installed").arg(kModule);
    return loaded;
}

}  // namespace

std::unique_ptr<WebView> OpenWebView(QWidget* parent, WebViewEvents* events, QString* why) {
    // The load result is computed once, on the first call, and kept; a failed load is not retried
    // later in the process.
    static const Loaded loaded = Load();
    // The factory may overwrite this copy of the load reason through the pointer, so the log
    // reports its own failure message.
    QString problem = loaded.why;
    WebView* view = loaded.make ? loaded.make(parent, events, &problem) : nullptr;
    if (view == nullptr) {
        log::Format(log::Level::Warning, log::Category::Ui,
                    "no embedded web view, pages go to the browser: %s", qUtf8Printable(problem));
        if (why) *why = problem;
    }
    // The caller owns the view; the pointer is null whenever the factory is missing or returned
    // nothing.
    return std::unique_ptr<WebView>(view);
}

}  // namespace telvaro::ui
