// Skin folders without a display: tables, the skin check over broken skins, config.ini values in
// any locale, installing, and our shipped skins.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QImage>

#include <algorithm>
#include <clocale>
#include <fstream>
#include <functional>
#include <regex>

#include "telvaro/platform/log.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/ui/skin/skin_files.h"
#include "telvaro/ui/skin/skin_load.h"

namespace telvaro::ui::skin {
namespace {

using testkit::TempDir;

// The probe skin, drawn once by the generator for the whole program.
const fs::path& ProbeSkin() {
    // Function-local statics run once per test program. The folder is declared first, so it
    // outlives the generated path. A failing generator is recorded as a test failure, but its path
    // is still returned.
    static TempDir dir("telvaro-skin-probe");
    static fs::path skin = [] {
        int rc =
            testkit::RunCommand({"python3", TELVARO_SOURCE_DIR "/resources/skins/make_skins.py",
                                 dir.path().string(), "Probe"});
        EXPECT_EQ(rc, 0);
        return dir.path() / "Probe";
    }();
    return skin;
}

// Each test gets its own full copy, so breaking files never touches the shared probe.
fs::path CopyOfProbe(const TempDir& into, const std::string& name = "Probe") {
    fs::path to = into.path() / name;
    fs::copy(ProbeSkin(), to, fs::copy_options::recursive);
    return to;
}

void WriteText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// Replaces (or with an empty value removes) a key of one section of config.ini.
void SetKey(const fs::path& folder, const std::string& section, const std::string& key,
            const std::string& value) {
    std::string text = testkit::ReadFile(folder / "config.ini");
    // Group 1 matches the section header and the following text that holds no '[', up to the key's
    // line, so only a key inside that section can match. The replacement keeps group 1 and either
    // writes the new line or drops it.
    std::regex re("(\\[" + section + "\\][^\\[]*?\\n)" + key + " = [^\\n]*\\n");
    std::string repl = "$1" + (value.empty() ? "" : key + " = " + value + "\n");
    std::string out = std::regex_replace(text, re, repl, std::regex_constants::format_first_only);
    // An unchanged text means the key was not found in that section. Setting a key to the value it
    // already has also ends here.
    ASSERT_NE(out, text) << section << ":" << key;
    WriteText(folder / "config.ini", out);
}

TEST(SkinTables, ElementsImagesAndKeys) {
    // Pins table sizes and sample entries, so a change to any table's order or length shows up
    // here first.
    ASSERT_EQ(Elements().size(), 37u);
    EXPECT_STREQ(Elements()[10].prefix, "ButtonAster");
    EXPECT_EQ(Elements()[10].tag, 20);
    EXPECT_EQ(KindOf(Elements()[20]), ElementKind::Image);  // ButtonLine1
    EXPECT_EQ(KindOf(Elements()[27]), ElementKind::Text);   // DialText
    EXPECT_EQ(KindOf(Elements()[36]), ElementKind::Animation);
    ASSERT_EQ(RequiredImages().size(), 50u);
    EXPECT_STREQ(RequiredImages()[49], "ring.gif");
    QStringList lines = RequiredLinePictures();
    ASSERT_EQ(lines.size(), 50);
    EXPECT_EQ(lines[0], "lines/L1S1.tif");
    EXPECT_EQ(lines[1], "lines/L1S1x.tif");
    EXPECT_EQ(lines[6], "lines/L1S4.gif");
    EXPECT_EQ(lines[49], "lines/L5S6x.tif");
    ASSERT_EQ(RequiredKeys().size(), 94u);
    EXPECT_EQ(RequiredKeys()[0], "Button1:x");
    EXPECT_EQ(RequiredKeys()[40], "DialText:x");
    EXPECT_EQ(RequiredKeys()[93], "ButtonLine5:y");
}

TEST(SkinTables, LinePicturesByState) {
    struct Row {
        int line, state;
        const char *picture, *ext, *pressed;
    };
    for (const Row& r : {Row{1, 0, "L1S1", ".tif", "L1S1x"}, Row{2, 1, "L2S2", ".tif", "L2S2x"},
                         Row{3, 2, "L3S3", ".tif", "L3S3x"}, Row{4, 3, "L4S4", ".gif", "L4S3x"},
                         Row{5, 4, "L5S5", ".gif", "L5S2x"}, Row{1, 5, "L1S6", ".tif", "L1S6x"}}) {
        auto p = LinePicturesFor(r.line, r.state);
        ASSERT_TRUE(p) << r.line << "/" << r.state;
        EXPECT_EQ(p->picture, r.picture);
        EXPECT_EQ(p->extension, r.ext);
        EXPECT_EQ(p->pressed, r.pressed);
    }
    // Lines outside 1..5 and states outside 0..5 give no entry.
    EXPECT_FALSE(LinePicturesFor(0, 0));
    EXPECT_FALSE(LinePicturesFor(6, 0));
    EXPECT_FALSE(LinePicturesFor(1, 6));
    EXPECT_FALSE(LinePicturesFor(1, -1));
}

TEST(SkinTables, WindowButtonPictures) {
    // States 0, 1 and 2 select the _off, _over and _on files, and any other state gives an empty
    // name.
    EXPECT_EQ(NaviButtonFile("close", 0), "close_off.tif");
    EXPECT_EQ(NaviButtonFile("min", 1), "min_over.tif");
    EXPECT_EQ(NaviButtonFile("min", 2), "min_on.tif");
    EXPECT_EQ(NaviButtonFile("min", 3), "");
    EXPECT_EQ(NaviButtonFile("min", -1), "");
}

TEST(SkinTables, KeyRouting) {
    struct Row {
        char16_t c;
        bool command;
        KeyRoute route;
    };
    for (const Row& r : {
             // Letters and most punctuation go to Key. Digits, '#', '*', space, '~', non-ASCII and
             // carriage return go to the framework. Arrows go to FuncKey, and any character with
             // the command flag goes to the framework.
             Row{u'a', false, KeyRoute::Key},
             Row{u'+', false, KeyRoute::Key},
             Row{u'!', false, KeyRoute::Key},
             Row{u'}', false, KeyRoute::Key},
             Row{u'5', false, KeyRoute::Framework},
             Row{u'0', false, KeyRoute::Framework},
             Row{u'#', false, KeyRoute::Framework},
             Row{u'*', false, KeyRoute::Framework},
             Row{u' ', false, KeyRoute::Framework},
             Row{u'~', false, KeyRoute::Framework},
             Row{0xE9, false, KeyRoute::Framework},
             Row{u'\r', false, KeyRoute::Framework},
             Row{kUpArrowKey, false, KeyRoute::FuncKey},
             Row{kDownArrowKey, false, KeyRoute::FuncKey},
             Row{u'a', true, KeyRoute::Framework},
             Row{kUpArrowKey, true, KeyRoute::Framework},
         })
        EXPECT_EQ(RouteKey(r.c, r.command), r.route) << int(r.c) << " command " << r.command;
}

TEST(SkinGeometry, BottomLeftToTopLeft) {
    // Top is containerHeight − y − height: 320 − 0 − 20 = 300 and 320 − 300 − 20 = 0. In the third
    // case, 100 − 5.6 − 10 = 84.4, so the fractions end at 5 and 84.
    EXPECT_EQ(SkinRectToWidget(10, 0, 30, 20, 320), QRect(10, 300, 30, 20));
    EXPECT_EQ(SkinRectToWidget(0, 300, 200, 20, 320), QRect(0, 0, 200, 20));
    EXPECT_EQ(SkinRectToWidget(5.4, 5.6, 10, 10, 100), QRect(5, 84, 10, 10));
}

TEST(SkinGeometry, DraggingStopsAtTheScreenTop) {
    // The origin is the cursor minus the grab offset, (300 − 50, 400 − 60) = (250, 340). A y of 40
    // − 60 = −20 is raised to the top bound of 0, or to 24 when that is the bound.
    EXPECT_EQ(DraggedOrigin({300, 400}, {50, 60}, 0), QPoint(250, 340));
    EXPECT_EQ(DraggedOrigin({300, 40}, {50, 60}, 0), QPoint(250, 0));
    EXPECT_EQ(DraggedOrigin({20, 40}, {50, 60}, 24), QPoint(-30, 24));  // sideways is free
    EXPECT_EQ(DraggedOrigin({20, 5000}, {50, 60}, 0), QPoint(-30, 4940));
    // Taller than the screen: up until the bottom edges meet, no further.
    EXPECT_EQ(DraggedOrigin({300, 40}, {50, 60}, 0, 384, 528), QPoint(250, -20));
    // With the last two arguments 384 and 528, the lowest allowed origin is 384 − 528 = −144, so
    // −460 stops there and −20 stays. With 800, the difference is positive and the top bound of 0
    // holds.
    EXPECT_EQ(DraggedOrigin({300, -400}, {50, 60}, 0, 384, 528), QPoint(250, -144));
    EXPECT_EQ(DraggedOrigin({300, -400}, {50, 60}, 0, 800, 528), QPoint(250, 0));
}

TEST(SkinCheck, ProbeSkinIsComplete) {
    // nullopt means the check found nothing to report.
    EXPECT_EQ(CheckSkin(ProbeSkin()), std::nullopt);
}

TEST(SkinCheck, ShippedSkinsAreComplete) {
    // Runs against the skins installed in the build tree, so the build must have put them there
    // first.
    fs::path skins = TELVARO_BINARY_DIR "/share/telvaro/Contents/Skins";
    for (const char* name : {"Daylight", "Graphite"}) {
        std::optional<QString> problem = CheckSkin(skins / name);
        EXPECT_EQ(problem, std::nullopt) << name << ": " << qPrintable(problem.value_or(""));
    }
}

TEST(SkinCheck, BrokenSkins) {
    // The real picture outside the skin makes the link cases fail on location, not on content.
    TempDir outside("telvaro-skin-outside");
    QImage(8, 8, QImage::Format_ARGB32)
        .save(QString::fromStdString((outside / "pic.png").string()));
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> breakIt;
        const char* message;
    };
    const Case cases[] = {
        {"missing picture", [](const fs::path& s) { fs::remove(s / "hash_over.tif"); },
         "Missing image file:hash_over.tif"},
        {"missing line picture", [](const fs::path& s) { fs::remove(s / "lines/L5S6x.tif"); },
         "Missing image file:lines/L5S6x.tif"},
        {"missing animation", [](const fs::path& s) { fs::remove(s / "ring.gif"); },
         "Missing image file:ring.gif"},
        {"FIFO as picture",
         [](const fs::path& s) {
             // A FIFO must be reported as a bad picture instead of blocking the check on an open
             // or read.
             fs::remove(s / "ring.gif");
             ASSERT_EQ(::mkfifo((s / "ring.gif").c_str(), 0600), 0);
         },
         "Bad image file:ring.gif"},
        {"folder as picture",
         [](const fs::path& s) {
             fs::remove(s / "min_on.tif");
             fs::create_directory(s / "min_on.tif");
         },
         "Bad image file:min_on.tif"},
        {"link out of the skin",
         [&](const fs::path& s) {
             // A link leading out of the skin is refused even though its target is a valid
             // picture.
             fs::remove(s / "window.tif");
             fs::create_symlink(outside / "pic.png", s / "window.tif");
         },
         "Bad image file:window.tif"},
        {"lines folder linked out",
         [&](const fs::path& s) {
             // A link on the lines folder itself also counts as leading out, and the first line
             // picture is blamed.
             fs::rename(s / "lines", outside / "lines");
             fs::create_directory_symlink(outside / "lines", s / "lines");
         },
         "Bad image file:lines/L1S1.tif"},
        {"text as picture", [](const fs::path& s) { WriteText(s / "menu_out.tif", "hello"); },
         "Bad image file:menu_out.tif"},
        {"BMP as picture",
         [](const fs::path& s) {
             QImage(8, 8, QImage::Format_RGB32)
                 .save(QString::fromStdString((s / "mc_over.tif").string()), "BMP");
         },
         "Bad image file:mc_over.tif"},
        {"truncated PNG",
         [](const fs::path& s) { WriteText(s / "call_out.tif", "\x89PNG\r\n\x1a\n"); },
         "Bad image file:call_out.tif"},
        {"picture too wide",
         [](const fs::path& s) {
             // Built one pixel over each limit, so the exact boundary is tested. resize_file pads
             // the GIF header with zeros past kMaxImageBytes.
             QImage(kMaxImageSide + 1, 2, QImage::Format_ARGB32)
                 .save(QString::fromStdString((s / "window2.tif").string()), "PNG");
         },
         "Bad image file:window2.tif"},
        {"file too big",
         [](const fs::path& s) {
             WriteText(s / "clear_out.tif", "GIF89a");
             fs::resize_file(s / "clear_out.tif", kMaxImageBytes + 1);
         },
         "Bad image file:clear_out.tif"},
        {"no config", [](const fs::path& s) { fs::remove(s / "config.ini"); }, "No config file."},
        {"FIFO as config",
         [](const fs::path& s) {
             fs::remove(s / "config.ini");
             ASSERT_EQ(::mkfifo((s / "config.ini").c_str(), 0600), 0);
         },
         "No config file."},
        {"missing key", [](const fs::path& s) { SetKey(s, "ButtonMute", "x", ""); },
         "Missing parameter ButtonMute:x in config file."},
        {"key set to -1", [](const fs::path& s) { SetKey(s, "RingAnim", "height", "-1"); },
         "Missing parameter RingAnim:height in config file."},
        {"key not a number", [](const fs::path& s) { SetKey(s, "ButtonLine5", "y", "1,5"); },
         "Missing parameter ButtonLine5:y in config file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir("telvaro-skin-broken");
        fs::path skin = CopyOfProbe(dir);
        c.breakIt(skin);
        // A passing check is shown as "complete", so it fails against any expected message.
        EXPECT_EQ(CheckSkin(skin).value_or("complete"), c.message);
    }
}

TEST(SkinCheck, LinksInsideTheSkinAreFine) {
    TempDir dir("telvaro-skin-link");
    fs::path skin = CopyOfProbe(dir);
    fs::remove(skin / "9_over.tif");
    // A relative link to a sibling file stays inside the skin and is accepted.
    fs::create_symlink("9_out.tif", skin / "9_over.tif");
    EXPECT_EQ(CheckSkin(skin), std::nullopt);
}

TEST(SkinLoad, ReadsAWholeSkinWithItsLineButtonsAsShown) {
    TempDir dir("telvaro-skin-load");
    fs::path folder = CopyOfProbe(dir);
    // Line 1 is ringing; line 2 is not given and shows its idle state.
    std::optional<LoadedSkin> skin = LoadSkin(folder, {{41, {"L1S5", "L1S2x"}}});
    ASSERT_TRUE(skin);
    EXPECT_EQ(skin->folder, folder);
    ASSERT_GE(skin->plan.size(), Elements().size());
    // Required elements fill the start of the plan in table order, and each is marked as placed.
    for (size_t i = 0; i < Elements().size(); ++i) {
        EXPECT_EQ(skin->plan[i].element->tag, Elements()[i].tag) << i;
        EXPECT_TRUE(skin->placed.count(Elements()[i].tag)) << i;
    }
    auto line = [&](int tag) {
        // Dereferences the search result, so every tag asked for must be in the plan.
        return *std::find_if(skin->plan.begin(), skin->plan.end(),
                             [tag](const Placement& p) { return p.element->tag == tag; });
    };
    EXPECT_EQ(line(41).pictureName, "lines/L1S5.gif");
    EXPECT_EQ(line(41).alternateName, "lines/L1S2x.tif");
    EXPECT_FALSE(line(41).picture.isNull());
    const LinePictures idle = *LinePicturesFor(2, 0);
    EXPECT_EQ(line(42).pictureName, "lines/" + idle.picture + idle.extension);
    EXPECT_EQ(line(42).alternateName, "lines/" + idle.pressed + ".tif");
    EXPECT_FALSE(skin->pictures.at("window.tif").isNull());
    EXPECT_TRUE(skin->animations.count("ring"));
}

TEST(SkinLoad, AFileThatDoesNotLoadIsBlamed) {
    struct Case {
        const char* remove;
        SkinLoadFailure::Kind kind;
        const char* blame;
    };
    // window.tif and config.ini are each blamed before anything else is read. A line picture is
    // blamed as "lines", and a config failure carries an empty blame.
    for (const Case& c : {Case{"window.tif", SkinLoadFailure::Image, "window.tif"},
                          Case{"config.ini", SkinLoadFailure::Config, ""},
                          Case{"hash_over.tif", SkinLoadFailure::Image, "hash_over.tif"},
                          Case{"lines/L5S6x.tif", SkinLoadFailure::Image, "lines"}}) {
        TempDir dir("telvaro-skin-load");
        fs::path folder = CopyOfProbe(dir);
        fs::remove(folder / c.remove);
        SkinLoadFailure failure;
        EXPECT_FALSE(LoadSkin(folder, {}, &failure)) << c.remove;
        EXPECT_EQ(failure.kind, c.kind) << c.remove;
        EXPECT_EQ(failure.blame, c.blame) << c.remove;
    }
    // Animations are not needed to apply a skin.
    TempDir dir("telvaro-skin-load");
    fs::path folder = CopyOfProbe(dir);
    fs::remove(folder / "ring.gif");
    // Without ring.gif the load still succeeds, but no "ring" animation is stored.
    std::optional<LoadedSkin> skin = LoadSkin(folder, {});
    ASSERT_TRUE(skin);
    EXPECT_FALSE(skin->animations.count("ring"));
}

class SkinConfigTest : public ::testing::Test {
  protected:
    // Restores the C locale, so a locale set by one test cannot leak into later ones.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
    std::optional<SkinConfig> Load(const std::string& text) {
        WriteText(dir_ / "config.ini", text);
        return SkinConfig::Load(dir_.path());
    }
    TempDir dir_{"telvaro-skin-config"};
};

TEST_F(SkinConfigTest, DecimalsIgnoreTheProcessLocale) {
    // Needs an installed comma-decimal locale, and confirms it really uses a comma, so that
    // passing here means something.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the comma-decimal locale de_DE.UTF-8 is missing (package locales-all)";
    ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
    auto c = Load("[StatusText]\nred = 0.25\nfontsize = 13.5\nalpha = 0,5\nx = 12\n");
    ASSERT_TRUE(c);
    EXPECT_DOUBLE_EQ(c->Real("StatusText", "red", 1.0, 0, 1), 0.25);
    EXPECT_DOUBLE_EQ(c->Real("StatusText", "fontsize", 12.0, 4, 144), 13.5);
    // A comma is not our decimal sign in any locale: the default stands.
    EXPECT_DOUBLE_EQ(c->Real("StatusText", "alpha", 1.0, 0, 1), 1.0);
    EXPECT_EQ(c->Int("StatusText", "x", 0, -10, 100), 12);
}

TEST_F(SkinConfigTest, ValuesAreClampedAndBadOnesFallBack) {
    log::Capture logged;
    auto c = Load(
        "[A]\nred = 7\ngreen = -1\nfontsize = 1e9\nangle = 720\nx = 12abc\ny = +7\n"
        "w = 99999999999999999999\nfont = " +
        std::string(300, 'F') + "\nblue = nan\nsize = 2.5\n[B]\nfont = \"DejaVu Sans\"\n");
    ASSERT_TRUE(c);
    // Values outside the range clamp to the nearer bound: red 7 gives 1, green −1 gives 0,
    // fontsize 1e9 gives 144 and angle 720 gives 360. "nan", trailing junk, a 20-digit overflow
    // and 2.5 read as an integer all fall back to the default. "+7" is accepted.
    EXPECT_DOUBLE_EQ(c->Real("A", "red", 1.0, 0, 1), 1.0);
    EXPECT_DOUBLE_EQ(c->Real("A", "green", 1.0, 0, 1), 0.0);
    EXPECT_DOUBLE_EQ(c->Real("A", "fontsize", 12.0, 4, 144), 144.0);
    EXPECT_DOUBLE_EQ(c->Real("A", "blue", 0.5, 0, 1), 0.5);
    EXPECT_EQ(c->Int("A", "angle", 0, -360, 360), 360);
    EXPECT_EQ(c->Int("A", "x", 3, -10, 100), 3);
    EXPECT_EQ(c->Int("A", "y", 3, -10, 100), 7);
    EXPECT_EQ(c->Int("A", "w", 5, 0, 100), 5);
    EXPECT_EQ(c->Int("A", "size", 5, 0, 100), 5);  // not a whole number
    EXPECT_EQ(c->Int("A", "missing", 42, 0, 100), 42);
    // A 300-character font name exceeds the 128 limit, so the default stays. The quotes around a
    // value are removed.
    EXPECT_EQ(c->Text("A", "font", "keep", 128), "keep");
    EXPECT_EQ(c->Text("B", "font", "keep", 128), "DejaVu Sans");
    EXPECT_EQ(c->RawInt("A", "y"), 7);
    // RawInt applies no default or range, and gives nullopt for text that is not a number.
    EXPECT_EQ(c->RawInt("A", "x"), std::nullopt);
    // Each bad value says so in the log; an absent one is no news.
    std::vector<std::string> lines = logged.Lines(log::Category::Ui);
    auto said = [&](const std::string& what) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(what) != std::string::npos; });
    };
    EXPECT_TRUE(said("A:x = \"12abc\""));
    EXPECT_TRUE(said("A:red = 7 is outside"));
    EXPECT_TRUE(said("A:font is empty"));
    EXPECT_FALSE(said("missing"));
}

TEST_F(SkinConfigTest, ObjectPositions) {
    WriteText(dir_ / "config.ini", "[Button3]\nx = 17\ny = 230\n");
    // A missing section or a missing folder gives the origin (0, 0).
    EXPECT_EQ(GetObjectPos("Button3", dir_.path()), QPointF(17, 230));
    EXPECT_EQ(GetObjectPos("Button4", dir_.path()), QPointF(0, 0));
    EXPECT_EQ(GetObjectPos("Button3", dir_ / "nowhere"), QPointF(0, 0));
}

class SkinInstallTest : public ::testing::Test {
  protected:
    // Every file under `dir` with its content, for comparing folders.
    static std::map<std::string, std::string> Files(const fs::path& dir) {
        std::map<std::string, std::string> files;
        for (auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file())
                files[fs::relative(e.path(), dir).string()] = testkit::ReadFile(e.path());
        return files;
    }
    // Any dot-named entry in the skins folder is a temporary folder left behind.
    static bool HasLeftovers(const fs::path& skins) {
        for (auto& e : fs::directory_iterator(skins))
            if (e.path().filename().string().starts_with(".")) return true;
        return false;
    }
    TempDir src_{"telvaro-skin-src"};
    TempDir home_{"telvaro-skin-home"};
    // Declared after home_, so home_ is constructed first; reordering these members would read an
    // unbuilt home_.
    fs::path skins_ = home_ / "Skins";
};

TEST_F(SkinInstallTest, FreshInstallCopiesTheSkin) {
    fs::path skin = CopyOfProbe(src_, "Blue");
    EXPECT_EQ(InstallSkin(skin, skins_), kInstalled);
    EXPECT_EQ(Files(skins_ / "Blue"), Files(skin));
    EXPECT_EQ(CheckSkin(skins_ / "Blue"), std::nullopt);
    EXPECT_FALSE(HasLeftovers(skins_));
    struct stat st {};
    ASSERT_EQ(::stat(skins_.c_str(), &st), 0);
    // The skins folder is created readable only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SkinInstallTest, InstallOverAnInstalledSkinReplacesIt) {
    fs::path skin = CopyOfProbe(src_, "Blue");
    ASSERT_EQ(InstallSkin(skin, skins_), kInstalled);
    WriteText(skins_ / "Blue" / "stale.txt", "old");
    WriteText(skin / "notes.txt", "new");
    // The second install replaces the folder as a whole: the stale file disappears and the new one
    // arrives.
    EXPECT_EQ(InstallSkin(skin, skins_), kInstalled);
    EXPECT_EQ(Files(skins_ / "Blue"), Files(skin));
    EXPECT_FALSE(HasLeftovers(skins_));
}

TEST_F(SkinInstallTest, InstallOntoItselfKeepsIt) {
    fs::path skin = CopyOfProbe(src_, "Blue");
    ASSERT_EQ(InstallSkin(skin, skins_), kInstalled);
    auto before = Files(skins_ / "Blue");
    // Installing the installed folder onto itself, with or without a trailing slash, leaves its
    // content unchanged.
    EXPECT_EQ(InstallSkin(skins_ / "Blue", skins_), kInstalled);
    EXPECT_EQ(InstallSkin(skins_ / "Blue/", skins_), kInstalled);
    EXPECT_EQ(Files(skins_ / "Blue"), before);
}

TEST_F(SkinInstallTest, BadSourcesLeaveTheInstalledSkinAlone) {
    fs::path skin = CopyOfProbe(src_, "Blue");
    ASSERT_EQ(InstallSkin(skin, skins_), kInstalled);
    auto before = Files(skins_ / "Blue");

    fs::rename(skin, src_ / "Gone");
    // A source that is gone gives kNoSource. A source missing ring.gif gives kCopyFailed, so
    // installing demands the animations that LoadSkin can do without. Both leave the installed
    // copy and the skins folder as they were.
    EXPECT_EQ(InstallSkin(skin, skins_), kNoSource);
    EXPECT_EQ(Files(skins_ / "Blue"), before);

    fs::rename(src_ / "Gone", skin);
    fs::remove(skin / "ring.gif");
    EXPECT_EQ(InstallSkin(skin, skins_), kCopyFailed);
    EXPECT_EQ(Files(skins_ / "Blue"), before);
    EXPECT_FALSE(HasLeftovers(skins_));
}

TEST_F(SkinInstallTest, LinksOutOfTheSkinAreNotCopied) {
    fs::path skin = CopyOfProbe(src_, "Blue");
    WriteText(src_ / "secret.txt", "secret");
    fs::create_symlink(src_ / "secret.txt", skin / "readme.txt");
    fs::create_symlink("config.ini", skin / "config-copy.ini");
    ASSERT_EQ(InstallSkin(skin, skins_), kInstalled);
    // The absolute link out of the skin is dropped entirely. The link to a file inside the skin is
    // copied as a regular file with its target's content.
    EXPECT_FALSE(fs::exists(fs::symlink_status(skins_ / "Blue" / "readme.txt")));
    EXPECT_EQ(testkit::ReadFile(skins_ / "Blue" / "config-copy.ini"),
              testkit::ReadFile(skin / "config.ini"));
    EXPECT_FALSE(fs::is_symlink(skins_ / "Blue" / "config-copy.ini"));
}

TEST_F(SkinInstallTest, RefusedFoldersAndNames) {
    fs::path skin = CopyOfProbe(src_, "Blue");
    // The skin folder cannot be made: a file stands in its place.
    WriteText(home_ / "File", "x");
    // A file in place of the skins folder gives kNoSkinsFolder. A skins folder inside the source
    // gives kCopyFailed.
    EXPECT_EQ(InstallSkin(skin, home_ / "File"), kNoSkinsFolder);
    // A folder that holds the skins folder would be copied into itself.
    EXPECT_EQ(InstallSkin(skin, skin / "inner"), kCopyFailed);
    // A hidden name is refused (it could meet our own temporary folders).
    fs::path hidden = CopyOfProbe(src_, ".Blue");
    EXPECT_EQ(InstallSkin(hidden, skins_), kCopyFailed);
}

TEST_F(SkinInstallTest, GoesToTheUsersSkinFolder) {
    fs::path skin = CopyOfProbe(src_, "Blue");
    // With XDG_DATA_HOME set, the default target is telvaro/Skins under it. The variable is unset
    // at the end, so later tests see the environment as before.
    ASSERT_EQ(::setenv("XDG_DATA_HOME", home_.path().c_str(), 1), 0);
    EXPECT_EQ(InstallSkin(skin), kInstalled);
    EXPECT_TRUE(fs::exists(home_ / "telvaro/Skins/Blue/config.ini"));
    EXPECT_EQ(SkinFolder("Blue"), home_ / "telvaro/Skins/Blue");
    // Names that climb out of the skins folder, or are empty, give an empty path.
    EXPECT_EQ(SkinFolder("../Blue"), fs::path());
    EXPECT_EQ(SkinFolder(""), fs::path());
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace telvaro::ui::skin
