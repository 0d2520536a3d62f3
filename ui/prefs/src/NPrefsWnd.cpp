/*
 * The preferences window's controller. Show loads the window once, finds its controls by tag and
 * fills them from the preference store, and every button, popup and field edit is routed to
 * PrefsAction or its own slot. Account edits go back into the store's account array whenever the
 * user switches account or codec. The port, STUN server, devices and Kestrio login are written
 * only by ApplyValues. OK checks the port, may install a skin in the background, then FinishOk
 * applies the skin, calls the owner to register, sets the engine's codec preference and closes
 * with a save. Cancel closes and rereads the store. Callbacks that can outlive the object check a
 * weak copy of alive_ before touching it.
 */
#include "telvaro/ui/prefs/NPrefsWnd.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QSignalBlocker>
#include <QTabWidget>

#include "telvaro/engine/audio/sound_device.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/platform/background.h"
#include "telvaro/platform/log.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/prefs/web_hosts.h"
#include "telvaro/ui/common/NQuestion.h"
#include "telvaro/ui/common/authorizer.h"
#include "telvaro/ui/common/kit.h"

using telvaro::strings::Localized;
namespace kit = telvaro::ui;
namespace lg = telvaro::log;

NPrefsWnd::NPrefsWnd(NPrefs& prefs, NSkinSource& skins, telvaro::ui::Authorizer& authorizer,
                     QObject* parent)
    : QObject(parent), prefs_(prefs), skins_(skins), authorizer_(authorizer) {
    // The calls made before the window is first confirmed use the shown account's codec.
    if (prefs_.CurrentSIPIndex() >= 0 && prefs_.CurrentSIPIndex() < prefs_.SIPArray().size())
        telvaro::engine::Engine::SetCodecPreference(prefs_.Current().codec);
    // Taken from the working copy even when the index is out of range, so CodecVal has a value
    // before any window exists.
    iCodecVal = prefs_.Current().codec;
    // The weak copy lets the keychain callback see that this object is gone; the destructor also
    // clears the handler.
    std::weak_ptr<int> alive = alive_;
    prefs_.SetKeychainNotice([this, alive](const QString& why) {
        if (!alive.lock()) return;
        // notice_ keeps the text so that a window loaded later shows it through AwakeFromNib; a
        // label that already exists is updated now.
        notice_ = Localized(QStringLiteral("KeyringNotice")).arg(why);
        if (iNotice) iNotice->setText(notice_);
    });
}

NPrefsWnd::~NPrefsWnd() {
    // The order matters: the store stops calling into this object first, then the pending request
    // is cancelled, and the device watcher and web view are dropped before the window is deleted
    // (a QPointer already cleared by Qt deletes nothing).
    prefs_.SetKeychainNotice(nullptr);
    CancelRequest();
    deviceWatcher_.reset();
    webView_.reset();
    delete iWindow;
}

QWidget* NPrefsWnd::Control(int tag) const {
    if (!iWindow) return nullptr;
    // The sign-up forms reuse some accounts-tab tags, so a tag found in both places resolves to
    // the accounts tab's control; other tags are searched in the whole window.
    QWidget* inAccounts = kit::ViewWithTag(AccountsTab(), tag);
    return inAccounts ? inAccounts : kit::ViewWithTag(iWindow, tag);
}

QWidget* NPrefsWnd::TabWithIdentifier(const char* identifier) const {
    // Tabs are matched by their dynamic "identifier" property, compared as a string; without tabs
    // or a match the result is null.
    if (iTabs)
        for (int i = 0; i < iTabs->count(); ++i)
            if (iTabs->widget(i)->property("identifier").toString() == QLatin1String(identifier))
                return iTabs->widget(i);
    return nullptr;
}

QWidget* NPrefsWnd::AccountsTab() const {
    QWidget* tab = TabWithIdentifier("2");
    // Falls back to the whole window, so lookups still work in a window that has no accounts tab
    // ("2").
    return tab ? tab : iWindow.data();
}

QWidget* NPrefsWnd::ProviderTab() const {
    // The provider tab is identifier "1"; the same fallback to the whole window applies.
    QWidget* tab = TabWithIdentifier("1");
    return tab ? tab : iWindow.data();
}

// --- window life cycle ---

void NPrefsWnd::Show() {
    // Only the first call loads the window; if loading fails nothing changes and nothing is shown.
    if (!iWindow) {
        QWidget* window = kit::LoadWindow(QStringLiteral("Prefs"));
        if (window == nullptr) return;
        iWindow = window;
        // Reset so that the event filter handles Close and Escape again for the new window.
        closing_ = false;
        FindControls();
        AwakeFromNib();
        // Cleared once filling is done, so only edits made after this point lead OK to register
        // again.
        prefs_.SetSIPChanged(false);
        // Centred, as panels open, rather than over the main window at the screen's corner.
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = iWindow->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            iWindow->move(frame.topLeft());
        }
    }
    // Runs on every Show, so an open window brought to the front shows the store's current working
    // copy.
    ShowWorkingCopy();
    kit::Present(iWindow);
}

void NPrefsWnd::FindControls() {
    QWidget* w = iWindow;
    // Controls that are not found stay null, and every later use checks for null.
    iTabs = kit::ViewWithTag<QTabWidget>(w, kTagTabs);
    // The sign-up forms reuse some of the accounts tab's tags.
    QWidget* a = AccountsTab();
    // Account controls are looked up inside the accounts tab; OK, Cancel, credit, notice and the
    // registration server label are looked up in the whole window.
    iSIPselector = kit::ViewWithTag<QComboBox>(a, kTagAccount);
    iAddress = kit::ViewWithTag<QLineEdit>(a, kTagServer);
    iUserId = kit::ViewWithTag<QLineEdit>(a, kTagUserId);
    iPwd = kit::ViewWithTag<QLineEdit>(a, kTagPassword);
    iCallerId = kit::ViewWithTag<QLineEdit>(a, kTagCallerId);
    iPort = kit::ViewWithTag<QLineEdit>(a, kTagPort);
    iSTUN = kit::ViewWithTag<QLineEdit>(a, kTagSTUN);
    iEnabled = kit::ViewWithTag<QAbstractButton>(a, kTagEnabled);
    iAddBtn = kit::ViewWithTag<QAbstractButton>(a, kTagAdd);
    iRemoveBtn = kit::ViewWithTag<QAbstractButton>(a, kTagRemove);
    iShowPwd = kit::ViewWithTag<QAbstractButton>(a, kTagShowPwd);
    iOKBtn = kit::ViewWithTag<QAbstractButton>(w, kTagOK);
    // Button c carries tag 110 + c, so its index is the codec number itself.
    for (int c = 0; c < 5; ++c) iCodec[c] = kit::ViewWithTag<QAbstractButton>(a, kTagCodec0 + c);
    iSkinSelector = kit::ViewWithTag<QComboBox>(a, kTagSkin);
    iRingSelector = kit::ViewWithTag<QComboBox>(a, kTagRing);
    iMicrophone = kit::ViewWithTag<QComboBox>(a, kTagMicrophone);
    iSpeaker = kit::ViewWithTag<QComboBox>(a, kTagSpeaker);
    iSkinView = kit::ViewWithTag<QLabel>(a, kTagSkinView);
    iCreditCaption = kit::ViewWithTag<QLabel>(w, kTagCreditCaption);
    iCredit = kit::ViewWithTag<QLabel>(w, kTagCredit);
    iNotice = kit::ViewWithTag<QLabel>(w, kTagNotice);
    iRegSrvName = kit::ViewWithTag<QLabel>(w, kTagRegServerName);
    iCreditUser = kit::ViewWithTag<QLineEdit>(w, kTagCreditUser);
    iCreditPass = kit::ViewWithTag<QLineEdit>(w, kTagCreditPass);

    // Every control forwards to PrefsAction with its tag.
    for (QAbstractButton* b :
         {iAddBtn.data(), iRemoveBtn.data(), iShowPwd.data(), iOKBtn.data(),
          kit::ViewWithTag<QAbstractButton>(w, kTagCancel),
          kit::ViewWithTag<QAbstractButton>(w, kTagRegServer), iEnabled.data()}) {
        if (b == nullptr) continue;
        // The tag is read at click time, not when the connection is made.
        connect(b, &QAbstractButton::clicked, this, [this, b] { PrefsAction(kit::Tag(b)); });
    }
    for (int c = 0; c < 5; ++c) {
        // The index is passed as the codec value, 0 meaning all codecs.
        if (iCodec[c]) connect(iCodec[c], &QAbstractButton::clicked, this, [this, c] { Codec(c); });
    }
    if (iSIPselector)
        connect(iSIPselector, &QComboBox::activated, this, [this] { PrefsAction(kTagAccount); });
    if (iSkinSelector) connect(iSkinSelector, &QComboBox::activated, this, [this] { Skin(); });
    if (iRingSelector) connect(iRingSelector, &QComboBox::activated, this, [this] { RingTone(); });
    for (QComboBox* popup : {iMicrophone.data(), iSpeaker.data()}) {
        if (popup == nullptr) continue;
        connect(popup, &QComboBox::activated, this, [this, popup] {
            // The user's choice is what comes back after an unplug.
            const qint64 id = popup->currentData(kItemObject).toLongLong();
            if (popup == iMicrophone) {
                wantedInput_ = id;
                inputMissing_ = false;
            } else {
                wantedOutput_ = id;
                outputMissing_ = false;
            }
        });
    }
    // textEdited fires only for typing, not for setText in ShowWorkingCopy, so filling the fields
    // never marks the account as changed.
    for (QLineEdit* field : {iAddress.data(), iUserId.data(), iPwd.data(), iCallerId.data()}) {
        if (field == nullptr) continue;
        connect(field, &QLineEdit::textEdited, this,
                [this, field] { TextChanged(kit::Tag(field)); });
    }
    if (iTabs) connect(iTabs, &QTabWidget::currentChanged, this, &NPrefsWnd::TabSelected);
    // Installed first, so the window's own Escape (Cancel) comes before it.
    kit::SetUpSecondaryWindow(iWindow, iOKBtn);
    // The filter turns the window's Close into OK and Escape into Cancel.
    iWindow->installEventFilter(this);
    FindProviderControls();
}

void NPrefsWnd::AwakeFromNib() {
    // Set for the whole fill and cleared at the end.
    filling_ = true;
    iCreditUserName.clear();
    // Rereads the store so the window starts from the saved values, not from edits left in memory.
    prefs_.ReadPrefs();
    iCodecVal = prefs_.Current().codec;
    ShowRegServer();
    if (iPort) iPort->setText(prefs_.PortText());
    if (iSTUN) iSTUN->setText(prefs_.STUNServer());
    if (iCreditUser) iCreditUser->setText(prefs_.KestrioUser());
    if (iCreditPass) iCreditPass->setText(prefs_.KestrioPass());
    if (iNotice) iNotice->setText(notice_);
    FillAccounts();
    // The caption is set for the shown account first, then a balance request starts when that
    // account has a login in ext1.
    UpdateCredits(prefs_.CurrentSIPIndex());
    StartCredit();
    FillSkins();
    FillRingTones();
    // The stored ids are remembered before the popups are filled, so a device that is unplugged
    // now keeps its id.
    wantedInput_ = prefs_.InputDevice();
    wantedOutput_ = prefs_.OutputDevice();
    UpdateSoundDeviceList(wantedInput_, wantedOutput_);
    // The lists follow devices that come and go while the window is open.
    deviceWatcher_ = std::make_unique<SoundDevice>();
    std::weak_ptr<int> alive = alive_;
    // The watcher may report after this object is gone; the weak pointer drops such reports.
    deviceWatcher_->SetDeviceListHandler([this, alive] {
        if (alive.lock()) DeviceListChanged();
    });
    SetOperators();
    // Only when the shown account has a user id: the stored original text becomes PRAlready
    // formatted with the old text and that id.
    if (iDescription && !prefs_.Current().userId.isEmpty()) {
        // Kept as the text the provider page returns to.
        const QString already =
            Localized(QStringLiteral("PRAlready"))
                .arg(iDescription->property("originalText").toString(), prefs_.Current().userId);
        iDescription->setProperty("originalText", already);
    }
    ChangeOperator();
    if (iTabs) {
        // The accounts tab first: it is what the window is opened for.
        const QSignalBlocker quiet(iTabs);
        if (QWidget* accounts = TabWithIdentifier("2")) iTabs->setCurrentWidget(accounts);
        shownTab_ = iTabs->currentIndex();
        // Outside the provider tab the OK button gets its plain label and the OK tag.
        if (iTabs->currentWidget() != ProviderTab()) SetOK(QStringLiteral("BtnOK"), kTagOK);
    }
    Conceal();
    filling_ = false;
}

// Every account item gets tag 0 and enabled accounts ("Enabled" == "Y") are bold. With no
// accounts, one "NoAcct" item with tag 1 is added and the edit fields are disabled. Tag 1 marks
// that placeholder everywhere else.
void NPrefsWnd::FillAccounts() {
    if (!iSIPselector) return;
    iSIPselector->clear();
    const QVariantList& accounts = prefs_.SIPArray();
    const QStringList titles = NPrefs::AccountTitles(accounts);
    for (qsizetype i = 0; i < titles.size(); ++i) {
        iSIPselector->addItem(titles[i]);
        const int at = iSIPselector->count() - 1;
        iSIPselector->setItemData(at, 0, kItemTag);
        if (accounts[i].toMap().value(QStringLiteral("Enabled")).toString() == QLatin1String("Y")) {
            QFont bold = iSIPselector->font();
            bold.setBold(true);
            iSIPselector->setItemData(at, bold, Qt::FontRole);
        }
    }
    const bool any = iSIPselector->count() > 0;
    for (QWidget* c : std::initializer_list<QWidget*>{iAddress, iUserId, iPwd, iEnabled, iCallerId})
        if (c) c->setEnabled(any);
    if (any) {
        // An index past the items leaves the combo box's own choice, which is the first item after
        // addItem on an empty box.
        if (prefs_.CurrentSIPIndex() < iSIPselector->count())
            iSIPselector->setCurrentIndex(prefs_.CurrentSIPIndex());
    } else {
        iSIPselector->addItem(Localized(QStringLiteral("NoAcct")));
        iSIPselector->setItemData(0, 1, kItemTag);
        iSIPselector->setCurrentIndex(0);
    }
    CheckButtons();
}

// Copies the working copy into the fields. Example: codec 7 checks no button in the loop, so "all"
// (0) is checked instead, while iCodecVal stays 7.
void NPrefsWnd::ShowWorkingCopy() {
    if (!iWindow) return;
    const NPrefs::WorkingCopy& w = prefs_.Current();
    if (iAddress) iAddress->setText(w.server);
    if (iPwd) iPwd->setText(w.password);
    if (iUserId) iUserId->setText(w.userId);
    if (iCallerId) iCallerId->setText(w.callerId);
    iCodecVal = w.codec;
    for (int c = 0; c < 5; ++c)
        if (iCodec[c]) iCodec[c]->setChecked(c == w.codec);
    // A codec outside 1..4 offers all four.
    if (w.codec < 0 || w.codec > 4)
        if (iCodec[0]) iCodec[0]->setChecked(true);
    if (iEnabled) iEnabled->setChecked(w.enabled);
    CheckButtons();
}

bool NPrefsWnd::eventFilter(QObject* watched, QEvent* event) {
    // Once Close has started, closing_ lets events pass through untouched.
    if (watched == iWindow && !closing_) {
        if (event->type() == QEvent::Close) {
            // Closing the window confirms it, as OK does (a refused value keeps it open).
            event->ignore();
            if (!busy_) Ok();
            return true;
        }
        if (event->type() == QEvent::KeyPress &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            if (!busy_) Cancel();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void NPrefsWnd::Close(bool save) {
    // The request is cancelled first, so no response arrives for a window that is gone.
    CancelRequest();
    deviceWatcher_.reset();
    // The page goes with the window; the next window makes a view of its own.
    webView_.reset();
    noWebView_ = pageLoading_ = false;
    Conceal();
    if (save) {
        if (!prefs_.SavePrefs()) lg::Warning(lg::Category::Prefs, "the preferences were not saved");
    } else {
        // Nothing of what was cancelled may linger in memory for the other windows.
        prefs_.ReadPrefs();
    }
    if (iWindow) {
        // closing_ is set before hide so the filter does not turn this into another OK.
        // deleteLater defers deletion until the current event, which may come from the window
        // itself, has been handled.
        closing_ = true;
        iWindow->removeEventFilter(this);
        iWindow->hide();
        iWindow->deleteLater();
    }
    // Cleared so the next Show loads a fresh window; busy_ is also reset in case a wait was cut
    // short.
    iWindow = nullptr;
    busy_ = false;
}

// --- the action dispatcher ---

void NPrefsWnd::PrefsAction(int tag) {
    switch (tag) {
        case kTagOK:
            Ok();
            break;
        case kTagCancel:
            Cancel();
            break;
        case kTagAccount:
            ShowAccount();
            break;
        case kTagRegServer: {
            // The sheet's result is mapped as rc − 17: Yes (18) gives 1 and No (17) gives 0, and
            // NewRegSrv acts only on 1. The QPointer gives an empty host if the field is gone by
            // then.
            kit::NSheet* sheet = kit::NSheet::Load(QStringLiteral("RegServer"), iWindow);
            if (sheet == nullptr) break;
            auto* field = kit::ViewWithTag<QLineEdit>(sheet->Content(), 1);
            // A build without a server offers an empty field, not its placeholder.
            const QString host = NHttpConnector::RegServer();
            if (field && !telvaro::prefs::IsPlaceholderHost(host)) field->setText(host);
            QPointer<QLineEdit> f = field;
            sheet->Begin(
                [this, f](int rc) { NewRegSrv(rc - kTagSheetNo, f ? f->text() : QString()); });
            break;
        }
        case kTagEnabled:
            prefs_.SetSIPChanged(true);
            break;
        case kTagRemove: {
            // Nothing happens for the placeholder. An account whose server, user and password are
            // all empty is removed without asking.
            if (!iSIPselector || iSIPselector->count() == 0 || SelectedTag(iSIPselector) == 1)
                break;
            const bool empty = (!iAddress || iAddress->text().isEmpty()) &&
                               (!iUserId || iUserId->text().isEmpty()) &&
                               (!iPwd || iPwd->text().isEmpty());
            if (empty) {
                RemoveSIP(1);
                break;
            }
            kit::NSheet* sheet = kit::NSheet::Load(QStringLiteral("RemoveAccount"), iWindow);
            if (sheet == nullptr) break;
            if (auto* msg = kit::ViewWithTag<QLabel>(sheet->Content(), 1))
                msg->setText(Localized(QStringLiteral("RmvMsg")).arg(prefs_.Current().route));
            // Same mapping as above: Yes gives 1, which is the only code RemoveSIP acts on.
            sheet->Begin([this](int rc) { RemoveSIP(rc - kTagSheetNo); });
            break;
        }
        case kTagAdd:
            AddAccount();
            break;
        case kTagShowPwd:
            Reveal();
            break;
        case kTagSignup:
            QivoSignup();
            break;
        case kTagKSSignup:
            KSSignup();
            break;
        case kTagWebBack:
            // Leaves the web page: the back button is hidden, the operator popup is enabled again
            // and the operator's own page is shown again.
            if (iWebButton) iWebButton->hide();
            if (iOperator) iOperator->setEnabled(true);
            ChangeOperator();
            break;
        case kTagWizardStep:
            WizardStep();
            break;
        case kTagWizardChoice:
            WizardChoiceChanged();
            break;
        case kTagConfirm:
            // Sent by the Plenaro confirmation sheet; Ok(true) skips asking again.
            Ok(true);
            break;
        default:
            break;
    }
}

NPrefs::AccountFields NPrefsWnd::Fields() const {
    NPrefs::AccountFields f;
    f.password = iPwd ? iPwd->text() : QString();
    // Server and user id are trimmed; password and caller id are kept exactly as typed.
    f.server = iAddress ? iAddress->text().trimmed() : QString();
    f.userId = iUserId ? iUserId->text().trimmed() : QString();
    f.callerId = iCallerId ? iCallerId->text() : QString();
    f.enabled = iEnabled && iEnabled->isChecked();
    f.codec = 0;
    // The last checked button wins; with none checked the codec is 0.
    for (int c = 0; c < 5; ++c)
        if (iCodec[c] && iCodec[c]->isChecked()) f.codec = c;
    return f;
}

int NPrefsWnd::SelectedTag(QComboBox* popup) const {
    // −1 means no popup or no selection, which matches neither an account (0) nor the placeholder
    // (1).
    if (popup == nullptr || popup->currentIndex() < 0) return -1;
    return popup->currentData(kItemTag).toInt();
}

void NPrefsWnd::SelectItemWithTag(QComboBox* popup, int tag) {
    if (popup == nullptr) return;
    // With no item carrying the tag, the selection is left as it is.
    const int at = popup->findData(tag, kItemTag);
    if (at >= 0) popup->setCurrentIndex(at);
}

void NPrefsWnd::Codec(int tag) {
    iCodecVal = tag;
    for (int c = 0; c < 5; ++c)
        if (iCodec[c]) iCodec[c]->setChecked(c == tag);
    // A codec alone needs no new registration, but a mark set by another edit stays.
    const bool changed = prefs_.SIPChanged();
    // All the shown fields, not only the codec, are written to the array, except while the
    // placeholder is shown.
    if (iSIPselector && SelectedTag(iSIPselector) != 1) prefs_.UpdateSIPToArray(Fields());
    prefs_.SetSIPChanged(changed);
}

void NPrefsWnd::TextChanged(int tag) {
    if (tag == kTagServer || tag == kTagUserId || tag == kTagPassword || tag == kTagCallerId)
        prefs_.SetSIPChanged(true);
    // The password field's text decides whether the show button is enabled.
    if (tag == kTagPassword) CheckButtons();
}

void NPrefsWnd::ShowAccount() {
    if (!iSIPselector) return;
    // Concealed first, so a revealed password never carries over to another account.
    Conceal();
    if (SelectedTag(iSIPselector) == 1) return;
    // Written before the index changes, so the fields still on screen go to the account that was
    // shown, not the one just picked.
    prefs_.UpdateSIPToArray(Fields());
    // The edits just written back change the titles too.
    const int selected = iSIPselector->currentIndex();
    prefs_.SetCurrentSIPIndex(selected);
    const bool inside = prefs_.GetSIPFromArray(selected);
    UpdateCredits(selected);
    ShowWorkingCopy();
    // Cleared before any new balance request. Only an account with a login in ext1 fills the
    // credit fields and asks for its balance; otherwise the old balance is cleared.
    iCreditUserName.clear();
    if (inside && !prefs_.Current().ext1.isEmpty()) {
        if (iCreditUser) iCreditUser->setText(prefs_.Current().ext1);
        if (iCreditPass) iCreditPass->setText(prefs_.Current().ext2);
        StartCredit();
    } else if (iCredit) {
        iCredit->clear();
    }
}

void NPrefsWnd::StartCredit() {
    const NPrefs::WorkingCopy& w = prefs_.Current();
    // Does nothing without a login or when the index is past the array. iCreditUserName records
    // which login the request is for, and CreCalc is shown until the answer arrives.
    if (w.ext1.isEmpty() || prefs_.CurrentSIPIndex() >= prefs_.SIPArray().size()) return;
    iCreditUserName = w.ext1;
    if (iCredit) iCredit->setText(Localized(QStringLiteral("CreCalc")));
    StartRequest(kReqOperatorLogin, QVariantList{w.ext1, w.ext2});
}

void NPrefsWnd::CancelRequest() {
    if (iHttpConnector) {
        // deleteLater is used rather than delete. Clearing the pointer makes HasPendingRequest
        // false.
        iHttpConnector->Cancel();
        iHttpConnector->deleteLater();
    }
    iHttpConnector = nullptr;
}

void NPrefsWnd::UpdateCredits(int index) {
    const QVariantList& accounts = prefs_.SIPArray();
    int provider = 0;
    // The provider comes from the account's "Provider" entry. An index out of range gives provider
    // 0, which clears the caption and balance.
    if (index >= 0 && index < accounts.size())
        provider = accounts[index].toMap().value(QStringLiteral("Provider")).toInt();
    if (provider == kProviderKestrio) {
        kit::SetStaticTextFromResource(iCreditCaption, QStringLiteral("PreCredit"));
    } else {
        if (iCreditCaption) iCreditCaption->clear();
        if (iCredit) iCredit->clear();
    }
}

void NPrefsWnd::CheckButtons() {
    // The show button works only while the password is hidden and not empty. Remove is disabled
    // only for the placeholder.
    if (iShowPwd)
        iShowPwd->setEnabled(iPwd && iPwd->echoMode() == QLineEdit::Password &&
                             !iPwd->text().isEmpty());
    if (iRemoveBtn) iRemoveBtn->setEnabled(iSIPselector && SelectedTag(iSIPselector) != 1);
}

void NPrefsWnd::AddAccount() {
    if (!iSIPselector) return;
    Conceal();
    // When the placeholder is shown, what was typed into it becomes the first account. Otherwise
    // adding needs both a server and a user id, or nothing happens.
    const bool placeholder = SelectedTag(iSIPselector) == 1;
    const QString server = iAddress ? iAddress->text().trimmed() : QString();
    const QString user = iUserId ? iUserId->text().trimmed() : QString();
    if (!placeholder && (server.isEmpty() || user.isEmpty())) return;
    // A user adds an account to use it: a new one is registered unless they untick it.
    if (placeholder && iEnabled) iEnabled->setChecked(true);
    // The fields now shown are written to the current account before the new item is made.
    prefs_.UpdateSIPToArray(Fields());

    // A title no item has yet: the server for a first account, else "New account <n>" with the
    // first number that is free.
    QString title = placeholder && !server.isEmpty()
                        ? server
                        : Localized(QStringLiteral("NewAcct")).arg(iSIPselector->count());
    // Example: items "A" and "New account 2" give count 2, so the title is "New account 2". It is
    // taken, so n = 3 gives "New account 3".
    for (int n = iSIPselector->count() + 1; iSIPselector->findText(title) >= 0; ++n)
        title = Localized(QStringLiteral("NewAcct")).arg(n);
    iSIPselector->addItem(title);
    iSIPselector->setItemData(iSIPselector->count() - 1, 0, kItemTag);
    // The placeholder is removed only after the new item exists, so the popup never goes empty in
    // between.
    if (placeholder) iSIPselector->removeItem(0);
    iSIPselector->setCurrentIndex(iSIPselector->count() - 1);
    // The new item is last, so after any removal its index is count − 1.
    prefs_.SetCurrentSIPIndex(iSIPselector->currentIndex());

    // A new account starts blank: the working copy's login (ext1, ext2) and the fields are
    // cleared. Codec(0) already writes the blank fields at the new index; the write below runs
    // only if the array still has no entry there.
    if (!placeholder) {
        prefs_.Current().ext1.clear();
        prefs_.Current().ext2.clear();
        for (QLineEdit* f : {iAddress.data(), iPwd.data(), iUserId.data(), iCallerId.data()})
            if (f) f->clear();
        Codec(0);
        if (iEnabled) iEnabled->setChecked(true);
        if (prefs_.CurrentSIPIndex() >= prefs_.SIPArray().size()) prefs_.UpdateSIPToArray(Fields());
        if (iCreditCaption) iCreditCaption->clear();
        if (iCredit) iCredit->clear();
    }
    for (QWidget* c : std::initializer_list<QWidget*>{iAddress, iUserId, iCallerId, iPwd, iEnabled})
        if (c) c->setEnabled(true);
    if (iAddress) iAddress->setFocus();
    CheckButtons();
}

void NPrefsWnd::RemoveSIP(int returnCode) {
    // Acts only on a confirmed answer (1).
    if (returnCode != 1 || !iSIPselector) return;
    Conceal();
    const bool remains = iSIPselector->count() > 1;
    for (QWidget* c : std::initializer_list<QWidget*>{iAddress, iUserId, iPwd, iEnabled, iCallerId})
        if (c) c->setEnabled(remains);
    const int at = iSIPselector->currentIndex();
    // Before the last account goes, the placeholder is added, so removing the account leaves the
    // placeholder selected.
    if (iSIPselector->count() == 1) {
        iSIPselector->addItem(Localized(QStringLiteral("NoAcct")));
        iSIPselector->setItemData(iSIPselector->count() - 1, 1, kItemTag);
    }
    iSIPselector->removeItem(at);
    QVariantList& accounts = prefs_.SIPArray();
    // Popup items and array entries share indices, so the same index is removed from both.
    if (at >= 0 && at < accounts.size()) accounts.removeAt(at);
    const int selected = iSIPselector->currentIndex();
    // Example: items [A, B] with B removed: A is left at index 0 and is loaded. When only the
    // placeholder is left, the index becomes 0 and −1 is passed to GetSIPFromArray.
    prefs_.SetCurrentSIPIndex(SelectedTag(iSIPselector) == 1 ? 0 : selected);
    prefs_.GetSIPFromArray(SelectedTag(iSIPselector) == 1 ? -1 : selected);
    ShowWorkingCopy();
    UpdateCredits(selected);
}

void NPrefsWnd::NewRegSrv(int returnCode, const QString& host) {
    if (returnCode != 1) return;
    // The host is trimmed before it is set. A refused host is named in the message as typed, and
    // the label is refreshed either way.
    if (!NHttpConnector::SetRegServer(host.trimmed()))
        ShowMessage(QStringLiteral("RegSrvBad"), host);
    ShowRegServer();
}

void NPrefsWnd::ShowRegServer() {
    const QString host = NHttpConnector::RegServer();
    // A placeholder host is shown as RegSrvNone rather than by its value.
    if (iRegSrvName)
        iRegSrvName->setText(telvaro::prefs::IsPlaceholderHost(host)
                                 ? Localized(QStringLiteral("RegSrvNone"))
                                 : host);
}

int NPrefsWnd::GetFreeSIPSlotForUser(const QString& user, const QString& server) {
    if (!iSIPselector) return -1;
    // Example: "bob@host" already listed with 3 items gives "bob@host-3". Only the popup changes,
    // not the array; the result is the new item's index.
    QString title = QStringLiteral("%1@%2").arg(user, server);
    if (iSIPselector->findText(title) >= 0)
        title = QStringLiteral("%1-%2").arg(title).arg(iSIPselector->count());
    const int tag = SelectedTag(iSIPselector);
    iSIPselector->addItem(title);
    iSIPselector->setItemData(iSIPselector->count() - 1, 0, kItemTag);
    if (tag == 1) iSIPselector->removeItem(0);
    return iSIPselector->count() - 1;
}

// --- revealing the password ---

bool NPrefsWnd::Revealed() const {
    // Without a password field nothing counts as revealed.
    return iPwd && iPwd->echoMode() != QLineEdit::Password;
}

void NPrefsWnd::Reveal() {
    // Ignored when already revealed or while the window is busy.
    if (!iPwd || Revealed() || busy_) return;
    QPointer<QLineEdit> field = iPwd;
    // The account shown when the user asked: another one may be shown by the time they answer.
    const int shown = prefs_.CurrentSIPIndex();
    std::weak_ptr<int> alive = alive_;
    authorizer_.IsUserAuthorized(iWindow, [this, alive, field, shown](bool granted) {
        // The answer comes later: it takes effect only if this object still exists, access was
        // granted, and the same field and account are still shown.
        if (!alive.lock() || !granted || !field || field != iPwd ||
            shown != prefs_.CurrentSIPIndex())
            return;
        field->setEchoMode(QLineEdit::Normal);
        if (iShowPwd) iShowPwd->setEnabled(false);
    });
}

void NPrefsWnd::Conceal() {
    // CheckButtons enables the show button again when the field has text.
    if (iPwd) iPwd->setEchoMode(QLineEdit::Password);
    CheckButtons();
}

void NPrefsWnd::TabSelected(int index) {
    // While OK waits for a skin to be copied or a sign-up for its captcha, the page stays.
    if ((busy_ || (iOKBtn && !iOKBtn->isEnabled())) && iTabs && index != shownTab_) {
        const QSignalBlocker quiet(iTabs);
        iTabs->setCurrentIndex(shownTab_);
        return;
    }
    shownTab_ = index;
    Conceal();
    // The provider tab returns before OK is reset to its plain label, leaving the button to
    // ChangeOperator.
    if (iTabs && iTabs->widget(index) == ProviderTab() && iOperator) {
        iOperator->setEnabled(true);
        ChangeOperator();
        return;
    }
    SetOK(QStringLiteral("BtnOK"), kTagOK);
}

void NPrefsWnd::SetOK(const QString& key, int tag) {
    if (!iOKBtn) return;
    iOKBtn->setEnabled(true);
    kit::SetPushButtonTextRes(iOKBtn, key);
    // The tag is stored as the button's "tag" property, next to its label from resource `key`.
    iOKBtn->setProperty("tag", tag);
}

// --- OK and Cancel ---

void NPrefsWnd::Ok(bool confirmed) {
    // Does nothing while a skin install is running or when no window is open.
    if (busy_ || !iWindow) return;
    // After the Plenaro sign-up page the user confirms that the sign-up there is done.
    if (!confirmed && iTabs && iTabs->currentWidget() == ProviderTab() && iWizardChoice &&
        iWizardChoice->checkedId() == 1 && SelectedTag(iOperator) == kProviderPlenaro) {
        // Only one confirmation sheet at a time. Its Yes (kTagConfirm) comes back as
        // PrefsAction(kTagConfirm), which calls Ok(true).
        if (ConfirmSheet() != nullptr) return;
        kit::NSheet* sheet = kit::NSheet::Load(QStringLiteral("Confirm"), iWindow);
        if (sheet == nullptr) return;
        if (auto* message = kit::ViewWithTag<QLabel>(sheet->Content(), 1))
            message->setText(Localized(QStringLiteral("PLConfirm")));
        confirmSheet_ = sheet;
        std::weak_ptr<int> alive = alive_;
        sheet->Begin([this, alive](int rc) {
            if (alive.lock() && rc == kTagConfirm) PrefsAction(kTagConfirm);
        });
        return;
    }
    // A port the store would silently replace is refused here, so the user sees why.
    const QString port = iPort ? iPort->text().trimmed() : prefs_.PortText();
    // The port must be 1 to 5 digits and between 1 and 65535. Example: " 5060 " passes after
    // trimming, while "0", "70000" and "123456" are refused.
    bool number = !port.isEmpty() && port.size() <= 5;
    for (QChar c : port) number = number && c.isDigit();
    if (!number || port.toInt() < 1 || port.toInt() > 65535) {
        ShowMessage(QStringLiteral("PortBad"), port);
        if (iPort) iPort->setFocus();
        return;
    }
    const QString title = SelectedSkin();
    // A title starting with '*' is a skin chosen from a folder (iChangeSkinTo) and not yet
    // installed. It is copied first, and the window waits with OK disabled.
    if (title != prefs_.CurrentSkin() && title.startsWith(QLatin1Char('*')) &&
        !iChangeSkinTo.isEmpty()) {
        // Copying a skin may take a while: off the GUI thread, with the window waiting.
        busy_ = true;
        if (iOKBtn) iOKBtn->setEnabled(false);
        const QString folder = iChangeSkinTo;
        NSkinSource* skins = &skins_;
        telvaro::platform::RunInBackground(
            this, [skins, folder] { return skins->InstallSkin(folder); },
            [this](int result) {
                busy_ = false;
                if (iOKBtn) iOKBtn->setEnabled(true);
                // The result is applied only if the window still exists.
                if (iWindow) FinishOk(result);
            });
        return;
    }
    // −1 means no install was tried. A '*' skin with no folder then fails in FinishOk, because
    // only result 0 counts.
    FinishOk(-1);
}

void NPrefsWnd::FinishOk(int installResult) {
    // ApplyValues reads the install's outcome from here.
    const int kept = installResult;
    if (iSkinSelector && SelectedSkin() != prefs_.CurrentSkin()) {
        const QString title = SelectedSkin();
        bool applied = false;
        QString name = title;
        if (title.startsWith(QLatin1Char('*'))) {
            // Example: folder "/x/Blue" is installed as "Blue", and that name is what gets stored.
            // The built-in look (tag 1) is restored through LoadFromNib instead of ChangeSkin.
            name = QFileInfo(iChangeSkinTo).fileName();
            applied = kept == 0 && iDelegate && iDelegate->ChangeSkin(name);
        } else if (SelectedTag(iSkinSelector) == 1) {
            applied = iDelegate && iDelegate->LoadFromNib(true, true);
        } else {
            applied = iDelegate && iDelegate->ChangeSkin(title);
        }
        if (applied) {
            prefs_.SetCurrentSkin(name);
        } else {
            // The window closes: the message stands on its own.
            ShowMessage(QStringLiteral("SkinFailed"), name, false);
            SelectCurrentSkin();
        }
    }
    // Runs before the owner is called, so the working copy and the store already hold the window's
    // values.
    ApplyValues();
    // Registration happens only for a marked account edit with accounts present. The shown fields
    // are written once more first. The owner's unregistration and apply calls run on every OK.
    if (prefs_.SIPChanged() && !prefs_.SIPArray().isEmpty()) {
        if (iSIPselector && SelectedTag(iSIPselector) != 1) prefs_.UpdateSIPToArray(Fields());
        if (iDelegate) iDelegate->Register();
    }
    if (iDelegate) {
        iDelegate->UnregAcctRemoved();
        iDelegate->PrefsApplied();
    }
    telvaro::engine::Engine::SetCodecPreference(iCodecVal);
    Close(true);
}

void NPrefsWnd::ApplyValues() {
    NPrefs::WorkingCopy& w = prefs_.Current();
    const NPrefs::AccountFields f = Fields();
    w.server = f.server;
    w.userId = f.userId;
    w.password = f.password;
    w.callerId = f.callerId;
    w.enabled = f.enabled;
    if (iSTUN) prefs_.SetSTUNServer(iSTUN->text().trimmed());
    if (iPort) prefs_.SetPortText(iPort->text());
    // Example: user "bob" and server "pbx" give identity "sip:bob@pbx", registrar "sip:pbx" and
    // route "pbx". The realm is cleared.
    w.identity = QStringLiteral("sip:%1@%2").arg(w.userId, w.server);
    w.realm.clear();
    w.registrar = QStringLiteral("sip:%1").arg(w.server);
    w.route = w.server;
    iCodecVal = f.codec;
    w.codec = f.codec;
    // A chosen device that is unplugged stays the choice; the default only stands in for it.
    const qint64 in = inputMissing_ || !iMicrophone || iMicrophone->count() == 0
                          ? wantedInput_
                          : iMicrophone->currentData(kItemObject).toLongLong();
    const qint64 out = outputMissing_ || !iSpeaker || iSpeaker->count() == 0
                           ? wantedOutput_
                           : iSpeaker->currentData(kItemObject).toLongLong();
    prefs_.SetDevices(static_cast<unsigned>(in), static_cast<unsigned>(out));
    // The Kestrio login is stored only when both credit fields exist.
    if (iCreditUser && iCreditPass)
        prefs_.SetKestrioLogin(iCreditUser->text(), iCreditPass->text());
}

void NPrefsWnd::Cancel() {
    if (!iWindow) return;
    // Passed to PrefsResponseHandler as an operator-login answer with code 0 and no data, then
    // closed without saving, so the store is reread.
    PrefsResponseHandler(kReqOperatorLogin, 0, {});
    Close(false);
}

void NPrefsWnd::ShowMessage(const QString& key, const QString& param, bool onWindow) {
    // Kept in lastMessage_ and logged at Info level. With `onWindow` false the caution sheet has
    // no parent window.
    lastMessage_ = NQuestion::FormatMessage(key, param);
    lg::Write(lg::Level::Info, lg::Category::Prefs, lastMessage_.toStdString());
    NQuestion::ShowSheet(lastMessage_, 1, NQuestion::kCaution, onWindow ? iWindow : nullptr);
}
