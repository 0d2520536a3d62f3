// The skinned window under Xvfb: a host form with every tagged element, skinned with the probe
// skin (one solid colour per element) and with our shipped skins, grabbed and probed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <unistd.h>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "telvaro/platform/paths.h"
#include "telvaro/testkit/test_main.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/ui/skin/NAnimButton.h"
#include "telvaro/ui/skin/NSkins.h"
#include "telvaro/ui/skin/NSlider.h"
#include "telvaro/ui/skin/NTranspView.h"
#include "telvaro/ui/skin/NTranspWnd.h"
#include "telvaro/ui/skin/skin_widgets.h"

namespace fs = std::filesystem;

// Each built-in picture a solid colour of its own.
QColor BundleColour(const QString& name) {
    // The hash with a fixed seed is read as three base-180 digits, each shifted into 40..219, so
    // the tests can recompute any built-in picture's colour from its name. For example, h = 100000
    // gives red 40 + 100 = 140, green 40 + (555 % 180 = 15) = 55 and blue 40 + 3 = 43.
    size_t h = qHash(name, 7);
    return QColor(40 + h % 180, 40 + (h / 180) % 180, 40 + (h / 32400) % 180);
}

// Writes every built-in picture as a PNG under root/Contents/Resources, each filled with
// BundleColour of its name, and creates an empty Contents/Skins beside it.
void MakeBundle(const fs::path& root) {
    fs::path res = root / "Contents/Resources";
    fs::create_directories(res);
    QStringList names = {"window",   "window2",  "close2_off", "close2_over", "close2_on",
                         "min_off",  "min_over", "min_on",     "close_off",   "close_over",
                         "close_on", "loging",   "ring",       "suwak_l",     "suwak_p"};
    for (int l = 1; l <= 5; ++l)
        for (int s = 1; s <= 6; ++s)
            names << QString("L%1S%2").arg(l).arg(s) << QString("L%1S%2x").arg(l).arg(s);
    for (const QString& n : names) {
        // The two window pictures are 240 x 400; every other picture is 16 x 16, opaque, with one
        // colour throughout.
        QImage img(n.startsWith("window") ? QSize(240, 400) : QSize(16, 16), QImage::Format_ARGB32);
        img.fill(BundleColour(n));
        img.save(QString::fromStdString((res / (n.toStdString() + ".png")).string()));
    }
    fs::create_directories(root / "Contents/Skins");
}

namespace {

namespace skin = telvaro::ui::skin;
using telvaro::testkit::TempDir;

// The tests run on a private Xvfb: a real X server, so masks, moves and grabs are real. Their data
// root is their own: built-in pictures of known colours and an installed skin.
struct Desktop {
    // Assigning {} in the end hook replaces these members in declaration order, so xvfb is
    // released before the two temporary directories.
    std::unique_ptr<telvaro::testkit::Process> xvfb;
    std::unique_ptr<TempDir> root, home;
};
Desktop gDesktop;

// Starts Xvfb and points DISPLAY, QT_QPA_PLATFORM and the two data directories at it. These
// variables only take effect if they are set before the QApplication is constructed. It returns
// false on any failure.
bool StartDesktop() {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    // Xvfb writes the display number it chose to the descriptor; the child keeps it open.
    std::string fd = std::to_string(fds[1]);
    // "-displayfd" makes Xvfb choose a free display itself and write its number to the pipe's
    // write end, passed here as a descriptor number.
    gDesktop.xvfb = std::make_unique<telvaro::testkit::Process>(std::vector<std::string>{
        "Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
    ::close(fds[1]);
    char buf[32] = {};
    // Blocks until Xvfb writes its number, or until no process holds the write end open. At most
    // 31 bytes are read, so buf stays NUL-terminated.
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    // Zero or a negative count means Xvfb exited or failed before writing a number.
    if (n <= 0) {
        std::fprintf(stderr, "Xvfb did not start (is the xvfb package installed?)\n");
        return false;
    }
    // Xvfb ends the number with a newline: "1\n" becomes ":1\n", and the loop below trims it to
    // ":1".
    std::string display = ":" + std::string(buf, size_t(n));
    while (!display.empty() && (display.back() == '\n' || display.back() == ' '))
        display.pop_back();
    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // TELVARO_DATA_DIR holds the built-in pictures. XDG_DATA_HOME is where
    // InstalledSkinOnAPlainWindow expects installed skins to land.
    gDesktop.root = std::make_unique<TempDir>("telvaro-skin-root");
    ::setenv("TELVARO_DATA_DIR", gDesktop.root->path().c_str(), 1);
    gDesktop.home = std::make_unique<TempDir>("telvaro-skin-home");
    ::setenv("XDG_DATA_HOME", gDesktop.home->path().c_str(), 1);
    return true;
}

// A namespace-scope constant, so the hooks are registered during static initialisation. The
// "after" hook can only write the bundle once StartDesktop has created the root.
const bool kHooks = telvaro::testkit::AddAppHooks({
    .before = StartDesktop,
    .after = [] { MakeBundle(gDesktop.root->path()); },
    .end = [] { gDesktop = {}; },
});

// Runs make_skins.py once per process, on the first call, into one temporary directory kept until
// exit. Every later call returns the same path. EXPECT_TRUE is checked on each call, so every test
// that uses the skins fails if generation failed.
const fs::path& GeneratedSkins() {
    static TempDir dir("telvaro-skin-window");
    static bool made = [] {
        return telvaro::testkit::RunCommand({"python3",
                                             TELVARO_SOURCE_DIR "/resources/skins/make_skins.py",
                                             dir.path().string(), "Probe"}) == 0;
    }();
    EXPECT_TRUE(made);
    return dir.path();
}

// Each line of probe_colours.txt is "name r g b". Reading stops at the first line that does not
// parse, and a repeated name keeps its last colour.
std::map<std::string, QColor> ProbeColours() {
    std::map<std::string, QColor> colours;
    std::istringstream in(telvaro::testkit::ReadFile(GeneratedSkins() / "Probe/probe_colours.txt"));
    std::string name;
    int r, g, b;
    while (in >> name >> r >> g >> b) colours[name] = QColor(r, g, b);
    return colours;
}

// What the window tells its controller.
struct Recorder : NTranspWndDelegate, NAnimButtonDelegate {
    void KeyPressed(char16_t c) override { keys.push_back(c); }
    void FuncKeyPressed(char16_t k) override { funcKeys.push_back(k); }
    void StatusUpClicked() override { ++statusClicks; }
    // Records the line number each time the delegate is told a line button was pressed.
    bool AnimButtonPressed(int line) override {
        lines.push_back(line);
        return true;
    }
    std::u16string keys, funcKeys;
    int statusClicks = 0;
    std::vector<int> lines;
};

// A stand-in for the main window's form: the tagged views the skin places.
struct Host {
    // All views are children of content, which Qt owns through the parent chain. The maps only
    // hold non-owning pointers into it.
    Host() {
        auto* content = new QWidget;
        content->resize(260, 420);
        // The window's own picture view comes first, the second picture view after it.
        auto* picture = new NTranspView(content);
        picture->setGeometry(content->rect());
        // Placed where ExpectProbeLook looks for the "window2" colour at its centre after the skin
        // is applied.
        window2 = new NTranspView(content);
        window2->setGeometry(170, 230, 10, 10);
        // Every button starts at (0, 0), 20 x 20, so only the skin can move it to its expected
        // place.
        for (int tag :
             {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 21, 11, 12, 13, 22, 23, 24, 25, 30, 98, 99}) {
            auto* b = new QPushButton(QString::number(tag), content);
            b->setProperty("tag", tag);
            b->setGeometry(0, 0, 20, 20);
            buttons[tag] = b;
            // The lambda captures this; Host holds a QWidget, so it can be neither copied nor
            // moved, and the pointer stays valid.
            QObject::connect(b, &QPushButton::clicked, [this, tag] { clicked.push_back(tag); });
        }
        // Line buttons carry tags 41 to 45, one per line.
        for (int line = 1; line <= 5; ++line) {
            auto* b = new NAnimButton(content);
            b->setProperty("tag", 40 + line);
            b->SetDelegate(&recorder);
            lineButtons[line] = b;
        }
        // Status, SIP response, dialled number, server, name, number, codec, duration.
        const char* samples[] = {
            "Registered as 100", "200 OK",         "0301234567", "sip.example.org",
            "Alice Example",     "+49 30 1234567", "PCMU",       "1:05"};
        // Labels carry tags 100 to 107; each tag indexes samples at tag - 100.
        for (int tag = 100; tag <= 107; ++tag) {
            auto* l = new QLabel(samples[tag - 100], content);
            l->setProperty("tag", tag);
            labels[tag] = l;
        }
        window.SetContentView(content);
        // The recorder serves as both the window's delegate and each line button's delegate.
        window.SetDelegate(&recorder);
        window.move(100, 100);
    }
    // Every label in solid blocks, so its colour fills pixels to probe.
    void BlockTexts() {
        // Six U+2588 full-block characters, so each label paints solid areas of its text colour
        // for CountNear to find.
        for (auto& [tag, l] : labels) l->setText(QString(6, QChar(0x2588)));
    }
    // Pending events are handled first so that layout and painting done by the skin are in the
    // grab. Converting to RGB32 makes every grab comparable with == and pixelColor.
    QImage Grab() {
        QApplication::processEvents();
        return window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    }

    // Declared before window, so it is destroyed after it: the delegate outlives the window that
    // points to it.
    Recorder recorder;
    NTranspWnd window;
    NTranspView* window2;
    std::map<int, QPushButton*> buttons;
    std::map<int, NAnimButton*> lineButtons;
    std::map<int, QLabel*> labels;
    std::vector<int> clicked;
};

// Each channel may differ by at most tolerance, inclusive. With the default of 6, (100, 100, 100)
// is near (106, 94, 100) but not near (107, 100, 100).
bool Near(QColor a, QColor b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The rectangle is clipped to the image first. QRect's bottom() and right() are inclusive, hence
// the <= bounds.
int CountNear(const QImage& img, QRect r, QColor c) {
    int n = 0;
    r &= img.rect();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) n += Near(img.pixelColor(x, y), c);
    return n;
}

class SkinWindowTest : public ::testing::Test {
  protected:
    // Each test gets a fresh NSkins, made current through gSkins. TearDown clears it again.
    void SetUp() override {
        gSkins = &skins_;
        colours_ = ProbeColours();
        ASSERT_FALSE(colours_.empty());
    }
    void TearDown() override {
        gSkins = nullptr;
        // Undoes the German locale set by ProbeSkinUnderACommaLocale, so it does not leak into
        // later tests.
        std::setlocale(LC_ALL, "C");
        QLocale::setDefault(QLocale::c());
    }
    fs::path Probe() { return GeneratedSkins() / "Probe"; }

    // The probe skin is 200 x 300 points; the window is 20 taller. Skin (x, y) is bottom-left.
    static QRect Expected(int x, int y, int w, int h) { return QRect(x, 320 - y - h, w, h); }

    void ExpectProbeLook(Host& host) {
        // The probe skin is 200 x 300; the 320 comes from the 20-point strip above the picture.
        ASSERT_EQ(host.window.size(), QSize(200, 320));
        QImage img = host.Grab();
        // Picture and shape: grey body, a clear corner and a clear strip above the picture.
        EXPECT_TRUE(Near(img.pixelColor(100, 290), colours_["window"]));
        EXPECT_TRUE(host.window.mask().contains(QPoint(100, 290)));
        EXPECT_FALSE(host.window.mask().contains(QPoint(190, 30)));
        EXPECT_FALSE(host.window.mask().contains(QPoint(100, 10)));
        EXPECT_TRUE(Near(img.pixelColor(host.window2->geometry().center()), colours_["window2"]));

        const char* files[] = {"1",     "2",    "3",       "4",         "5",     "6",
                               "7",     "8",    "9",       "0",         "aster", "hash",
                               "clear", "call", "hang_up", "adresbook", "menu",  "lastcalls",
                               "mute",  "mc",   "min",     "close"};
        const int tags[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 20,
                            21, 13, 11, 12, 22, 23, 24, 25, 30, 98, 99};
        // Probe buttons lie in rows of eight on a 22-point pitch. For i = 10 ("aster", tag 20): x
        // = 8 + 2 * 22 = 52, y = 8 + 22 = 30, so Expected gives QRect(52, 320 - 30 - 16 = 274, 16,
        // 16).
        for (int i = 0; i < 22; ++i) {
            SCOPED_TRACE(files[i]);
            QRect r = Expected(8 + (i % 8) * 22, 8 + (i / 8) * 22, 16, 16);
            EXPECT_EQ(host.buttons[tags[i]]->geometry(), r);
            // The minimise and close buttons (tags 98 and 99) show their "_off" picture at rest;
            // every other button shows "_out".
            std::string name = std::string(files[i]) + (tags[i] >= 98 ? "_off" : "_out");
            EXPECT_TRUE(Near(img.pixelColor(r.center()), colours_[name]))
                << img.pixelColor(r.center()).name().toStdString();
        }
        for (int line = 1; line <= 5; ++line) {
            QRect r = Expected(8 + (line - 1) * 30, 80, 24, 12);
            EXPECT_EQ(host.lineButtons[line]->geometry(), r) << line;
            EXPECT_TRUE(
                Near(img.pixelColor(r.center()), colours_["L" + std::to_string(line) + "S1"]))
                << line;
        }
        // Texts run in two columns 95 apart and rows 26 apart. i = 5 (IntNrText, tag 103) gives
        // QRect(103, 320 - 162 - 22 = 136, 90, 22).
        const char* texts[] = {"DialText",  "StatusText", "Status1Text", "Status2Text",
                               "CodecText", "IntNrText",  "TimeText",    "SIPMsgText"};
        const int textTags[] = {102, 100, 104, 105, 106, 103, 107, 101};
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(texts[i]);
            QLabel* l = host.labels[textTags[i]];
            QRect r = Expected(8 + (i % 2) * 95, 110 + (i / 2) * 26, 90, 22);
            EXPECT_EQ(l->geometry(), r);
            // The colour set on the palette must match within 1. The painted pixels are checked
            // more loosely below, and the 15.5-point size shows that the fractional value was
            // read.
            EXPECT_TRUE(Near(l->palette().color(QPalette::WindowText), colours_[texts[i]], 1));
            EXPECT_DOUBLE_EQ(l->font().pointSizeF(), 15.5);
            EXPECT_GT(CountNear(img, r, colours_[texts[i]]), 40);
        }
        // iFrame keeps the skin's bottom-left coordinates. WidgetRect(320) flips it: 320 - 250 -
        // 10 = 60.
        auto ring = skins_.Animation("ring");
        ASSERT_TRUE(ring);
        EXPECT_EQ(ring->iFrame, QRectF(20, 250, 30, 10));
        EXPECT_EQ(ring->WidgetRect(320), QRect(20, 60, 30, 10));
        EXPECT_TRUE(Near(ring->iImage.image.pixelColor(5, 5), colours_["ring"]));
    }

    NSkins skins_;
    std::map<std::string, QColor> colours_;
};

TEST_F(SkinWindowTest, ProbeSkinPlacesEveryElement) {
    Host host;
    host.BlockTexts();
    // Labels are filled with blocks before the skin is applied.
    ASSERT_EQ(skins_.ChangeSkinFromFolder(&host.window, Probe()), NSkins::kApplied);
    EXPECT_TRUE(skins_.SkinSet());
    EXPECT_TRUE(host.window.isVisible());
    ExpectProbeLook(host);
    // The root window shows the shaped window, for people to look at.
    QApplication::processEvents();
    // Gives the X server time to paint before the root window is grabbed.
    QTest::qWait(100);
    QApplication::primaryScreen()->grabWindow(0).save(TELVARO_BINARY_DIR "/skin_probe_screen.png");
}

TEST_F(SkinWindowTest, ProbeSkinUnderACommaLocale) {
    // setlocale returns null when the German locale is not installed.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "package locales-all";
    // Both the C locale and Qt's default locale now use a comma as the decimal separator.
    // ExpectProbeLook still requires 15.5-point fonts and exact rectangles.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    Host host;
    host.BlockTexts();
    ASSERT_EQ(skins_.ChangeSkinFromFolder(&host.window, Probe()), NSkins::kApplied);
    ExpectProbeLook(host);
}

TEST_F(SkinWindowTest, AFailingSkinChangesNothing) {
    Host host;
    host.BlockTexts();
    ASSERT_EQ(skins_.ChangeSkinFromFolder(&host.window, Probe()), NSkins::kApplied);
    QImage before = host.Grab();
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> breakIt;
        int result;
        const char* blame;
    };
    // Each case breaks a fresh copy of the probe skin in one way, giving the expected result and,
    // for image failures, the file or folder blamed.
    const Case cases[] = {
        {"corrupt button picture",
         [](const fs::path& s) { std::ofstream(s / "mute_over.tif") << "II*\0garbage"; },
         NSkins::kImageFailed, "mute_over.tif"},
        {"missing line picture", [](const fs::path& s) { fs::remove(s / "lines/L3S4.gif"); },
         NSkins::kImageFailed, "lines"},
        {"missing window picture", [](const fs::path& s) { fs::remove(s / "window.tif"); },
         NSkins::kImageFailed, "window.tif"},
        {"missing config", [](const fs::path& s) { fs::remove(s / "config.ini"); },
         NSkins::kConfigFailed, ""},
        {"a place for the search button without its picture",
         [](const fs::path& s) {
             // Appending the section asks for a search button, so the skin now also needs
             // search_out.tif, which it lacks.
             std::ofstream(s / "config.ini", std::ios::app) << "\n[ButtonSearch]\nx = 1\ny = 1\n";
         },
         NSkins::kImageFailed, "search_out.tif"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("telvaro-skin-bad");
        fs::path bad = dir / "Bad";
        // Each case starts from its own full copy, so one case's damage cannot carry into the
        // next.
        fs::copy(Probe(), bad, fs::copy_options::recursive);
        // Moved pictures: were any of them applied, the window would look different.
        for (const char* f : {"1_out.tif", "5_out.tif"}) {
            // Buttons 1 and 5 now get button 9's picture. Had the failed skin been applied even in
            // part, the grab would differ from before.
            fs::remove(bad / f);
            fs::copy_file(Probe() / "9_out.tif", bad / f);
        }
        c.breakIt(bad);
        // The probe skin applied above must stay in force: the same path, the same pixels, and the
        // same window2 and ring pictures.
        EXPECT_EQ(skins_.ChangeSkinFromFolder(&host.window, bad), c.result);
        if (c.result == NSkins::kImageFailed) {
            EXPECT_EQ(skins_.FileNameCausedError(), c.blame);
        }
        EXPECT_EQ(skins_.SkinPath(), Probe());
        EXPECT_TRUE(host.Grab() == before);
        EXPECT_TRUE(Near(skins_.Window2Image().pixelColor(1, 1), colours_["window2"]));
        EXPECT_TRUE(
            Near(skins_.Animation("ring")->iImage.image.pixelColor(1, 1), colours_["ring"]));
    }
    // Both calls fail with kImageFailed. The blame checked next comes from the second call, the
    // unknown skin name.
    EXPECT_EQ(skins_.ChangeSkinFor(&host.window, "../Probe"), NSkins::kImageFailed);
    EXPECT_EQ(skins_.ChangeSkinFor(&host.window, "NoSuchSkin"), NSkins::kImageFailed);
    EXPECT_EQ(skins_.FileNameCausedError(), "window.tif");
    EXPECT_TRUE(host.Grab() == before);
}

TEST_F(SkinWindowTest, LineButtonsFollowLineStates) {
    Host host;
    ASSERT_EQ(skins_.ChangeSkinFromFolder(&host.window, Probe()), NSkins::kApplied);
    NAnimButton* b = host.lineButtons[2];
    // In the checks of these tests, state n shows picture L<line>S<n+1>. The alternate varies by
    // state: here it is L2S3x.
    skins_.SetLineForButton(b, 2, 3);  // ringing
    EXPECT_EQ(b->Name(), "L2S4");
    EXPECT_EQ(b->AName(), "L2S3x");
    EXPECT_TRUE(Near(host.Grab().pixelColor(b->geometry().center()), colours_["L2S4"]));
    // A new skin keeps each line's state: the GIF picture of the ringing line.
    ASSERT_EQ(skins_.ChangeSkinFromFolder(&host.window, Probe()), NSkins::kApplied);
    EXPECT_EQ(b->Name(), "L2S4");
    // The reapplied probe skin gives a GIF line picture, so the line's state was carried over to
    // the new skin's pictures.
    EXPECT_FALSE(b->Image().gif.isEmpty());
    skins_.SetLineForButton(b, 2, 1);
    EXPECT_EQ(b->Name(), "L2S2");
    EXPECT_TRUE(Near(b->AlternateImage().image.pixelColor(0, 0), colours_["L2S2x"]));
    skins_.SetLineForButton(b, 9, 1);  // no such line: unchanged
    EXPECT_EQ(b->Name(), "L2S2");
    // Index 2 gives the "on" picture and 1 the "over" picture; index 3 gives a null pixmap.
    EXPECT_TRUE(skins_.NaviButton("min", 3).isNull());
    EXPECT_TRUE(
        Near(skins_.NaviButton("close", 2).toImage().pixelColor(1, 1), colours_["close_on"]));
    // Reset drops the skin: the ring animation comes from the built-in bundle again.
    skins_.Reset();
    EXPECT_FALSE(skins_.SkinSet());
    ASSERT_TRUE(skins_.Animation("ring"));  // the built-in one
    EXPECT_TRUE(
        Near(skins_.Animation("ring")->iImage.image.pixelColor(1, 1), BundleColour("ring")));
}

TEST_F(SkinWindowTest, LineButtonPressAndRelease) {
    Host host;
    ASSERT_EQ(skins_.ChangeSkinFromFolder(&host.window, Probe()), NSkins::kApplied);
    NAnimButton* b = host.lineButtons[3];
    QPoint centre = b->rect().center();

    // While pressed the button shows its alternate picture. Releasing inside it reports its line
    // once.
    QTest::mousePress(b, Qt::LeftButton, {}, centre);
    EXPECT_TRUE(b->ShowsAlternate());
    QTest::mouseRelease(b, Qt::LeftButton, {}, centre);
    EXPECT_FALSE(b->ShowsAlternate());
    EXPECT_EQ(host.recorder.lines, std::vector<int>{3});

    // Released outside: looks released again, reports nothing.
    QTest::mousePress(b, Qt::LeftButton, {}, centre);
    // Y = 60 lies well below the 12-point-high button, so the press is dropped without a report.
    QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(centre.x(), 60));
    EXPECT_FALSE(b->ShowsAlternate());
    EXPECT_EQ(host.recorder.lines, std::vector<int>{3});

    // Just above the top edge counts; further up does not.
    QPoint above = b->geometry().topLeft() + QPoint(5, -5);
    // Pressing on the window itself, 5 points above the button, still counts as a press on it. 9
    // points above does not, so the reach ends between 5 and 8 points.
    QTest::mousePress(&host.window, Qt::LeftButton, {}, above);
    EXPECT_TRUE(b->ShowsAlternate());
    QTest::mouseRelease(&host.window, Qt::LeftButton, {}, above);
    EXPECT_EQ(host.recorder.lines, (std::vector<int>{3, 3}));
    QPoint farAbove = b->geometry().topLeft() + QPoint(5, -9);
    QTest::mousePress(&host.window, Qt::LeftButton, {}, farAbove);
    EXPECT_FALSE(b->ShowsAlternate());
    QTest::mouseRelease(&host.window, Qt::LeftButton, {}, farAbove);
    EXPECT_EQ(host.recorder.lines, (std::vector<int>{3, 3}));
}

TEST_F(SkinWindowTest, DraggingMovesTheWindow) {
    Host host;
    ASSERT_EQ(skins_.ChangeSkinFromFolder(&host.window, Probe()), NSkins::kApplied);
    host.window.move(300, 200);
    QApplication::processEvents();
    // Sends a synthetic event with the local position taken from the window's current position.
    // The changing button is only set for press and release.
    auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButtons buttons) {
        QPoint local = global - host.window.pos();
        QMouseEvent e(type, local, local, global,
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, {});
        QApplication::sendEvent(&host.window, &e);
    };
    // With the window at (300, 200), this is local (100, 100). Moving +50, +30 puts the window at
    // (350, 230).
    QPoint start(400, 300);  // on the grey body
    send(QEvent::MouseButtonPress, start, Qt::LeftButton);
    send(QEvent::MouseMove, start + QPoint(50, 30), Qt::LeftButton);
    EXPECT_EQ(host.window.pos(), QPoint(350, 230));
    // The request is (-300, -300); x stays at -300, but y is held at 0.
    send(QEvent::MouseMove, start + QPoint(-600, -500), Qt::LeftButton);
    EXPECT_EQ(host.window.pos(), QPoint(-300, 0));  // stops at the top, not at the side
    send(QEvent::MouseButtonRelease, start + QPoint(-600, -500), Qt::NoButton);
    send(QEvent::MouseMove, start, Qt::NoButton);
    EXPECT_EQ(host.window.pos(), QPoint(-300, 0));
}

TEST_F(SkinWindowTest, StatusAreaClicks) {
    Host host;
    ASSERT_EQ(skins_.ChangeSkinFromFolder(&host.window, Probe()), NSkins::kApplied);
    // The status rectangle is in window coordinates. (30, 260) is inside it and (150, 200) is not.
    host.window.SetStatusRect(QRect(20, 250, 60, 20));
    QTest::mouseClick(&host.window, Qt::LeftButton, {}, QPoint(30, 260));
    EXPECT_EQ(host.recorder.statusClicks, 1);
    QTest::mouseClick(&host.window, Qt::LeftButton, {}, QPoint(150, 200));
    EXPECT_EQ(host.recorder.statusClicks, 1);
}

TEST_F(SkinWindowTest, KeysReachTheKeypadLogic) {
    Host host;
    ASSERT_EQ(skins_.ChangeSkinFromFolder(&host.window, Probe()), NSkins::kApplied);
    // Only 'a' and '+' reach KeyPressed. Ctrl+A adds nothing, the arrows go to FuncKeyPressed, and
    // "5" and "#" click their buttons.
    QTest::keyClick(&host.window, Qt::Key_A, {});
    QTest::keyClick(&host.window, Qt::Key_Plus, {});
    QTest::keyClick(&host.window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&host.window, Qt::Key_Up, {});
    QTest::keyClick(&host.window, Qt::Key_Down, {});
    QTest::keyClick(&host.window, Qt::Key_5, {});
    QTest::keyClick(&host.window, Qt::Key_NumberSign, {});
    // A dead key brings no text.
    QKeyEvent dead(QEvent::KeyPress, Qt::Key_Dead_Acute, Qt::NoModifier, QString());
    QApplication::sendEvent(&host.window, &dead);
    EXPECT_EQ(host.recorder.keys, u"a+");
    EXPECT_EQ(host.recorder.funcKeys, (std::u16string{skin::kUpArrowKey, skin::kDownArrowKey}));
    // Digits and "#" press their keypad buttons instead.
    EXPECT_TRUE(telvaro::testkit::WaitFor(
        [&] {
            // The keypad clicks arrive through the event loop, so events are handled while
            // waiting, for up to 2 s.
            QApplication::processEvents();
            return host.clicked.size() == 2;
        },
        std::chrono::milliseconds(2000)));
    // Tag 5 is the "5" key and tag 21 the "hash" key.
    EXPECT_EQ(host.clicked, (std::vector<int>{5, 21}));
}

TEST_F(SkinWindowTest, WindowButtonsLightUpAndMinimise) {
    Host host;
    ASSERT_EQ(skins_.ChangeSkinFromFolder(&host.window, Probe()), NSkins::kApplied);
    QPushButton* close = host.buttons[99];
    QPushButton* min = host.buttons[98];
    auto colourOf = [&](QWidget* w) { return host.Grab().pixelColor(w->geometry().center()); };
    QEvent enter(QEvent::Enter), leave(QEvent::Leave);
    // Enter shows "over" and a press shows "on". The release at (-50, -50) is outside the button,
    // so close is never clicked, and Leave shows "off".
    QApplication::sendEvent(close, &enter);
    EXPECT_TRUE(Near(colourOf(close), colours_["close_over"]));
    QTest::mousePress(close, Qt::LeftButton);
    EXPECT_TRUE(Near(colourOf(close), colours_["close_on"]));
    QTest::mouseRelease(close, Qt::LeftButton, {}, QPoint(-50, -50));
    QApplication::sendEvent(close, &leave);
    EXPECT_TRUE(Near(colourOf(close), colours_["close_off"]));

    QApplication::sendEvent(min, &enter);
    EXPECT_TRUE(Near(colourOf(min), colours_["min_over"]));
    // Minimising shows the skin's own off picture.
    host.window.Miniaturize();
    EXPECT_TRUE(Near(colourOf(min), colours_["min_off"]));
    host.window.showNormal();

    // After RemoveBtnsData, hovering close no longer changes its picture.
    host.window.RemoveBtnsData();
    QApplication::sendEvent(close, &enter);
    EXPECT_TRUE(Near(colourOf(close), colours_["close_off"]));
}

TEST_F(SkinWindowTest, BringingTheWindowUpAgainKeepsItsButtonsUntilTheSkinChanges) {
    Host host;
    ASSERT_EQ(skins_.ChangeSkinFromFolder(&host.window, Probe()), NSkins::kApplied);
    QPushButton* close = host.buttons[99];
    auto colourOf = [&](QWidget* w) { return host.Grab().pixelColor(w->geometry().center()); };
    QEvent enter(QEvent::Enter), leave(QEvent::Leave);
    QApplication::sendEvent(close, &enter);
    // Brought up while hovered (a call comes in): off again, and hovering still lights it.
    host.window.makeKeyAndOrderFront();
    // Bringing the window up resets the hovered close button to "off". The next Enter still lights
    // it.
    EXPECT_TRUE(Near(colourOf(close), colours_["close_off"]));
    QApplication::sendEvent(close, &enter);
    EXPECT_TRUE(Near(colourOf(close), colours_["close_over"]));
    QApplication::sendEvent(close, &leave);

    // After Reset, bringing the window up again uses the built-in close pictures.
    skins_.Reset();
    host.window.makeKeyAndOrderFront();
    EXPECT_TRUE(Near(colourOf(close), BundleColour("close_off")));
    QApplication::sendEvent(close, &enter);
    EXPECT_TRUE(Near(colourOf(close), BundleColour("close_over")));
}

// Our shipped skins, each on the host with sample texts, compared to a stored screenshot.
TEST_F(SkinWindowTest, ShippedSkinsLookAsStored) {
    // The skins as built into the binary directory, not the generated probe.
    fs::path shipped = TELVARO_BINARY_DIR "/share/telvaro/Contents/Skins";
    // Setting this variable rewrites each reference from the current shot before comparing, so
    // that run compares a shot with itself.
    const bool update = std::getenv("TELVARO_UPDATE_SKIN_REFERENCES") != nullptr;
    for (const char* name : {"Daylight", "Graphite"}) {
        SCOPED_TRACE(name);
        Host host;
        ASSERT_EQ(skins_.ChangeSkinFromFolder(&host.window, shipped / name), NSkins::kApplied);
        // Three lines in other states, so the stored look covers more than the state 1 pictures.
        skins_.SetLineForButton(host.lineButtons[1], 1, 1);
        skins_.SetLineForButton(host.lineButtons[2], 2, 2);
        skins_.SetLineForButton(host.lineButtons[4], 4, 5);
        // Shaped by the picture: its rounded corners and the strip above it are outside.
        EXPECT_TRUE(host.window.mask().contains(QPoint(150, 300)));
        EXPECT_FALSE(host.window.mask().contains(QPoint(1, 21)));
        EXPECT_FALSE(host.window.mask().contains(QPoint(150, 5)));
        QImage shot = host.Grab();
        shot.save(QString(TELVARO_BINARY_DIR "/skin_%1.png").arg(name));
        // Waits for the X server before grabbing the area around the window placed at (100, 100).
        QTest::qWait(50);
        QApplication::primaryScreen()
            ->grabWindow(0, 80, 80, 340, 620)
            .save(QString(TELVARO_BINARY_DIR "/skin_%1_screen.png").arg(name));
        QString reference = QString(TELVARO_SOURCE_DIR "/ui/skin/tests/reference/%1.png").arg(name);
        // Compared at half size, which smooths out single-pixel text differences.
        QImage small =
            shot.scaled(shot.size() / 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        if (update) small.save(reference);
        QImage want = QImage(reference).convertToFormat(QImage::Format_RGB32);
        // A skin whose size changed needs a new reference, made with the update variable.
        ASSERT_EQ(want.size(), small.size());
        // Text may be drawn a little differently by another font build: allow a few stray pixels.
        int off = 0;
        // Per-channel tolerance of 24. A pixel counts as off when any one channel differs by more.
        for (int y = 0; y < want.height(); ++y)
            for (int x = 0; x < want.width(); ++x)
                off += !Near(want.pixelColor(x, y), small.pixelColor(x, y), 24);
        // Strictly under 2%: a 100 x 160 reference allows at most 319 differing pixels.
        EXPECT_LT(off, want.width() * want.height() / 50) << off << " pixels differ";
    }
}

}  // namespace

namespace {

TEST_F(SkinWindowTest, BuiltInPicturesWithoutASkin) {
    // No skin has been applied on this fresh NSkins, so every picture comes from the generated
    // bundle.
    EXPECT_FALSE(skins_.SkinSet());
    EXPECT_TRUE(Near(skins_.WindowImage().pixelColor(5, 5), BundleColour("window")));
    EXPECT_TRUE(Near(skins_.Window2Image().pixelColor(5, 5), BundleColour("window2")));
    EXPECT_TRUE(
        Near(skins_.NaviButton("close", 1).toImage().pixelColor(1, 1), BundleColour("close_over")));
    auto ring = skins_.Animation("ring");
    ASSERT_TRUE(ring);
    // The built-in ring has its own frame, different from the probe skin's (20, 250, 30, 10).
    EXPECT_EQ(ring->iFrame, QRectF(24, 272, 16, 16));
    EXPECT_EQ(skins_.Animation(""), nullptr);

    NAnimButton anim;
    // State 4 here shows L3S5, with L3S2x as its alternate.
    skins_.SetLineForButton(&anim, 3, 4);  // calling
    EXPECT_EQ(anim.Name(), "L3S5");
    EXPECT_EQ(anim.AName(), "L3S2x");
    EXPECT_TRUE(Near(anim.Image().image.pixelColor(1, 1), BundleColour("L3S5")));
    // A plain QPushButton has no picture members, so the names are stored as dynamic properties
    // instead.
    QPushButton plain;
    skins_.SetLineForButton(&plain, 2, 2);  // held
    EXPECT_EQ(plain.property("pictureName").toString(), "L2S3");
    EXPECT_EQ(plain.property("alternateName").toString(), "L2S3x");

    // A skin, then Reset: the built-in pictures again.
    Host host;
    ASSERT_EQ(skins_.ChangeSkinFromFolder(&host.window, Probe()), NSkins::kApplied);
    EXPECT_TRUE(
        Near(skins_.NaviButton("close", 1).toImage().pixelColor(1, 1), colours_["close_over"]));
    skins_.Reset();
    EXPECT_TRUE(
        Near(skins_.NaviButton("close", 1).toImage().pixelColor(1, 1), BundleColour("close_over")));
    // After Reset, a line picture path points at the bundle under the data root.
    EXPECT_EQ(skins_.LinePicturePaths(1, 0).first,
              QString::fromStdString(
                  (telvaro::paths::DataRoot() / "Contents/Resources/L1S1.png").string()));
}

TEST_F(SkinWindowTest, AWindowWithoutMinimiseButtonUsesTheCloseTwoPictures) {
    Host host;
    // Without a minimise button the close button switches to the "close2" pictures. No skin is
    // set, so they are the built-in ones.
    delete host.buttons[98];
    QPushButton* close = host.buttons[99];
    close->setGeometry(200, 200, 20, 20);
    close->raise();
    // Raised and brought up so that the close button is drawn on top and shows its rest picture.
    host.window.makeKeyAndOrderFront();
    auto colourOf = [&](QWidget* w) { return host.Grab().pixelColor(w->geometry().center()); };
    EXPECT_TRUE(Near(colourOf(close), BundleColour("close2_off")));
    QEvent enter(QEvent::Enter);
    QApplication::sendEvent(close, &enter);
    EXPECT_TRUE(Near(colourOf(close), BundleColour("close2_over")));
}

TEST_F(SkinWindowTest, InstalledSkinOnAPlainWindow) {
    // A window that is no NTranspWnd, with plain buttons for lines, as a form may have them.
    QWidget window;
    window.resize(100, 100);
    std::vector<QPushButton*> lines;
    for (int line = 1; line <= 5; ++line) {
        lines.push_back(new QPushButton(&window));
        lines.back()->setProperty("tag", 40 + line);
    }
    // ChangeSkinFor looks the name up among installed skins, and nothing is installed yet.
    EXPECT_EQ(skins_.ChangeSkinFor(&window, "Probe"), NSkins::kImageFailed);  // not installed
    TempDir src("telvaro-skin-src");
    fs::copy(Probe(), src / "Probe", fs::copy_options::recursive);
    QObject receiver;
    std::optional<int> result;
    // The result arrives through the event loop via receiver, so the wait below handles events,
    // for up to 20 s.
    NSkins::InstallSkinInBackground(src / "Probe", &receiver, [&](int rc) { result = rc; });
    ASSERT_TRUE(telvaro::testkit::WaitFor(
        [&] {
            QApplication::processEvents();
            return result.has_value();
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(*result, skin::kInstalled);
    EXPECT_TRUE(fs::exists(telvaro::paths::DataHome() / "telvaro/Skins/Probe/config.ini"));

    ASSERT_EQ(skins_.ChangeSkinFor(&window, "Probe"), NSkins::kApplied);
    // A plain widget is resized to the skin just as NTranspWnd is: 200 x 320.
    EXPECT_EQ(window.size(), QSize(200, 320));
    QImage img = window.grab().toImage();
    for (int line = 1; line <= 5; ++line) {
        QPushButton* b = lines[size_t(line - 1)];
        EXPECT_EQ(b->geometry(), Expected(8 + (line - 1) * 30, 80, 24, 12));
        EXPECT_EQ(b->property("pictureName").toString(), QString("L%1S1").arg(line));
        EXPECT_TRUE(Near(img.pixelColor(b->geometry().center()),
                         colours_["L" + std::to_string(line) + "S1"]));
    }
}

}  // namespace

namespace {

TEST(SkinWidgets, FormLoaderMakesTheSkinClasses) {
    QWidget parent;
    // Widgets are made by class name. A class the skin does not provide, such as QLabel, gives
    // nullptr.
    QWidget* made = skin::CreateSkinWidget("NAnimButton", &parent, "iLine1");
    ASSERT_TRUE(qobject_cast<NAnimButton*>(made));
    EXPECT_EQ(made->objectName(), "iLine1");
    EXPECT_TRUE(qobject_cast<NTranspView*>(skin::CreateSkinWidget("NTranspView", &parent, "v")));
    EXPECT_EQ(skin::CreateSkinWidget("QLabel", &parent, "l"), nullptr);

    // A slider's knob is the built-in picture its tag names; it starts at its own value.
    auto* left = qobject_cast<NSlider*>(skin::CreateSkinWidget("NSlider", &parent, "s1"));
    auto* right = qobject_cast<NSlider*>(skin::CreateSkinWidget("NSlider", &parent, "s2"));
    ASSERT_TRUE(left && right);
    // Tag 1 gives the left slider the "suwak_l" knob and a starting value of 50. The untagged
    // right slider starts at 80.
    left->setProperty("tag", 1);
    left->setGeometry(0, 0, 120, 24);
    right->setGeometry(0, 30, 120, 24);
    parent.resize(130, 60);
    parent.show();
    QApplication::processEvents();
    EXPECT_EQ(left->value(), 50);
    EXPECT_EQ(right->value(), 80);
    QImage shot = parent.grab().toImage();
    int knobPixels = 0;
    // Counts knob-coloured pixels in the left slider's 120 x 24 area. More than 100 shows the 16 x
    // 16 picture was drawn.
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 120; ++x)
            knobPixels += Near(shot.pixelColor(x, y), BundleColour("suwak_l"));
    EXPECT_GT(knobPixels, 100);
}

}  // namespace
