/*
 * Tests the UI kit against window files written to a temporary directory: loading, finding
 * controls by tag, required controls, logged failures with a beep, presenting, string-table texts,
 * sheets, secondary-window keys and progress bars. The fixture writes Probe.ui and a truncated
 * Broken.ui before each test and captures the UI log category.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>

#include <fstream>
#include <memory>

#include "telvaro/platform/log.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/ui/common/kit.h"

namespace ui = telvaro::ui;
namespace tk = telvaro::testkit;

namespace {

// The tags are 7 on the top widget, 1 on OK, 2 on Cancel and 100 on the label. The panel frame has
// none, which Tag reports as 0.
constexpr const char* kWindow = R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <class>Probe</class>
 <widget class="QWidget" name="Probe">
  <property name="windowTitle"><string>Probe</string></property>
  <property name="tag" stdset="0"><number>7</number></property>
  <widget class="QFrame" name="panel">
   <widget class="QPushButton" name="ok">
    <property name="text"><string>OK</string></property>
    <property name="tag" stdset="0"><number>1</number></property>
   </widget>
   <widget class="QPushButton" name="cancel">
    <property name="tag" stdset="0"><number>2</number></property>
   </widget>
   <widget class="QLabel" name="note">
    <property name="tag" stdset="0"><number>100</number></property>
   </widget>
  </widget>
 </widget>
</ui>
)";

class Kit : public ::testing::Test {
  protected:
    void SetUp() override {
        std::ofstream(dir_ / "Probe.ui") << kWindow;
        // The file breaks off inside an attribute, so it exists but cannot be parsed, unlike
        // Missing, which has no file at all.
        std::ofstream(dir_ / "Broken.ui") << "<ui version=\"4.0\"><widget class=";
    }
    QString Dir() const { return QString::fromStdString(dir_.path().string()); }
    // The UI's log lines so far, one a line.
    QString Log() const {
        QString text;
        for (const std::string& line : log_.Lines(telvaro::log::Category::Ui))
            text += QString::fromStdString(line) + u'\n';
        return text;
    }

    tk::TempDir dir_;
    telvaro::log::Capture log_;
};

TEST_F(Kit, LoadsAWindowAndFindsItsControlsByTag) {
    std::unique_ptr<QWidget> w(ui::LoadWindowFrom(Dir(), "Probe"));
    ASSERT_TRUE(w);
    // The search includes the root itself, so tag 7 matches w.
    EXPECT_EQ(ui::ViewWithTag(w.get(), 7), w.get());
    auto* ok = ui::ViewWithTag<QPushButton>(w.get(), 1);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->objectName(), "ok");
    EXPECT_EQ(ui::ViewWithTag<QLabel>(w.get(), 100)->objectName(), "note");
    // A tag of another widget class is no match for the class asked for.
    EXPECT_EQ(ui::ViewWithTag<QLabel>(w.get(), 1), nullptr);
    // Tag 3 is on no widget, and a null root also gives null.
    EXPECT_EQ(ui::ViewWithTag(w.get(), 3), nullptr);
    EXPECT_EQ(ui::ViewWithTag(nullptr, 1), nullptr);
    EXPECT_EQ(ui::Tag(w->findChild<QFrame*>("panel")), 0);
}

TEST_F(Kit, WindowFilesMayNameOurOwnWidgetClasses) {
    class Lamp : public QLabel {
      public:
        using QLabel::QLabel;
    };
    std::ofstream(dir_ / "Own.ui") << R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>Own</class>
 <widget class="QWidget" name="Own">
  <widget class="TelvaroLamp" name="lamp">
   <property name="tag" stdset="0"><number>41</number></property>
  </widget>
 </widget>
 <customwidgets><customwidget><class>TelvaroLamp</class><extends>QLabel</extends>
 </customwidget></customwidgets>
</ui>
)";
    ui::RegisterWidgetClass("TelvaroLamp", [](QWidget* parent, const QString&) -> QWidget* {
        return new Lamp(parent);
    });
    std::unique_ptr<QWidget> w(ui::LoadWindowFrom(Dir(), "Own"));
    ASSERT_TRUE(w);
    QWidget* lamp = ui::ViewWithTag(w.get(), 41);
    ASSERT_TRUE(lamp);
    // The cast succeeds only if the registered factory built the widget rather than a plain QLabel
    // from the extends entry.
    EXPECT_NE(dynamic_cast<Lamp*>(lamp), nullptr);
    EXPECT_EQ(lamp->objectName(), "lamp");
}

TEST_F(Kit, AWindowThatDoesNotLoadIsLoggedByNameWithABeep) {
    // Missing has no file and Broken does not parse. Each must return null, add exactly one beep
    // and log its file name.
    for (const char* name : {"Missing", "Broken"}) {
        // Beeps is compared as a difference from this reading, so earlier tests do not affect it.
        const int beeps = ui::Beeps();
        log_.Clear();
        EXPECT_EQ(ui::LoadWindowFrom(Dir(), name), nullptr) << name;
        EXPECT_EQ(ui::Beeps(), beeps + 1) << name;
        EXPECT_TRUE(Log().contains(QStringLiteral("Failed to load %1.ui").arg(name)))
            << Log().toStdString();
    }
}

// The Probe window: OK (1) and Cancel (2) are buttons, the note (100) a label.
TEST_F(Kit, AWindowMissingARequiredControlIsLoggedAndDeleted) {
    // Each case lists the controls LoadWindowFrom must find and the class the top widget must
    // have, and loads is the expected outcome.
    struct Case {
        const char* what;
        std::initializer_list<ui::RequiredControl> controls;
        const QMetaObject& top;
        bool loads;
    };
    // In Probe, tag 3 is on no widget, tag 1 is a QPushButton and not a QLabel, and the top widget
    // is a QWidget and not a QDialog, so only the first case loads.
    const Case cases[] = {
        {"all there",
         {ui::Required<QPushButton>(1), ui::Required<QLabel>(100), ui::Required(2)},
         QWidget::staticMetaObject,
         true},
        {"no such tag",
         {ui::Required<QPushButton>(1), ui::Required(3)},
         QWidget::staticMetaObject,
         false},
        {"another class", {ui::Required<QLabel>(1)}, QWidget::staticMetaObject, false},
        {"another top", {ui::Required<QPushButton>(1)}, QDialog::staticMetaObject, false},
    };
    for (const Case& c : cases) {
        const int beeps = ui::Beeps();
        log_.Clear();
        std::unique_ptr<QWidget> w(ui::LoadWindowFrom(Dir(), "Probe", c.controls, c.top));
        EXPECT_EQ(w != nullptr, c.loads) << c.what;
        // A failed load beeps once; a load that meets every requirement adds no beep.
        EXPECT_EQ(ui::Beeps(), beeps + (c.loads ? 0 : 1)) << c.what;
        EXPECT_EQ(Log().contains("Failed to load Probe.ui: controls are missing"), !c.loads)
            << c.what << ": " << Log().toStdString();
    }
    // A file that does not load is told once, with its reason.
    log_.Clear();
    // Broken fails while parsing, before any control is checked, so only its parse failure is
    // logged.
    EXPECT_EQ(ui::LoadWindowFrom(Dir(), "Broken", {ui::Required(1)}), nullptr);
    EXPECT_EQ(Log().count("Failed to load Broken.ui"), 1) << Log().toStdString();
    EXPECT_FALSE(Log().contains("controls are missing"));
}

TEST_F(Kit, APresentedWindowIsShownAndActive) {
    QWidget other;
    other.show();
    other.activateWindow();
    QWidget window;
    ui::Present(&window);
    EXPECT_TRUE(window.isVisible());
    // Activation can arrive later through the event loop, so events are pumped for up to 200 × 10
    // ms.
    for (int i = 0; i < 200 && !window.isActiveWindow(); ++i) {
        QApplication::processEvents();
        QThread::msleep(10);
    }
    EXPECT_TRUE(window.isActiveWindow());
    ui::Present(nullptr);
}

TEST_F(Kit, ControlTextsComeFromTheStringTable) {
    telvaro::strings::StringTable table;
    // BtnOK maps to OK, and Note maps to a text that looks like HTML.
    table.Parse("BtnOK = OK\nNote = <b>plain</b>\n");
    telvaro::strings::SetTable(table);
    std::unique_ptr<QWidget> w(ui::LoadWindowFrom(Dir(), "Probe"));
    ASSERT_TRUE(w);
    auto* cancel = ui::ViewWithTag<QPushButton>(w.get(), 2);
    ui::SetPushButtonTextRes(cancel, "BtnOK");
    EXPECT_EQ(cancel->text(), "OK");
    ui::SetPushButtonTextRes(cancel, "NoSuchKey");
    // An unknown key clears the button rather than leaving the earlier OK.
    EXPECT_EQ(cancel->text(), "");
    auto* note = ui::ViewWithTag<QLabel>(w.get(), 100);
    ui::SetStaticTextFromResource(note, "Note");
    EXPECT_EQ(note->text(), "<b>plain</b>");
    // Plain text format shows the markup from the table literally instead of rendering it.
    EXPECT_EQ(note->textFormat(), Qt::PlainText);
    // Both setters must accept a null control.
    ui::SetPushButtonTextRes(nullptr, "BtnOK");
    ui::SetStaticTextFromResource(nullptr, "BtnOK");
}

TEST_F(Kit, ASheetIsModalToItsWindowAndEndsWithTheButtonsTag) {
    QWidget window;
    window.show();
    ui::NSheet* sheet = ui::NSheet::Load("Missing", &window);
    EXPECT_EQ(sheet, nullptr);
    sheet = new ui::NSheet(ui::LoadWindowFrom(Dir(), "Probe"), &window);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->windowTitle(), "Probe");
    std::vector<int> ends;
    // QPointer turns null once the sheet is deleted, which shows that done() scheduled the
    // deletion.
    QPointer<ui::NSheet> alive(sheet);
    sheet->Begin([&](int code) { ends.push_back(code); });
    EXPECT_TRUE(sheet->isVisible());
    // Cancel (tag 2) ends the sheet; the later OK click finds the callback already taken, so ends
    // holds only 2.
    ui::ViewWithTag<QPushButton>(sheet->Content(), 2)->click();
    ui::ViewWithTag<QPushButton>(sheet->Content(), 1)->click();
    EXPECT_EQ(ends, std::vector<int>{2});
    // deleteLater only posts a DeferredDelete event, and sending the posted events of that type
    // carries it out without running an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());

    auto* escaped = new ui::NSheet(ui::LoadWindowFrom(Dir(), "Probe"), &window);
    escaped->Begin([&](int code) { ends.push_back(code); });
    // reject goes through done with code 0, which the callback receives just as it would from a
    // button.
    escaped->reject();
    EXPECT_EQ(ends, (std::vector<int>{2, 0}));
}

// Keys as the focused control gets them; what it leaves goes up to the window.
void Press(QWidget* to, int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    // Only Return carries a text, "\r", as a keyboard delivers it; the other keys pressed here
    // need none.
    QKeyEvent press(QEvent::KeyPress, key, mods, key == Qt::Key_Return ? "\r" : QString());
    QApplication::sendEvent(to, &press);
}

TEST_F(Kit, ASecondaryWindowClosesByKeysAndReturnPressesOK) {
    QWidget window;
    auto* line = new QLineEdit(&window);
    auto* text = new QPlainTextEdit(&window);
    auto* ok = new QPushButton(&window);
    auto* other = new QPushButton(&window);
    int oks = 0, others = 0;
    QObject::connect(ok, &QPushButton::clicked, [&] { ++oks; });
    QObject::connect(other, &QPushButton::clicked, [&] { ++others; });
    ui::SetUpSecondaryWindow(&window, ok);
    EXPECT_TRUE(ok->isDefault());
    window.show();

    // A line edit leaves Return unused, so the window presses its default button OK.
    Press(line, Qt::Key_Return);
    EXPECT_EQ(oks, 1);
    // A text box keeps its Return; a focused button takes it for itself.
    Press(text, Qt::Key_Return);
    EXPECT_EQ(text->toPlainText(), "\n");
    other->setFocus();
    Press(other, Qt::Key_Return);
    EXPECT_EQ(others, 1);
    line->setFocus();
    // With OK disabled, Return from the line edit presses nothing and oks stays 1.
    ok->setEnabled(false);
    Press(line, Qt::Key_Return);
    EXPECT_EQ(oks, 1);

    // Without a close callback, Escape from the line edit and Ctrl+W from the text box both hide
    // the window.
    Press(line, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
    window.show();
    Press(text, Qt::Key_W, Qt::ControlModifier);
    EXPECT_FALSE(window.isVisible());

    // A window that closes its own way: Escape and Ctrl+W go there.
    QWidget own;
    int closes = 0;
    // With a callback, Escape and Ctrl+W call it instead of hiding the window, and Return does
    // nothing because there is no OK button: closes ends at 2 and own stays visible.
    ui::SetUpSecondaryWindow(&own, nullptr, [&] { ++closes; });
    own.show();
    Press(&own, Qt::Key_Escape);
    Press(&own, Qt::Key_W, Qt::ControlModifier);
    Press(&own, Qt::Key_Return);
    EXPECT_EQ(closes, 2);
    EXPECT_TRUE(own.isVisible());
}

TEST_F(Kit, ProgressStartsFromTheBeginningAndHides) {
    QWidget window;
    auto* bar = new QProgressBar(&window);
    // Range 10..20 with value 17 on a hidden bar: StartProgress must reset the bar to the minimum
    // 10, not 0, and show it.
    bar->setRange(10, 20);
    bar->setValue(17);
    bar->hide();
    window.show();
    ui::StartProgress(bar);
    EXPECT_EQ(bar->value(), 10);
    EXPECT_TRUE(bar->isVisible());
    ui::StopProgress(bar);
    EXPECT_FALSE(bar->isVisible());
    // Both calls must accept a null bar.
    ui::StartProgress(nullptr);
    ui::StopProgress(nullptr);
}

}  // namespace
