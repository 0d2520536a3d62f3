// The main window's controller in one process: line display, window reload, start at login and
// the quit handshake without an engine. The pictures are the built-in look's, from the build.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>

#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/prefs/NAppHelp.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/main/look.h"

namespace tk = telvaro::testkit;
using telvaro::strings::Localized;

namespace {

const QColor kRed = QColor::fromRgbF(1, 0, 0), kGreen = QColor::fromRgbF(0, 0.4, 0),
             kBlack = QColor(Qt::black);

// Each test gets a fresh temporary home, with the XDG config and state directories pointed into it
// so settings and the autostart entry land there. The objects are built in dependency order: the
// store, prefs over the store, the engine over the session, and the window over all of them.
class MainWnd : public ::testing::Test {
  protected:
    // The environment must be set before the store or window is built, because later tests expect
    // paths under home_, such as AutostartFile starting with home_/config.
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
        // call_table is global and shared by every test. Clearing it here and in TearDown keeps
        // line states from one test out of the next.
        calltable_reset();
        // The settings file sits inside the temporary home, so every test starts without an
        // account.
        store_ = std::make_unique<telvaro::settings::UserDefaults>(home_ / "Telvaro.json");
        prefs_ = std::make_unique<NPrefs>(*store_);
        engine_ = std::make_unique<telvaro::engine::Engine>(session_);
        wnd_ = std::make_unique<NMainWnd>(*prefs_, session_, *engine_, look_);
    }
    // The window is destroyed first, while the prefs, session and engine it was given still exist,
    // and before the shared call table is cleared under it.
    void TearDown() override {
        wnd_.reset();
        calltable_reset();
    }

    // Reads the label on screen, which can differ from the stored row that LineRow returns, as the
    // tests of lines not yet current show.
    QString Status() const { return wnd_->FieldView(NMainWnd::kStatus)->text(); }
    QString Field(NMainWnd::Field f) const { return wnd_->FieldView(f)->text(); }

    // Declared first so it is destroyed last, after the store that writes into it. session_
    // likewise comes before engine_ and wnd_, which both hold it.
    tk::TempDir home_;
    std::unique_ptr<telvaro::settings::UserDefaults> store_;
    std::unique_ptr<NPrefs> prefs_;
    telvaro::engine::Session session_;
    std::unique_ptr<telvaro::engine::Engine> engine_;
    telvaro::ui::BuiltInLook look_;
    std::unique_ptr<NMainWnd> wnd_;
};

// The stylesheet colour is applied when the widget is polished.
QColor Polished(QLabel* label) {
    // Without polishing, the palette would still hold the default colour rather than the one the
    // stylesheet sets.
    label->ensurePolished();
    return label->palette().color(QPalette::WindowText);
}

// With no account configured, startup shows the window, puts the no-server text in red, and emits
// preferencesRequested exactly once. It starts no animation and selects no line.
TEST_F(MainWnd, StartUpWithoutAnAccountShowsRedNoSrvAndAsksForOne) {
    // The spy is attached before ApplicationDidStarted so the single emission during startup is
    // counted.
    QSignalSpy prefs(wnd_.get(), &NMainWnd::preferencesRequested);
    wnd_->ApplicationDidStarted();
    ASSERT_TRUE(wnd_->Window());
    EXPECT_TRUE(wnd_->Window()->isVisible());
    EXPECT_EQ(Status(), Localized("MWNoSrv"));
    // Guards against both sides of the previous check being empty, which would make it pass
    // without any text shown.
    EXPECT_FALSE(Status().isEmpty());
    EXPECT_EQ(Polished(wnd_->FieldView(NMainWnd::kStatus)), kRed);
    EXPECT_EQ(prefs.count(), 1);
    EXPECT_EQ(wnd_->AnimationView(), nullptr);
    EXPECT_EQ(wnd_->CurrentLine(), 0);
    // Line buttons are numbered from 1 to CALL_LINES. Each starts with the name L<n>S1.
    for (int l = 1; l <= CALL_LINES; ++l) {
        ASSERT_TRUE(wnd_->LineButton(l)) << l;
        EXPECT_EQ(wnd_->LineButton(l)->Name(), QStringLiteral("L%1S1").arg(l));
    }
    // Starting the window does not start the engine.
    EXPECT_FALSE(engine_->Running());
}

// What a line row shows for a sequence of display operations: the status text and colour on
// screen and the current line.
TEST_F(MainWnd, StatusTextsAndColoursByOperation) {
    // A plain load that the loop below repeats before every case, so each case sees a freshly
    // reloaded window.
    ASSERT_TRUE(wnd_->LoadFromNib(false, true));
    // The summary is what an emptied or restored status falls back to, always in black.
    const QString summary = Localized("MWLogAs");
    struct Case {
        const char* name;
        std::function<void(NMainWnd&)> act;
        QString status;
        QColor color;
        int current;
    };
    const Case cases[] = {
        {"reload shows connecting in black", [](NMainWnd&) {}, Localized("MWConn"), kBlack, 0},
        {"red text on the current line",
         [](NMainWnd& w) {
             // Colour first, then text. The next case uses the opposite order to show that a
             // colour change does not clear the text already shown.
             w.SetMsg(kRed, 0);
             w.SetMsg("MWNotAvail", NMainWnd::kStatus, 0);
         },
         "MWNotAvail", kRed, 0},
        {"green colour keeps the text",
         [](NMainWnd& w) {
             w.SetMsg("Connected", NMainWnd::kStatus, 0);
             w.SetMsg(kGreen, 0);
         },
         "Connected", kGreen, 0},
        {"a value for line 3 while line 0 is current changes nothing",
         [](NMainWnd& w) {
             w.SetMsg("Shown", NMainWnd::kStatus, 0);
             w.SetMsg(kRed, 3);
             w.SetMsg("Three", NMainWnd::kStatus, 3);
         },
         "Shown", kBlack, 0},
        {"line 3 shows its row once current",
         [](NMainWnd& w) {
             w.SetMsg(kRed, 3);
             w.SetMsg("Three", NMainWnd::kStatus, 3);
             w.DisplayMessagesForLine(3);
         },
         "Three", kRed, 3},
        {"an empty status shows the summary in black",
         [](NMainWnd& w) {
             w.SetMsg(kRed, 0);
             w.SetMsg("x", NMainWnd::kStatus, 0);
             // An empty text does not blank the label. It replaces the text with the summary and
             // drops the red to black.
             w.SetMsg(QString(), NMainWnd::kStatus, 0);
         },
         summary, kBlack, 0},
        {"restoring the status gives the summary in black",
         [](NMainWnd& w) {
             w.SetMsg(kRed, 0);
             w.SetMsg("Failed", NMainWnd::kStatus, 0);
             // Restoring the status immediately has the same effect as an empty text: summary in
             // black.
             w.SetStatusField(0);
         },
         summary, kBlack, 0},
        {"a row without a colour shows black",
         [](NMainWnd& w) {
             w.SetMsg(kRed, 0);
             w.SetMsg("x", NMainWnd::kStatus, 0);
             w.SetMsg("Four", NMainWnd::kStatus, 4);
             w.DisplayMessagesForLine(4);
         },
         "Four", kBlack, 4},
        {"rows out of range are ignored",
         [](NMainWnd& w) {
             // The test treats rows 6, -1 and 7 as out of range. None of them changes the shown
             // text, the colour or the current line.
             w.SetMsg("Zero", NMainWnd::kStatus, 0);
             w.SetMsg("Six", NMainWnd::kStatus, 6);
             w.SetMsg(kRed, -1);
             w.DisplayMessagesForLine(7);
         },
         "Zero", kBlack, 0},
    };
    for (const Case& c : cases) {
        wnd_->SetMsg(kBlack, 0);
        wnd_->LoadFromNib(false, true);
        wnd_->DisplayMessagesForLine(0);
        // Row 0 is already reset by the reload. The other rows get an empty status and black, so
        // no case sees values left by another.
        for (int l = 1; l < NMainWnd::kRows; ++l) {
            wnd_->SetMsg(QString(), NMainWnd::kStatus, l);
            wnd_->SetMsg(kBlack, l);
        }
        c.act(*wnd_);
        EXPECT_EQ(Status(), c.status) << c.name;
        EXPECT_EQ(Polished(wnd_->FieldView(NMainWnd::kStatus)), c.color) << c.name;
        EXPECT_EQ(wnd_->CurrentLine(), c.current) << c.name;
    }
}

TEST_F(MainWnd, ColoursKeepTheirStoredTextForm) {
    // The stored form is a caret followed by three red, green and blue components with six
    // decimals. Reading that form back gives the same colour.
    EXPECT_EQ(NMainWnd::ColorDescription(kRed), "^ 1.000000 0.000000 0.000000");
    EXPECT_EQ(NMainWnd::ColorWithDescription(NMainWnd::ColorDescription(kGreen)), kGreen);
    // Each of these is refused as an invalid colour: empty, missing caret, only two components, a
    // component above 1, non-numbers, or the wrong prefix.
    for (const char* bad : {"", "1 0 0", "^ 1 0", "^ 2 0 0", "^ a b c", "# 1 0 0"})
        EXPECT_FALSE(NMainWnd::ColorWithDescription(bad).isValid()) << bad;
}

// Each line's delayed status restoration is a separate timer.
TEST_F(MainWnd, ANewStatusCancelsOnlyThatLinesRestoration) {
    ASSERT_TRUE(wnd_->LoadFromNib(false, true));
    wnd_->SetMsg("two", NMainWnd::kStatus, 2);
    wnd_->SetMsg("three", NMainWnd::kStatus, 3);
    wnd_->SetStatusFieldAfter(2, 30);
    wnd_->SetStatusFieldAfter(3, 30);
    wnd_->SetMsg("two again", NMainWnd::kStatus, 2);
    // Line 2's restoration was due at the same time as line 3's.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return wnd_->LineRow(3)[NMainWnd::kStatus] == Localized("MWLogAs"); }, 5000))
        << wnd_->LineRow(3)[NMainWnd::kStatus].toStdString();
    QTest::qWait(20);
    EXPECT_EQ(wnd_->LineRow(2)[NMainWnd::kStatus], "two again");
}

// LineStateHasChanged reads every line's state from call_table, can rewrite it, updates the
// buttons, and picks the current line.
TEST_F(MainWnd, LineStatesSelectAndReleaseLines) {
    ASSERT_TRUE(wnd_->LoadFromNib(false, true));
    struct Case {
        int before[CALL_LINES];
        int after[CALL_LINES];
        int current;
    };
    const Case cases[] = {
        {{0, 5, 0, 1, 0}, {0, 0, 0, 1, 0}, 4},
        {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, 0},
        {{3, 0, 2, 0, 4}, {3, 0, 2, 0, 4}, 0},
        {{1, 0, 0, 0, 5}, {1, 0, 0, 0, 5}, 5},
    };
    for (const Case& c : cases) {
        wnd_->DisplayMessagesForLine(0);
        // call_table is indexed from 0 while lines are numbered from 1: call_table[i] is line i +
        // 1.
        for (int i = 0; i < CALL_LINES; ++i) call_table[i].line_state = c.before[i];
        wnd_->LineStateHasChanged();
        for (int i = 0; i < CALL_LINES; ++i) {
            EXPECT_EQ(call_table[i].line_state, c.after[i]) << "line " << i + 1;
            // The expected names come from the look: the first picture number goes into Name, and
            // the second, with an x suffix, into AName.
            const auto [n, k] = telvaro::ui::BuiltInLook::LinePictures(c.after[i]);
            EXPECT_EQ(wnd_->LineButton(i + 1)->Name(), QStringLiteral("L%1S%2").arg(i + 1).arg(n));
            EXPECT_EQ(wnd_->LineButton(i + 1)->AName(),
                      QStringLiteral("L%1S%2x").arg(i + 1).arg(k));
        }
        EXPECT_EQ(wnd_->CurrentLine(), c.current);
    }
    // Selecting a free line turns it on; selecting another releases it.
    for (int i = 0; i < CALL_LINES; ++i) call_table[i].line_state = LINE_OFF;
    wnd_->SetLine(2, LINE_ON);
    EXPECT_EQ(call_table[1].line_state, LINE_ON);
    wnd_->SetLine(3, LINE_ON);
    EXPECT_EQ(call_table[1].line_state, LINE_OFF);
    EXPECT_EQ(call_table[2].line_state, LINE_ON);
    EXPECT_EQ(wnd_->CurrentLine(), 3);
    wnd_->SetLine(3, LINE_OFF);
    EXPECT_EQ(call_table[2].line_state, LINE_OFF);
    EXPECT_EQ(wnd_->CurrentLine(), 3);
}

// The pictures on screen: each line state's button lamp, and the status text in its colour.
TEST_F(MainWnd, PicturesOfLineStatesAndStatusColours) {
    // Renders the window and samples pixels. Each state's lamp colour is checked at an offset of
    // 29,15 from the button's top-left, and whether the rim is lit at 1,15.
    ASSERT_TRUE(wnd_->LoadFromNib(false, true));
    QWidget* w = wnd_->Window();
    struct Case {
        int state;
        QColor lamp;
        bool rim;
    };
    const Case cases[] = {
        {LINE_OFF, QColor(0x5c, 0x63, 0x6d), false},
        {LINE_ACTIVE, QColor(0x2e, 0xc2, 0x6a), false},
        {LINE_HOLDED, QColor(0xf2, 0xa9, 0x3b), false},
        {LINE_RINGING, QColor(0x2e, 0xc2, 0x6a), true},
        {LINE_CALLING, QColor(0x3b, 0x8b, 0xf5), false},
        {LINE_ON, QColor(0x5c, 0x63, 0x6d), true},
    };
    // Each channel must be within 39 of the expected value, which allows for antialiasing and
    // scaling.
    auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
               std::abs(a.blue() - b.blue()) < 40;
    };
    for (const Case& c : cases) {
        wnd_->SetButtonLine(2, c.state);
        NAnimButton* b = wnd_->LineButton(2);
        const QImage shot = w->grab().toImage();
        const QPoint at = b->geometry().topLeft();
        const QColor lamp = shot.pixelColor(at + QPoint(29, 15));
        EXPECT_TRUE(near(lamp, c.lamp)) << c.state << " lamp " << lamp.name().toStdString();
        const QColor rim = shot.pixelColor(at + QPoint(1, 15));
        // A rim counts as lit when its green is above 120 or its blue above 200. Only the ringing
        // and on states expect a lit rim.
        EXPECT_EQ(rim.green() > 120 || rim.blue() > 200, c.rim)
            << c.state << " rim " << rim.name().toStdString();
    }
    struct Text {
        QColor color;
        std::function<bool(QColor)> ink;
    };
    // Each predicate classifies one pixel as ink of its colour. kGreen's green component is about
    // 102, above the threshold of 70.
    const Text texts[] = {
        {kRed, [](QColor p) { return p.red() > 190 && p.green() < 90 && p.blue() < 90; }},
        {kGreen, [](QColor p) { return p.green() > 70 && p.red() < 70 && p.blue() < 70; }},
        {kBlack, [](QColor p) { return p.red() < 70 && p.green() < 70 && p.blue() < 70; }},
    };
    for (const Text& t : texts) {
        wnd_->SetMsg(t.color, 0);
        // Wide glyphs give many ink pixels. More than 20 matching pixels inside the status label's
        // rectangle count as text drawn in that colour.
        wnd_->SetMsg("WWWWWWWW", NMainWnd::kStatus, 0);
        const QImage shot = w->grab().toImage();
        const QRect r = wnd_->FieldView(NMainWnd::kStatus)->geometry();
        int ink = 0;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x) ink += t.ink(shot.pixelColor(x, y)) ? 1 : 0;
        EXPECT_GT(ink, 20) << t.color.name().toStdString();
    }
}

// The SIP response label is cleared by a tick counter. After SetClearTimerTime(7), seven ticks
// keep the text and the eighth blanks it and sets the counter to -1.
TEST_F(MainWnd, SipResponseIsBlankedOnTheEighthTick) {
    ASSERT_TRUE(wnd_->LoadFromNib(false, true));
    QLabel* sip = wnd_->FieldView(NMainWnd::kSIPmsg);
    sip->setText("486 Busy Here");
    wnd_->SetClearTimerTime(7);
    for (int tick = 1; tick <= 7; ++tick) {
        wnd_->ClearTimer();
        EXPECT_EQ(sip->text(), "486 Busy Here") << tick;
    }
    wnd_->ClearTimer();
    EXPECT_EQ(sip->text(), "");
    EXPECT_EQ(wnd_->ClearTimerTime(), -1);
    // With the counter at -1, every further tick still blanks the label.
    sip->setText("stale");
    wnd_->ClearTimer();
    EXPECT_EQ(sip->text(), "");
}

// Under an hour, durations show as m:ss. From an hour on they show as h:mm.ss: 3725 is 1 h, 2 min,
// 5 s, giving "1:02.05". Negative values show as 0:00.
TEST_F(MainWnd, CallDurations) {
    const struct {
        qint64 seconds;
        const char* text;
    } cases[] = {{0, "0:00"},       {59, "0:59"},      {75, "1:15"},        {3599, "59:59"},
                 {3600, "1:00.00"}, {3725, "1:02.05"}, {36000, "10:00.00"}, {-5, "0:00"}};
    for (const auto& c : cases) EXPECT_EQ(NMainWnd::FormatDuration(c.seconds), c.text) << c.seconds;
}

// A reload with true as its first argument must keep running timers, row texts, the missed-call
// symbol and the animation.
TEST_F(MainWnd, TimersAndTextsSurviveAWindowReload) {
    ASSERT_TRUE(wnd_->LoadFromNib(false, true));
    call_table[1].last_event = 1;
    call_table[1].line_state = LINE_ACTIVE;
    wnd_->LineStateHasChanged();
    wnd_->SetMsg("100", NMainWnd::kDisplay, 2);
    wnd_->StartTimerForLine(2);
    EXPECT_EQ(Field(NMainWnd::kTime), "0:00");
    wnd_->StartTimerForLine(2);  // a running timer is kept
    wnd_->ShowMissedSymbol(true);
    wnd_->SetAnimation("ring");
    QLabel* old_view = wnd_->AnimationView();
    ASSERT_TRUE(old_view);

    // The animation view moves into the new window and keeps tag 50. The missed-call button "iMc"
    // stays shown.
    ASSERT_TRUE(wnd_->LoadFromNib(true, true));
    EXPECT_TRUE(wnd_->LineTimerRunning(2));
    EXPECT_EQ(Field(NMainWnd::kDisplay), "100");
    ASSERT_TRUE(wnd_->AnimationView());
    EXPECT_EQ(wnd_->AnimationView()->parentWidget(), wnd_->Window());
    EXPECT_EQ(wnd_->AnimationView()->property("tag").toInt(), 50);
    EXPECT_FALSE(wnd_->Window()->findChild<QAbstractButton*>("iMc")->isHidden());
    EXPECT_EQ(wnd_->LineButton(2)->Name(), "L2S2");
    // The timer that was started before the reload keeps ticking, so the time reaches one second
    // on its own.
    EXPECT_TRUE(QTest::qWaitFor([&] { return wnd_->LineRow(2)[NMainWnd::kTime] == "0:01"; }, 3000));
    EXPECT_EQ(Field(NMainWnd::kTime), "0:01");

    wnd_->StopTimerForLine(2);
    EXPECT_FALSE(wnd_->LineTimerRunning(2));
    EXPECT_EQ(wnd_->LineRow(2)[NMainWnd::kTime], "");
    wnd_->StopTimerForLine(2);
    wnd_->StopTimerForLine(9);
}

// DisplayCaller splits a From header into name, number and server. Each is shown and kept in the
// line's row, and the name label uses plain text so markup in a name is never rendered.
TEST_F(MainWnd, CallerFromTheParsedFromHeader) {
    ASSERT_TRUE(wnd_->LoadFromNib(false, true));
    struct Case {
        const char* from;
        const char* name;
        const char* number;
        const char* server;
    };
    const Case cases[] = {
        {"\"Bob\" <sip:100@h>;tag=1", "Bob", "100", "h"},
        {"<sip:100@h>", "", "100", "h"},
        {"\"100\" <sip:100@h>", "", "100", "h"},
        {"Carol <sip:200@example.org:5070>", "Carol", "200", "example.org"},
        {"\"<b>Eve</b>\" <sip:300@h>", "<b>Eve</b>", "300", "h"},
        {"\"Dan <x@y>\" <sip:400@h>", "Dan <x@y>", "400", "h"},
        // Bidirectional and zero-width characters would make the screen lie.
        {"\"ann\xe2\x80\xaegnp.exe\" <sip:5\xe2\x80\x8b"
         "00@h>",
         "anngnp.exe", "500", "h"},
    };
    for (const Case& c : cases) {
        wnd_->DisplayCaller(c.from, 1);
        EXPECT_EQ(Field(NMainWnd::kStatus1), c.name) << c.from;
        EXPECT_EQ(Field(NMainWnd::kStatus2), c.number) << c.from;
        EXPECT_EQ(wnd_->LineRow(1)[NMainWnd::kStatus2], c.number) << c.from;
        EXPECT_EQ(wnd_->CallingSrv(), c.server) << c.from;
        EXPECT_EQ(wnd_->FieldView(NMainWnd::kStatus1)->textFormat(), Qt::PlainText);
    }
    // Showing a caller marks the call as missed, disables key 5, and starts the ring animation.
    EXPECT_TRUE(wnd_->MissedCall());
    EXPECT_FALSE(wnd_->Window()->findChild<QWidget*>("iKey5")->isEnabled());
    ASSERT_TRUE(wnd_->AnimationView());
    EXPECT_EQ(wnd_->AnimationView()->property("animationName").toString(), "ring");

    // Not a From header: no name or number is shown or kept.
    wnd_->SetMsg("kept", NMainWnd::kStatus2, 4);
    // Text with no SIP address changes nothing, so row 4 keeps its earlier value.
    wnd_->DisplayCaller("garbage without address", 4);
    EXPECT_EQ(wnd_->LineRow(4)[NMainWnd::kStatus2], "kept");

    // The address book's name wins; the history gets the caller as missed, then as answered.
    std::vector<std::pair<int, QString>> history;
    // The four services are, in order: a name lookup, a history add that returns a handle, a
    // second history callback recorded here with its type negated, and an empty one. The lookup
    // knows only number 100.
    wnd_->SetServices(
        {[](const QString& n) { return n == "100" ? QString("Bob B.") : QString(); },
         [&](const NMainWnd::CallEntry& e, int type) {
             history.emplace_back(type, e.name + "/" + e.number + "/" + e.server);
             return std::make_shared<int>(type);
         },
         [&](const NMainWnd::CallEntry& e, int type) { history.emplace_back(-type, e.number); },
         {}});
    // The looked-up name replaces the header's "Bob".
    wnd_->DisplayCaller("\"Bob\" <sip:100@h>", 2);
    EXPECT_EQ(Field(NMainWnd::kStatus1), "Bob B.");
    // The expected history shows the add with type 2 from DisplayCaller, then the second callback
    // with type 2, then an add with type 1. The call is no longer missed.
    wnd_->AddCallingNumberTo(1);
    EXPECT_FALSE(wnd_->MissedCall());
    const std::vector<std::pair<int, QString>> want = {
        {2, "Bob B./100/h"}, {-2, "100"}, {1, "Bob B./100/h"}};
    EXPECT_EQ(history, want);
}

TEST_F(MainWnd, CodecOfAConnectedCallOnly) {
    ASSERT_TRUE(wnd_->LoadFromNib(false, true));
    call& rec = call_table[2];
    rec.last_event = 1;
    rec.line_state = LINE_ACTIVE;
    rec.payload_type = 8;
    wnd_->ShowCodec(3);
    EXPECT_EQ(wnd_->LineRow(3)[NMainWnd::kCodec], "PCMA");
    // Closed before the delayed display ran: nothing changes.
    wnd_->SetMsg("", NMainWnd::kCodec, 3);
    rec.last_event = 0;
    rec.line_state = LINE_OFF;
    wnd_->ShowCodecAfter(3, 10);
    QTest::qWait(60);
    EXPECT_EQ(wnd_->LineRow(3)[NMainWnd::kCodec], "");
}

// Without registered users, a status click leaves the screen text as it was. StatusValue still
// reports the summary, so the stored value and the screen differ here.
TEST_F(MainWnd, StatusClickWithoutRegisteredUsersChangesNothing) {
    ASSERT_TRUE(wnd_->LoadFromNib(false, true));
    wnd_->SetMsg("as before", NMainWnd::kStatus, 0);
    wnd_->StatusUpClicked();
    EXPECT_EQ(Status(), "as before");
    EXPECT_EQ(wnd_->StatusValue(), Localized("MWLogAs"));
}

TEST_F(MainWnd, StartAtLoginFollowsTheAutostartEntry) {
    // The path follows the XDG_CONFIG_HOME set in SetUp.
    const QString file = NMainWnd::AutostartFile();
    EXPECT_TRUE(file.startsWith(QString::fromStdString((home_ / "config").string())));
    EXPECT_FALSE(wnd_->StartsAtLogin());
    wnd_->ChangeTLStartup();
    ASSERT_TRUE(wnd_->StartsAtLogin());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString entry = QString::fromUtf8(f.readAll());
    // The entry runs this executable by its quoted absolute path.
    EXPECT_TRUE(entry.contains("Exec=\"" + QCoreApplication::applicationFilePath() + "\""))
        << entry.toStdString();
    f.close();
    // Removed by someone else: the switch reads the real state.
    QFile::remove(file);
    // StartsAtLogin checks the file each time, so a removal made elsewhere is seen. The next
    // toggle recreates the entry and the one after deletes it.
    EXPECT_FALSE(wnd_->StartsAtLogin());
    wnd_->ChangeTLStartup();
    EXPECT_TRUE(wnd_->StartsAtLogin());
    wnd_->ChangeTLStartup();
    EXPECT_FALSE(QFile::exists(file));
}

// Every way to quit goes through the handshake; without an engine it ends at once.
// The mute button follows the microphone: with no sound running a click mutes nothing, and the
// button does not show it muted.
TEST_F(MainWnd, MuteWithoutSoundStaysOff) {
    ASSERT_TRUE(wnd_->LoadFromNib(false, true));
    // The mute button is found by tag 25. With no sound running, a click leaves the state unmuted
    // and the button unchecked.
    auto* mute = telvaro::ui::ViewWithTag<QAbstractButton>(wnd_->Window(), 25);
    ASSERT_TRUE(mute);
    mute->click();
    EXPECT_FALSE(wnd_->Muted());
    EXPECT_FALSE(mute->isChecked());
}

TEST_F(MainWnd, QuitWithoutAnEngineTerminatesAtOnce) {
    // Four ways to quit, each run on a new window: a direct request, Ctrl+Q, closing the window,
    // and the close button with tag 99.
    const std::pair<const char*, std::function<void(NMainWnd&)>> ways[] = {
        {"request", [](NMainWnd& w) { w.RequestQuit(); }},
        {"Ctrl+Q",
         [](NMainWnd& w) {
             // The shortcut only reaches the window once it is active, so the test waits for that
             // before sending the key.
             QApplication::setActiveWindow(w.Window());
             EXPECT_TRUE(QTest::qWaitForWindowActive(w.Window()));
             QTest::keyClick(w.Window()->windowHandle(), Qt::Key_Q, Qt::ControlModifier);
         }},
        {"closing the window", [](NMainWnd& w) { w.Window()->close(); }},
        {"the close button",
         [](NMainWnd& w) { telvaro::ui::ViewWithTag<QAbstractButton>(w.Window(), 99)->click(); }},
    };
    for (const auto& [name, quit] : ways) {
        // Assigning a new window destroys the one that already terminated in the previous round.
        wnd_ = std::make_unique<NMainWnd>(*prefs_, session_, *engine_, look_);
        wnd_->ApplicationDidStarted();
        wnd_->Window()->activateWindow();
        // Asked before any quit, the window agrees to terminate.
        EXPECT_TRUE(wnd_->applicationShouldTerminate()) << name;
        quit(*wnd_);
        // Without a running engine, the handshake ends within a second. The window is hidden and
        // the global gMainWnd is cleared.
        EXPECT_TRUE(QTest::qWaitFor([&] { return wnd_->Terminated(); }, 1000)) << name;
        EXPECT_FALSE(wnd_->Window()->isVisible()) << name;
        EXPECT_EQ(gMainWnd, nullptr) << name;
    }
}

TEST_F(MainWnd, DimsWhenInactiveAndKnowsServersByHost) {
    ASSERT_TRUE(wnd_->LoadFromNib(false, true));
    // An inactive application dims the window to 0.8 opacity, and reactivating it brings back full
    // opacity.
    wnd_->AppIsDeactive();
    EXPECT_DOUBLE_EQ(wnd_->Window()->windowOpacity(), 0.8);
    wnd_->AppIsActive();
    EXPECT_DOUBLE_EQ(wnd_->Window()->windowOpacity(), 1.0);
    const QStringList servers = {"sip.example.org:5070", "other.net"};
    // ContainsObject matches a host against the host part of each entry. A host:port argument, or
    // a bare suffix of a host, does not match.
    EXPECT_TRUE(NMainWnd::ContainsObject(servers, "sip.example.org"));
    EXPECT_FALSE(NMainWnd::ContainsObject(servers, "sip.example.org:5070"));
    EXPECT_TRUE(NMainWnd::ContainsObject(servers, "other.net"));
    EXPECT_FALSE(NMainWnd::ContainsObject(servers, "example.org"));
    EXPECT_FALSE(NMainWnd::OSVersion().isEmpty());
}

TEST_F(MainWnd, AMissingWindowFileIsLoggedWithABeep) {
    tk::TempDir root;
    // The data directory holds an empty resource tree, so the window file is not found. Loading
    // fails with exactly one beep and leaves no window.
    std::filesystem::create_directories(root / "Contents/Resources");
    ::setenv("TELVARO_DATA_DIR", root.path().c_str(), 1);
    const int beeps = telvaro::ui::Beeps();
    EXPECT_FALSE(wnd_->LoadFromNib(false, true));
    EXPECT_EQ(telvaro::ui::Beeps(), beeps + 1);
    EXPECT_EQ(wnd_->Window(), nullptr);
    // The rest of the program goes on without a window.
    wnd_->SetMsg("x", NMainWnd::kStatus, 0);
    wnd_->LineStateHasChanged();
    wnd_->SetAnimation("ring");
    wnd_->RequestQuit();
    EXPECT_TRUE(wnd_->Terminated());
}

}  // namespace

namespace {

TEST_F(MainWnd, AboutShowsTheVersionOnItsPicture) {
    wnd_->ShowAbout();
    QWidget* about = wnd_->AboutWindow();
    ASSERT_TRUE(about);
    EXPECT_TRUE(about->isVisible());
    // The version label has tag 1. Its text is the localized format with the version filled in,
    // and the absence of "%1" shows the argument was substituted.
    auto* version = telvaro::ui::ViewWithTag<QLabel>(about, 1);
    ASSERT_TRUE(version);
    EXPECT_EQ(version->text(), Localized("AboutVersion").arg(NAppHelp::GetJustVersion()));
    EXPECT_FALSE(version->text().contains("%1"));
    const QImage shot = about->grab().toImage();
    // The screenshot is saved under the build directory's Testing folder so it can be inspected.
    shot.save(QString(TELVARO_BINARY_DIR) + "/Testing/ui_main_about.png");
    // The picture is drawn: its top-left is the dark body, its icon blue.
    EXPECT_LT(shot.pixelColor(5, 5).lightness(), 80);
    EXPECT_GT(shot.pixelColor(72, 60).blue(), 200);
    // The close button, tag 99, hides the About window.
    telvaro::ui::ViewWithTag<QAbstractButton>(about, 99)->click();
    EXPECT_FALSE(about->isVisible());
}

}  // namespace

namespace {

// What a pasted or handed-in text dials: dial characters, or a SIP address's user@host; anything
// else, or more than fits, is refused whole.
TEST(DialableNumber, KeepsNumbersAndSipAddressesAndRefusesTheRest) {
    // Separators, spaces and tel: parameters are dropped. sip: and sips: are accepted in any case,
    // keeping user@host and any port but no parameters or headers. 49 characters fit; 50 are
    // refused.
    const struct {
        QString text;
        const char* number;  // nullptr: refused
    } cases[] = {
        {"123", "123"},
        {" +1 (555) 010-2030 ", "+15550102030"},
        {"*21#", "*21#"},
        {"tel:+44-20-7946-0000;phone-context=x", "+442079460000"},
        {"sip:bob@example.org", "bob@example.org"},
        {"SIP:100@127.0.0.1:5070;transport=udp?subject=hi", "100@127.0.0.1:5070"},
        {"sips:alice@host", "alice@host"},
        {"carol@pbx.example", "carol@pbx.example"},
        {QString(49, u'1'), "1111111111111111111111111111111111111111111111111"},
        {QString(50, u'1'), nullptr},
        {"", nullptr},
        {"alice", nullptr},
        {"123\r\nX-Evil: 1", nullptr},
        {"$(reboot)", nullptr},
        {"%s%s%n", nullptr},
        {"sip:a b@host", nullptr},
        {"sip:@host", nullptr},
        {"sip:bob@", nullptr},
        {"sip:bob@host:99999999", nullptr},
        {"sip:bob@-host\n", nullptr},
        {QString::fromUtf8("\u0661\u0662\u0663"), nullptr},
        {QString::fromUtf8("\u202e123"), nullptr},
        {"tel:12a3", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<QString> got = NMainWnd::DialableNumber(c.text);
        if (c.number == nullptr) {
            // value_or shows the wrongly accepted result in the failure message.
            EXPECT_FALSE(got) << c.text.toStdString() << " -> " << got.value_or("").toStdString();
        } else {
            ASSERT_TRUE(got) << c.text.toStdString();
            EXPECT_EQ(got->toStdString(), c.number) << c.text.toStdString();
        }
    }
}

// A refused request puts the bad-number text in red and keeps nothing pending.
TEST_F(MainWnd, ARefusedDialRequestSaysSoAndANumberWaitsForARegistration) {
    ASSERT_TRUE(wnd_->LoadFromNib(false, true));
    EXPECT_FALSE(wnd_->DialRequest("123; rm -rf /"));
    EXPECT_EQ(Status(), Localized("MWBadNumber"));
    EXPECT_EQ(Polished(wnd_->FieldView(NMainWnd::kStatus)), kRed);
    EXPECT_EQ(wnd_->PendingDial(), "");
    // Nothing registered yet: the number is kept, nothing is dialled or selected.
    EXPECT_FALSE(wnd_->DialRequest("tel:123"));
    EXPECT_EQ(wnd_->PendingDial(), "123");
    EXPECT_EQ(wnd_->CurrentLine(), 0);
    EXPECT_FALSE(wnd_->CanDial());
    // Without a registered server the keypad does nothing; the call button only selects a line.
    wnd_->ButtonPressed(5);
    EXPECT_EQ(wnd_->CurrentLine(), 0);
    wnd_->ButtonPressed(11);
    EXPECT_EQ(wnd_->CurrentLine(), 1);
    EXPECT_EQ(call_table[0].line_state, LINE_ON);
    EXPECT_EQ(wnd_->DisplayValue(), "");
}

}  // namespace
