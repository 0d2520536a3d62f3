// The question panel and the check of the session user's password. The program runs itself
// again with pam_wrapper preloaded, so PAM reads the service "telvaro" from a folder of the test
// and pam_matrix checks passwords against a file of the test, never against the system's users.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "telvaro/maintenance/auth_check.h"
#include "telvaro/platform/log.h"
#include "telvaro/testkit/test_main.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/ui/common/NQuestion.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/maintenance/authorize.h"

namespace tk = telvaro::testkit;
namespace mt = telvaro::maintenance;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// This is the password the generated passdb gives the session user, and the tests use it as the
// one that must be granted.
const char* kRight = "c0rrect horse";

// Spins the Qt event loop in 20 ms slices until cond holds or the timeout passes. This lets queued
// results from the asynchronous check and closing dialogs arrive. It returns whether cond became
// true.
bool Pump(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10000ms) {
    return tk::WaitFor(
        [&] {
            QApplication::processEvents(QEventLoop::AllEvents, 20);
            return cond();
        },
        timeout);
}

// --- the PAM check itself ---

TEST(PamCheck, RightAndWrongPasswordAndTheBufferIsWiped) {
    const QString user = mt::SessionUserName();
    ASSERT_FALSE(user.isEmpty());
    struct Case {
        const char* password;
        mt::AuthResult want;
    } cases[] = {{kRight, mt::AuthResult::Granted},
                 {"wrong", mt::AuthResult::Denied},
                 {"", mt::AuthResult::Denied}};
    for (const Case& c : cases) {
        QByteArray pw(c.password);
        EXPECT_EQ(mt::CheckPassword("telvaro", user, pw), c.want) << c.password;
        // CheckPassword empties the buffer it was given whatever the result, and this line checks
        // that after every case.
        EXPECT_TRUE(pw.isEmpty());
    }
    // Another user's password does not pass for this one.
    QByteArray other("other-secret");
    // The passdb gives a second user this password under the same service, so it must not pass for
    // the session user.
    EXPECT_NE(mt::CheckPassword("telvaro", user, other), mt::AuthResult::Granted);
}

TEST(PamCheck, TheTypedPasswordIsNeverLogged) {
    telvaro::log::Capture capture;
    QByteArray pw("wrong-but-secret");
    mt::CheckPassword("telvaro", mt::SessionUserName(), pw);
    // Every log record made during a denied check is searched for a piece of the typed password.
    for (const auto& r : capture.Records()) EXPECT_EQ(r.text.find("secret"), std::string::npos);
}

// --- the dialog ---

struct Dialog {
    QWidget window;
    telvaro::ui::PamAuthorizer auth;
    std::optional<bool> answer;
    // Counts callback calls, so the tests can prove the answer comes exactly once.
    int answers = 0;
    Dialog() {
        window.resize(300, 200);
        window.show();
        // The dialog opens on construction. The callback records the answer and counts the calls.
        auth.IsUserAuthorized(&window, [this](bool granted) {
            answer = granted;
            ++answers;
        });
    }
    // The tests expect null here once the dialog has closed and been deleted.
    QDialog* dialog() { return auth.Dialog(); }
    void Type(const char* password) {
        auto* field = telvaro::ui::ViewWithTag<QLineEdit>(dialog(), 10);
        ASSERT_NE(field, nullptr);
        field->setText(QString::fromUtf8(password));
        // Clicking OK starts the asynchronous check, and its result arrives only while events are
        // pumped.
        telvaro::ui::ViewWithTag<QAbstractButton>(dialog(), 1)->click();
    }
    QString Status() { return telvaro::ui::ViewWithTag<QLabel>(dialog(), 12)->text(); }
};

TEST(Authorize, TheRightPasswordGrantsOnce) {
    Dialog d;
    ASSERT_NE(d.dialog(), nullptr);
    EXPECT_EQ(d.dialog()->windowModality(), Qt::WindowModal);
    d.Type(kRight);
    ASSERT_TRUE(Pump([&] { return d.answer.has_value(); }));
    EXPECT_TRUE(*d.answer);
    // Accepting deletes the dialog because of WA_DeleteOnClose, so the pointer turns null.
    EXPECT_TRUE(Pump([&] { return d.dialog() == nullptr; }));
    EXPECT_EQ(d.answers, 1);
}

TEST(Authorize, AWrongPasswordMayBeRetriedAndCancelIsARefusal) {
    Dialog d;
    d.Type("nope");
    ASSERT_TRUE(
        Pump([&] { return telvaro::ui::ViewWithTag<QLineEdit>(d.dialog(), 10)->isEnabled(); }));
    EXPECT_FALSE(d.answer.has_value());
    EXPECT_FALSE(d.Status().isEmpty());
    // The field does not keep what was typed.
    EXPECT_TRUE(telvaro::ui::ViewWithTag<QLineEdit>(d.dialog(), 10)->text().isEmpty());
    // Cancel after a wrong try must answer false.
    telvaro::ui::ViewWithTag<QAbstractButton>(d.dialog(), 2)->click();
    ASSERT_TRUE(Pump([&] { return d.answer.has_value(); }));
    EXPECT_FALSE(*d.answer);
}

TEST(Authorize, EscapeClosingAndTooManyTriesAreRefusals) {
    {
        Dialog d;
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(d.dialog(), &esc);
        ASSERT_TRUE(Pump([&] { return d.answer.has_value(); }));
        EXPECT_FALSE(*d.answer);
    }
    {
        Dialog d;
        d.dialog()->close();
        ASSERT_TRUE(Pump([&] { return d.answer.has_value(); }));
        EXPECT_FALSE(*d.answer);
    }
    {
        Dialog d;
        for (int i = 0; i < telvaro::ui::PamAuthorizer::kMaxTries; ++i) {
            d.Type("nope");
            ASSERT_TRUE(Pump([&] {
                // The answer is tested first, because after the last wrong try the dialog is
                // rejected and gone, and ViewWithTag must not be reached on it.
                return d.answer.has_value() ||
                       telvaro::ui::ViewWithTag<QLineEdit>(d.dialog(), 10)->isEnabled();
            }));
        }
        EXPECT_EQ(d.answer, std::optional<bool>(false));
        EXPECT_EQ(d.answers, 1);
    }
}

TEST(Authorize, CancelWhileTheCheckRunsAnswersOnceAndIgnoresTheLateResult) {
    Dialog d;
    d.Type(kRight);
    // reject() emits finished synchronously, so the answer is already false on the next line,
    // without pumping.
    d.dialog()->reject();
    EXPECT_EQ(d.answer, std::optional<bool>(false));
    // The check's answer arrives for a dialog that has gone.
    QApplication::processEvents();
    // Waits out the running check so its late result is delivered. The count must still be one.
    Pump([] { return false; }, 500ms);
    EXPECT_EQ(d.answers, 1);
    EXPECT_FALSE(*d.answer);
}

TEST(Authorize, Picture) {
    Dialog d;
    d.Type("nope");
    ASSERT_TRUE(
        Pump([&] { return telvaro::ui::ViewWithTag<QLineEdit>(d.dialog(), 10)->isEnabled(); }));
    // Takes the picture after a wrong try, so the status text shows in it. It is saved under the
    // build folder's screenshots.
    const QImage shot = d.dialog()->grab().toImage();
    EXPECT_GE(shot.width(), 400);
    const fs::path out = fs::path(TELVARO_BINARY_DIR) / "screenshots";
    fs::create_directories(out);
    shot.save(QString::fromStdString((out / "authorize.png").string()));
    d.dialog()->reject();
}

// --- the question panel ---

TEST(Question, ButtonsAndIconsByValue) {
    struct Case {
        int buttons, icon;
        const char* first;
        bool no, cancel, image;
    } cases[] = {
        {1, 1, "OK", false, false, true},  {2, -1, "Yes", false, true, true},
        {2, 0, "Yes", false, true, true},  {3, 2, "OK", false, true, true},
        {3, -1, "OK", false, true, true},  {1, -1, "OK", false, false, false},
        {0, 0, "Yes", true, false, true},  {0, 7, "Yes", true, false, false},
        {4, -1, "Yes", true, false, true}, {6, 1, "Yes", true, true, true},
    };
    // Each case builds a fresh panel from its resource. The buttons value sets the first label and
    // which of No and Cancel show, and the icon value decides whether the tag-10 label gets a
    // pixmap. For example, buttons 1 with icon -1 shows only OK and no image.
    for (const Case& c : cases) {
        NQuestion* q = NQuestion::InitWithNib();
        ASSERT_NE(q->Window(), nullptr);
        q->Create(c.buttons, c.icon, nullptr);
        SCOPED_TRACE(testing::Message() << c.buttons << "," << c.icon);
        EXPECT_EQ(q->Button(NQuestion::kYes)->text(), c.first);
        EXPECT_EQ(!q->Button(NQuestion::kNo)->isHidden(), c.no);
        EXPECT_EQ(!q->Button(NQuestion::kCancel)->isHidden(), c.cancel);
        auto* icon = telvaro::ui::ViewWithTag<QLabel>(q->Window(), 10);
        EXPECT_EQ(!icon->pixmap().isNull(), c.image);
        delete q;
    }
}

TEST(Question, MessageTypeSizeFollowsItsLines) {
    struct Case {
        const char* text;
        int xlines;
        int delta;
    } cases[] = {{"a\nb\n", 4, 2},
                 {"1\n2\n3\n4\n5", 4, -2},
                 {"1\n2\n3\n4", 4, 0},
                 {"1\n2\n3\n4", 3, -2},
                 {"one", 4, 2}};
    for (const Case& c : cases) {
        NQuestion* q = NQuestion::InitWithNib();
        const qreal before = q->Message()->font().pointSizeF();
        // The font grows by 2 below the line limit, stays at exactly the limit, and shrinks by 2
        // above it. For example, "a\nb\n" with xlines 4 gives +2, and five lines with xlines 4
        // give -2.
        q->CheckForMoreThanXLines(c.text, c.xlines);
        EXPECT_EQ(q->Message()->font().pointSizeF() - before, c.delta) << c.text;
        delete q;
    }
}

TEST(Question, ASheetEndsWithThePressedButtonAndRestoresTheKeys) {
    QWidget window;
    window.show();
    // The temporary key relabels the first button of the next sheet only. The second sheet shows
    // OK again, which proves the keys are restored.
    NQuestion::SetButtonOKTemp(QStringLiteral("BtnNo"));
    int code = -1;
    NQuestion* q = NQuestion::ShowSheet("Really?", 1, 1, &window, [&](int rc) { code = rc; });
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->Button(NQuestion::kYes)->text(), "No");  // the temporary key
    q->Button(NQuestion::kYes)->click();
    EXPECT_EQ(code, NQuestion::kYes);
    NQuestion* again = NQuestion::ShowSheet("Again", 1, 1, &window);
    EXPECT_EQ(again->Button(NQuestion::kYes)->text(), "OK");
    again->Button(NQuestion::kYes)->click();
    NQuestion* shown = NQuestion::ShowSheet(
        "The ring tone could not be copied: the disk is full.\n"
        "The tone chosen before stays.",
        2, 2, &window);
    QApplication::processEvents();
    shown->Window()->grab().save(QString::fromStdString(
        (fs::path(TELVARO_BINARY_DIR) / "screenshots" / "question.png").string()));
    shown->Button(NQuestion::kCancel)->click();
    // An empty message shows nothing: ShowQuest returns kCancel and ShowSheet returns null.
    EXPECT_EQ(NQuestion::ShowQuest(QString(), 1, 1), NQuestion::kCancel);
    EXPECT_EQ(NQuestion::ShowSheet(QString(), 1, 1, &window), nullptr);
    // An unknown key is returned as it is. A known key's text gets the argument filled in.
    EXPECT_EQ(NQuestion::FormatMessage("NoSuchKey", "x"), "NoSuchKey");
    EXPECT_EQ(NQuestion::FormatMessage("RingBad", "why"),
              "This file cannot be played as a ring tone: why");
}

TEST(Question, TheCheckBoxWritesBack) {
    QWidget window;
    window.show();
    bool check = true;
    // The tag-12 check box starts from *check and writes each click back into it.
    NQuestion* q = NQuestion::ShowCheckSheet("RingBad", 0, "x", 1, &check, &window, [](int) {});
    auto* box = telvaro::ui::ViewWithTag<QAbstractButton>(q->Window(), 12);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isChecked());
    box->click();
    EXPECT_FALSE(check);
    q->Button(NQuestion::kNo)->click();
}

}  // namespace

int main(int argc, char** argv) {
    // The marker variable separates the first run, which builds the PAM setup and starts the
    // binary again, from the second run, which runs the tests.
    if (std::getenv("TELVARO_PAM_READY") == nullptr) {
        // pam_wrapper must be preloaded before the program starts: run again with it.
        static tk::TempDir dir("telvaro-pam");
        const fs::path services = dir / "services";
        fs::create_directories(services);
        const fs::path passdb = dir / "passdb";
        // Each passdb line holds user, password and service separated by colons: the session user
        // and one other user.
        std::ofstream(passdb) << mt::SessionUserName().toStdString() << ":" << kRight
                              << ":telvaro\nsomeone:other-secret:telvaro\n";
        const std::string matrix = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
        // The service file sends both the auth and account steps to pam_matrix with the same
        // passdb.
        std::ofstream(services / "telvaro")
            << "auth required " << matrix << " passdb=" << passdb.string() << "\n"
            << "account required " << matrix << " passdb=" << passdb.string() << "\n";
        // LD_PRELOAD only applies to a program started after it is set, which is why the binary
        // runs again.
        setenv("LD_PRELOAD", "libpam_wrapper.so", 1);
        setenv("PAM_WRAPPER", "1", 1);
        // RTLD_DEEPBIND does not go with the sanitizers.
        setenv("PAM_WRAPPER_DISABLE_DEEPBIND", "1", 1);
        setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);  // the name Debian 12's version reads
        setenv("PAM_WRAPPER_SERVICE_DIR", services.c_str(), 1);
        // Adds to any ASAN_OPTIONS already set, joined with a colon, instead of replacing them.
        std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS",
               (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
        setenv("TELVARO_PAM_READY", "1", 1);
        // The final 0 keeps a Qt platform that was already chosen.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // /proc/self/exe gives the running binary's path, so the child runs the same tests with
        // the same arguments.
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        // A child, not exec: the temporary folder must outlive it. Its output is ours.
        const pid_t pid = fork();
        if (pid == 0) {
            execv(self.c_str(), argv);
            // If execv fails, _exit leaves without running the static TempDir's destructor in the
            // child, which would remove the parent's folder.
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) return 1;
        // The child's exit code becomes this process's code. A failed fork or wait, or a child
        // killed by a signal, gives 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    return tk::RunTests(argc, argv);
}
