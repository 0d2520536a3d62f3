// Our shipped skins on the real main window: its form, its controller and its line display.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <memory>

#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/main/skin_look.h"
#include "telvaro/ui/skin/skin_widgets.h"

namespace {

namespace skin = telvaro::ui::skin;

// Fixture that builds the real main window against settings kept under a temporary home, with XDG
// config and data pointed there before anything reads them. The members are declared so that
// `home_` outlives the store, and `session_` outlives the engine and window that hold references
// to it.
class SkinnedMainWnd : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        // The call table is shared state that the test writes directly, so it is cleared before
        // and after each test to keep one test's lines out of the next.
        calltable_reset();
        store_ = std::make_unique<telvaro::settings::UserDefaults>(home_ / "Telvaro.json");
        prefs_ = std::make_unique<NPrefs>(*store_);
        engine_ = std::make_unique<telvaro::engine::Engine>(session_);
        wnd_ = std::make_unique<NMainWnd>(*prefs_, session_, *engine_, look_);
        ASSERT_TRUE(wnd_->LoadFromNib(false, true));
        // Taken before any skin is applied, so the last check of the first test can compare
        // against the form's own size.
        builtInSize_ = wnd_->Window()->size();
    }
    void TearDown() override {
        wnd_.reset();
        calltable_reset();
    }

    telvaro::testkit::TempDir home_;
    std::unique_ptr<telvaro::settings::UserDefaults> store_;
    std::unique_ptr<NPrefs> prefs_;
    telvaro::engine::Session session_;
    std::unique_ptr<telvaro::engine::Engine> engine_;
    telvaro::ui::SkinLook look_;
    std::unique_ptr<NMainWnd> wnd_;
    QSize builtInSize_;
};

TEST_F(SkinnedMainWnd, ShippedSkinsDressTheMainWindow) {
    // The same window goes through both skins, so the second pass also checks switching from one
    // skin straight to another; both skins are expected to share every place below.
    for (const char* name : {"Daylight", "Graphite"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(look_.CheckSkin(name), "");
        ASSERT_TRUE(wnd_->ChangeSkin(name));
        QWidget* w = wnd_->Window();
        EXPECT_EQ(w->size(), QSize(300, 580));
        // The skin's places, 20 points below the top of the window: the 5 key, line 3, status.
        EXPECT_EQ(skin::FindViewWithTag(w, 5)->geometry(), QRect(110, 366, 80, 44));
        EXPECT_EQ(wnd_->LineButton(3)->geometry(), QRect(132, 232, 46, 26));
        EXPECT_EQ(wnd_->FieldView(NMainWnd::kStatus)->geometry(), QRect(28, 68, 196, 18));
        EXPECT_TRUE(w->mask().contains(QPoint(150, 300)));
        // A point near the top-left corner falls outside the skin's shape, so the window is not a
        // plain rectangle.
        EXPECT_FALSE(w->mask().contains(QPoint(1, 21)));
        // Every function button and the balance have a place of their own on the picture.
        std::vector<QRect> places;
        // Each view must exist, be visible and have its centre inside the shape, and it is
        // compared with every view collected before it, so all pairs are checked for overlap.
        for (int tag : {22, 23, 24, 25, 31, 32, 33, 108}) {
            QWidget* view = skin::FindViewWithTag(w, tag);
            ASSERT_TRUE(view) << tag;
            EXPECT_FALSE(view->isHidden()) << tag;
            EXPECT_TRUE(w->mask().contains(view->geometry().center())) << tag;
            for (const QRect& other : places) EXPECT_FALSE(other.intersects(view->geometry()));
            places.push_back(view->geometry());
        }

        // The line display goes on: a line's state picture and a status colour.
        call_table[1].line_state = LINE_HOLDED;
        wnd_->SetLine(2, LINE_HOLDED);
        EXPECT_EQ(wnd_->LineButton(2)->Name(), "L2S3");
        wnd_->SetMsg(QColor::fromRgbF(1, 0, 0), 0);
        wnd_->SetMsg(QStringLiteral("Not available"), NMainWnd::kStatus, 0);
        QLabel* status = wnd_->FieldView(NMainWnd::kStatus);
        // Polishing applies the style before the palette and font are read.
        status->ensurePolished();
        EXPECT_EQ(status->palette().color(QPalette::WindowText), QColor::fromRgbF(1, 0, 0));
        // The status colour leaves the skin's font alone.
        EXPECT_DOUBLE_EQ(status->font().pointSizeF(), 10.0);
        wnd_->SetMsg(QColor(Qt::black), 0);
        status->ensurePolished();
        EXPECT_DOUBLE_EQ(status->font().pointSizeF(), 10.0);
        wnd_->SetAnimation(QStringLiteral("loging"));
        ASSERT_TRUE(wnd_->AnimationView());
        EXPECT_EQ(wnd_->AnimationView()->geometry(), QRect(226, 68, 46, 16));
        wnd_->SetMsg(QStringLiteral("sip.example.org"), NMainWnd::kInternalNr, 0);
        wnd_->SetMsg(QStringLiteral("0301234567"), NMainWnd::kDisplay, 0);
        skin::FindViewWithTag(w, NMainWnd::kSaldoTag)->setProperty("text", "Balance: 12.50");
        // Only a picture of each skin for a person to look at; nothing is asserted on it.
        w->grab().save(QString(TELVARO_BINARY_DIR "/skin_mainwnd_%1.png").arg(name));
        // The line is turned off again so the next skin starts from an idle line.
        call_table[1].line_state = LINE_OFF;
    }
    // Back to the built-in look: the form's own size and the shape of the built-in picture.
    ASSERT_TRUE(wnd_->LoadFromNib(true, true));
    EXPECT_FALSE(look_.Skins().SkinSet());
    EXPECT_EQ(wnd_->Window()->size(), builtInSize_);
    EXPECT_EQ(wnd_->Window()->mask(), skin::ShapeOf(look_.WindowImage().toImage()));
}

TEST_F(SkinnedMainWnd, AMissingSkinLeavesTheWindowAsItIs) {
    QSize before = wnd_->Window()->size();
    EXPECT_NE(look_.CheckSkin("NoSuchSkin"), "");
    // A name that climbs out of the skins folder is refused even though the skin it points to
    // exists.
    EXPECT_NE(look_.CheckSkin("../Daylight"), "");
    EXPECT_FALSE(wnd_->ChangeSkin("NoSuchSkin"));
    EXPECT_EQ(wnd_->Window()->size(), before);
    EXPECT_EQ(wnd_->LineButton(1)->Name(), "L1S1");
}

}  // namespace
