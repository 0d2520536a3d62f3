// The accounts tab of the preferences window driven as the user drives it: clicks on its buttons
// and radios, keys on the account pop-up and text typed into the fields, offscreen, over a real
// store and gnome-keyring in a private D-Bus session (main() in the test kit's keyring).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <memory>

#include "stored_accounts.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/platform/keychain/keychain.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/testkit/keyring_session.h"
#include "telvaro/ui/common/authorizer.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/prefs/NPrefsWnd.h"

namespace {

namespace kc = telvaro::keychain;
using telvaro::settings::UserDefaults;

// Records the delegate callbacks by name, in order, so tests can check whether OK asked for a
// registration; skin changes and nib loads are answered as succeeded without doing anything.
struct Owner : NPrefsOwner {
    std::vector<std::string> calls;
    void Register() override { calls.push_back("Register"); }
    void UnregAcctRemoved() override { calls.push_back("UnregAcctRemoved"); }
    void PrefsApplied() override { calls.push_back("PrefsApplied"); }
    bool ChangeSkin(const QString&) override { return true; }
    bool LoadFromNib(bool, bool) override { return true; }
};

// The skins of a folder: each subfolder holding a "window.tif".
struct Skins : NSkinSource {
    // An empty folder name yields no skins at all.
    QString dir;
    QStringList GetSkins() override {
        return dir.isEmpty() ? QStringList()
                             : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }
    QString SkinFolder(const QString& name) override { return QDir(dir).filePath(name); }
    // An empty string means the folder holds a usable skin; any other value is the reason it does
    // not.
    QString CheckSkin(const QString& folder) override {
        return QFile::exists(QDir(folder).filePath("window.tif")) ? QString()
                                                                  : QStringLiteral("no window.tif");
    }
    int InstallSkin(const QString&) override { return -1; }
    QPointF GetObjectPos(const QString&, const QString&) override { return {}; }
};

// Counts the prompts and approves each one synchronously, so a reveal has already happened when
// the click returns.
struct Auth : telvaro::ui::Authorizer {
    int asked = 0;
    void IsUserAuthorized(QWidget*, std::function<void(bool)> done) override {
        ++asked;
        done(true);
    }
};

// Builds one account in the stored form, with the remaining keys fixed, for seeding the store.
QVariantMap Account(const QString& route, const QString& user, int codec = 2) {
    return {{"Route", route},    {"UserId", user}, {"Codec", codec}, {"Enabled", "Y"},
            {"Provider", 32768}, {"Ext1", ""},     {"Ext2", ""},     {"CallerId", ""}};
}

std::string Password(const std::string& server, const std::string& user) {
    kc::Lookup r = kc::FindPassword({server, user, {}});
    return r.status == kc::Status::Ok ? r.password : "<none>";
}

// Opens the pop-up's list and picks item `index` with the arrow keys and Return.
void Pick(QComboBox* popup, int index) {
    ASSERT_TRUE(popup);
    ASSERT_TRUE(index >= 0 && index < popup->count());
    popup->showPopup();
    QAbstractItemView* list = popup->view();
    // Keys are sent only after the list is visible, waiting at most 5000 ms for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 5000));
    // At most one of these loops runs: from current 0 to index 2 it sends two Down keys; from 3 to
    // 1, two Up keys.
    for (int at = popup->currentIndex(); at < index; ++at) QTest::keyClick(list, Qt::Key_Down);
    for (int at = popup->currentIndex(); at > index; --at) QTest::keyClick(list, Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_FALSE(list->isVisible());
}

// A click where the user clicks: the middle of a push button, the indicator of a radio or box.
void Press(QWidget* widget) {
    ASSERT_TRUE(widget);
    // A click on a disabled widget would do nothing, so the failure is reported here rather than
    // at a later expectation.
    ASSERT_TRUE(widget->isEnabled());
    const QPoint at = qobject_cast<QPushButton*>(widget) != nullptr
                          ? widget->rect().center()
                          : QPoint(6, widget->height() / 2);
    QTest::mouseClick(widget, Qt::LeftButton, {}, at);
}

class PrefsWidgets : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each test stores its accounts in its own file, named after the test, so tests do not see
        // each other's preferences.
        file_ = telvaro::testing::TestHome() / "config" / "Dravik" /
                (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                 ".json");
        // The codec preference starts at 1 in every test, so a later value shows what OK wrote.
        telvaro::engine::Engine::SetCodecPreference(1);
    }
    // Store, prefs and window are built in this order because each takes a reference to the one
    // before; the delegate is set before the window is shown.
    void Open(const QVariantList& accounts) {
        ASSERT_NO_FATAL_FAILURE(telvaro::ui::prefs::testing::StoreAccounts(file_, accounts));
        store_ = std::make_unique<UserDefaults>(file_);
        prefs_ = std::make_unique<NPrefs>(*store_);
        wnd_ = std::make_unique<NPrefsWnd>(*prefs_, skins_, auth_);
        wnd_->SetDelegate(&owner_);
        Show();
    }
    // Shows the window and switches to the tab whose identifier property is "2"; if none matches,
    // the current tab stays.
    void Show() {
        wnd_->Show();
        ASSERT_TRUE(wnd_->Window());
        auto* tabs = qobject_cast<QTabWidget*>(wnd_->Control(NPrefsWnd::kTagTabs));
        for (int i = 0; i < tabs->count(); ++i)
            if (tabs->widget(i)->property("identifier").toString() == "2") tabs->setCurrentIndex(i);
    }
    QLineEdit* Field(int tag) { return qobject_cast<QLineEdit*>(wnd_->Control(tag)); }
    QAbstractButton* Button(int tag) { return qobject_cast<QAbstractButton*>(wnd_->Control(tag)); }
    QComboBox* Accounts() {
        return qobject_cast<QComboBox*>(wnd_->Control(NPrefsWnd::kTagAccount));
    }
    void Type(int tag, const QString& text) {
        QLineEdit* field = Field(tag);
        ASSERT_TRUE(field);
        // Selecting all, then Backspace, empties the field, so the typed text replaces the old
        // value rather than being appended to it.
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        // On failure this prints whether the field was enabled, since a disabled field ignores the
        // keys.
        ASSERT_EQ(field->text(), text) << field->isEnabled();
    }
    QVariantList StoredAccounts() {
        // A fresh store on the same file reads what was written, not what the window's store holds
        // in memory.
        UserDefaults s{file_};
        return s.Value("Prefs").toMap().value("SIPs").toList();
    }

    std::filesystem::path file_;
    Owner owner_;
    Skins skins_;
    Auth auth_;
    std::unique_ptr<UserDefaults> store_;
    std::unique_ptr<NPrefs> prefs_;
    // Declared last so it is destroyed first, before the prefs and store it refers to.
    std::unique_ptr<NPrefsWnd> wnd_;
};

TEST_F(PrefsWidgets, AddChooseRevealAndRemoveAccountsWithTheMouseAndKeys) {
    Open({});
    // With no account, Add replaces the placeholder.
    Press(Button(NPrefsWnd::kTagAdd));
    ASSERT_EQ(Accounts()->count(), 1);
    // With no account, Add leaves a single item whose kItemTag is 0.
    EXPECT_EQ(Accounts()->itemData(0, NPrefsWnd::kItemTag).toInt(), 0);
    Type(NPrefsWnd::kTagServer, "one.example");
    Type(NPrefsWnd::kTagUserId, "u1");
    Type(NPrefsWnd::kTagPassword, "p1");
    // Codec radios are tagged kTagCodec0 plus the codec number, so this click selects codec 2.
    Press(Button(NPrefsWnd::kTagCodec0 + 2));
    EXPECT_EQ(wnd_->CodecVal(), 2);

    // A second one, with its own codec.
    Press(Button(NPrefsWnd::kTagAdd));
    ASSERT_EQ(Accounts()->count(), 2);
    EXPECT_EQ(Field(NPrefsWnd::kTagServer)->text(), "");
    Type(NPrefsWnd::kTagServer, "two.example");
    Type(NPrefsWnd::kTagUserId, "u2");
    Type(NPrefsWnd::kTagPassword, "p2");
    Press(Button(NPrefsWnd::kTagCodec0 + 3));

    // The pop-up shows the first again, its fields and its codec.
    QTest::keyClick(Accounts(), Qt::Key_Up);
    EXPECT_EQ(Accounts()->currentIndex(), 0);
    EXPECT_EQ(Field(NPrefsWnd::kTagServer)->text(), "one.example");
    EXPECT_EQ(Field(NPrefsWnd::kTagUserId)->text(), "u1");
    EXPECT_TRUE(Button(NPrefsWnd::kTagCodec0 + 2)->isChecked());

    // Show asks first, then reveals.
    Press(Button(NPrefsWnd::kTagShowPwd));
    EXPECT_EQ(auth_.asked, 1);
    EXPECT_TRUE(wnd_->Revealed());
    EXPECT_EQ(Field(NPrefsWnd::kTagPassword)->text(), "p1");

    // Remove asks, and Yes removes the account shown.
    Press(Button(NPrefsWnd::kTagRemove));
    // The Remove confirmation is an NSheet inside the window; its Yes button is found by tag in
    // the sheet's content.
    auto* sheet = wnd_->Window()->findChild<telvaro::ui::NSheet*>();
    ASSERT_TRUE(sheet);
    Press(telvaro::ui::ViewWithTag<QAbstractButton>(sheet->Content(), NPrefsWnd::kTagSheetYes));
    ASSERT_EQ(Accounts()->count(), 1);
    EXPECT_EQ(Field(NPrefsWnd::kTagServer)->text(), "two.example");

    Press(Button(NPrefsWnd::kTagOK));
    // OK closes the window, so there is no window left afterwards.
    ASSERT_EQ(wnd_->Window(), nullptr);
    const QVariantList stored = StoredAccounts();
    ASSERT_EQ(stored.size(), 1);
    EXPECT_EQ(stored[0].toMap()["Route"], "two.example");
    EXPECT_EQ(stored[0].toMap()["UserId"], "u2");
    EXPECT_EQ(stored[0].toMap()["Codec"].toInt(), 3);
    EXPECT_EQ(Password("two.example", "u2"), "p2");
    EXPECT_EQ(telvaro::engine::Engine::CodecPreference(), 3);
    // Only the first callback is checked: an added account asks for Register.
    EXPECT_EQ(owner_.calls.front(), "Register");
}

TEST_F(PrefsWidgets, TypingMarksTheAccountChangedACodecClickDoesNotCancelKeepsNothing) {
    Open({Account("a.example", "ann")});
    Press(Button(NPrefsWnd::kTagCodec0 + 4));
    Press(Button(NPrefsWnd::kTagOK));
    // A codec change alone is stored, but the callbacks are UnregAcctRemoved then PrefsApplied,
    // with no Register.
    EXPECT_EQ(owner_.calls, (std::vector<std::string>{"UnregAcctRemoved", "PrefsApplied"}));
    EXPECT_EQ(StoredAccounts()[0].toMap()["Codec"].toInt(), 4);

    // Each account field, typed into, asks for a new registration.
    for (int tag : {NPrefsWnd::kTagServer, NPrefsWnd::kTagUserId, NPrefsWnd::kTagPassword,
                    NPrefsWnd::kTagCallerId}) {
        SCOPED_TRACE(tag);
        owner_.calls.clear();
        // OK closed the window, so each round reopens it on the stored values.
        Show();
        // keyClicks appends one x without clearing the field, so the server becomes a.examplex and
        // the empty caller id becomes x.
        QTest::keyClicks(Field(tag), "x");
        Press(Button(NPrefsWnd::kTagOK));
        ASSERT_FALSE(owner_.calls.empty());
        EXPECT_EQ(owner_.calls.front(), "Register");
    }
    EXPECT_EQ(StoredAccounts()[0].toMap()["Route"], "a.examplex");
    EXPECT_EQ(StoredAccounts()[0].toMap()["CallerId"], "x");

    // Cancel takes nothing of what was typed.
    owner_.calls.clear();
    Show();
    QTest::keyClicks(Field(NPrefsWnd::kTagServer), "y");
    // Cancel closes the window with no delegate call and leaves the stored route as it was.
    Press(Button(NPrefsWnd::kTagCancel));
    EXPECT_EQ(wnd_->Window(), nullptr);
    EXPECT_TRUE(owner_.calls.empty());
    EXPECT_EQ(StoredAccounts()[0].toMap()["Route"], "a.examplex");
}

// The skin and ring-tone pop-ups act on the item the user picks: a skin's preview, and the
// folder or file chooser behind their first items.
TEST_F(PrefsWidgets, TheSkinAndRingTonePopupsAnswerThePickedItem) {
    const QString skins =
        QString::fromStdString((telvaro::testing::TestHome() / "widget-skins").string());
    const QColor green(10, 200, 30);
    // A skin folder whose window.tif is a plain green 60 by 100 image, which CheckSkin accepts.
    QDir().mkpath(skins + "/Meadow");
    QImage window(60, 100, QImage::Format_ARGB32);
    window.fill(green);
    ASSERT_TRUE(window.save(skins + "/Meadow/window.tif", "TIFF"));
    skins_.dir = skins;
    Open({});
    std::vector<bool> asked;  // folder or file, per question
    // Records whether a folder or a file was asked for and answers at once with an empty path.
    wnd_->SetChooser([&](QWidget*, bool folder, std::function<void(QString)> done) {
        asked.push_back(folder);
        done(QString());
    });
    auto* skin = qobject_cast<QComboBox*>(wnd_->Control(NPrefsWnd::kTagSkin));
    auto* preview = qobject_cast<QLabel*>(wnd_->Control(NPrefsWnd::kTagSkinView));
    ASSERT_TRUE(skin && preview);
    ASSERT_EQ(skin->currentText(), "Built-in");
    auto middle = [&] {
        const QImage shown = preview->pixmap().toImage();
        // A missing preview gives an invalid colour, which never equals green.
        return shown.isNull() ? QColor() : shown.pixelColor(shown.width() / 2, shown.height() / 2);
    };
    // Before any pick the Built-in preview is not green.
    EXPECT_NE(middle(), green);

    Pick(skin, skin->findText("Meadow"));
    EXPECT_EQ(middle(), green);
    // Item 0 asks for a folder, and after the empty answer the pop-up ends on Built-in.
    Pick(skin, 0);
    EXPECT_EQ(asked, std::vector<bool>{true});
    EXPECT_EQ(skin->currentText(), "Built-in");

    auto* ring = qobject_cast<QComboBox*>(wnd_->Control(NPrefsWnd::kTagRing));
    ASSERT_TRUE(ring);
    // Item 0 of the ring-tone pop-up asks for a file, and the current item afterwards carries
    // kItemTag 1.
    Pick(ring, 0);
    EXPECT_EQ(asked, (std::vector<bool>{true, false}));
    EXPECT_EQ(ring->currentData(NPrefsWnd::kItemTag).toInt(), 1);
}

}  // namespace
