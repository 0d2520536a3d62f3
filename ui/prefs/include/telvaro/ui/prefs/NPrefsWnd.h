// The preferences window: the SIP accounts, codec, RTP port, STUN server, skin, ring tone and
// sound devices, edited over the preference store (NPrefs) and handed to the main window's
// controller on OK. Main thread only.
#pragma once

#include <QButtonGroup>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QProgressBar>
#include <QStackedWidget>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

#include "telvaro/prefs/NPrefs.h"
#include "telvaro/prefs/ring_tone.h"
#include "telvaro/prefs/web/NHttpConnector.h"
#include "telvaro/ui/prefs/web_pane.h"
#include "telvaro/ui/prefs/web_view.h"

class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QTabWidget;
class QValidator;
class QWidget;
class SoundDevice;

namespace telvaro::ui {
class Authorizer;
class NSheet;
}  // namespace telvaro::ui

// What the window asks of its owner, the main window's controller.
class NPrefsOwner {
  public:
    virtual ~NPrefsOwner() = default;
    // Registers every enabled account (the engine starts when it must).
    virtual void Register() = 0;
    // Unregisters the identities whose account is gone or disabled.
    virtual void UnregAcctRemoved() = 0;
    // Takes the RTP port text and the sound devices into the running engine.
    virtual void PrefsApplied() = 0;
    // Applies installed skin `name`; true when it was applied.
    virtual bool ChangeSkin(const QString& name) = 0;
    // Reloads the window with the built-in look.
    virtual bool LoadFromNib(bool keep, bool show) = 0;
};

// The skin engine as the skin chooser sees it.
class NSkinSource {
  public:
    virtual ~NSkinSource() = default;
    // The installed skins' names, as the popup lists them.
    virtual QStringList GetSkins() = 0;
    // The folder of installed skin `name`; empty when there is none.
    virtual QString SkinFolder(const QString& name) = 0;
    // Empty when `folder` is a complete skin, else why not.
    virtual QString CheckSkin(const QString& folder) = 0;
    // Copies `folder` into the user's skins: 0 on success. Blocks: called off the GUI thread.
    virtual int InstallSkin(const QString& folder) = 0;
    // Where the skin's element `name` stands (skin coordinates, origin at the bottom left).
    virtual QPointF GetObjectPos(const QString& name, const QString& folder) = 0;
};

class NPrefsWnd : public QObject, public NHttpRequester, private telvaro::ui::WebViewEvents {
    Q_OBJECT
  public:
    // Control tags of the window.
    enum Tag {
        kTagSignup = 2,
        kTagOK = 4,
        kTagCancel = 5,
        kTagAccount = 6,
        kTagRegServer = 7,
        kTagEnabled = 10,
        kTagSheetNo = 17,
        kTagSheetYes = 18,
        kTagWebBack = 15,
        kTagKSSignup = 16,
        kTagRemove = 19,
        kTagAdd = 20,
        kTagShowPwd = 21,
        kTagWizardStep = 23,
        kTagWizardChoice = 25,
        kTagConfirm = 26,
        kTagServer = 101,
        kTagUserId = 102,
        kTagPassword = 103,
        kTagCallerId = 104,
        kTagPort = 106,
        kTagSTUN = 107,
        kTagSkin = 108,
        kTagSkinView = 109,
        kTagCodec0 = 110,  // the codec buttons: 110 + codec (0 all, 1 PCMU, 2 PCMA, 3 GSM, 4 G726)
        kTagRing = 115,
        kTagMicrophone = 116,
        kTagSpeaker = 117,
        kTagTabs = 120,
        kTagCreditUser = 130,
        kTagCreditPass = 131,
        kTagCreditCaption = 132,
        kTagCredit = 133,
        kTagDescription = 140,
        kTagRegServerName = 141,
        kTagNotice = 150,
        kTagOperator = 160,
        kTagRegisterView = 161,
        kTagSProgress = 162,
        kTagWizard = 170,
        kTagUserPassView = 171,
        kTagQivoView = 172,
        kTagKSView = 173,
        kTagCreditsView = 174,
        kTagWebText = 175,
        kTagWebProgress = 176,
        kTagWebPlace = 177,
    };
    // Tags inside a sign-up form.
    enum FormTag {
        kFormUser = 100,
        kFormPass = 101,
        kFormPass2 = 102,
        kFormEmail = 103,
        kFormKSFirst = 104,  // first name; then last name, company, address, postal code, city,
                             // phone and tax number up to 111
        kFormCountry = 112,
        kFormSex = 113,
        kFormMessage = 120,
        kFormUserLabel = 200,
        kFormPassLabel = 201,
        kFormPass2Label = 202,
        kFormEmailLabel = 203,
        kFormPictLabel = 230,
        kFormPictText = 231,
        kFormPict = 232,
    };
    // The popup items' roles: their tag and the object they stand for (a device id).
    static constexpr int kItemTag = Qt::UserRole;
    static constexpr int kItemObject = Qt::UserRole + 1;

    // A folder or file chooser: calls `done` with the chosen path, or an empty one when the user
    // cancelled. The default opens a window-modal QFileDialog.
    using Chooser =
        std::function<void(QWidget* window, bool folder, std::function<void(QString)> done)>;

    // Sets the codec preference from the stored accounts, as OK would.
    NPrefsWnd(NPrefs& prefs, NSkinSource& skins, telvaro::ui::Authorizer& authorizer,
              QObject* parent = nullptr);
    ~NPrefsWnd() override;

    void SetDelegate(NPrefsOwner* owner) { iDelegate = owner; }
    void SetChooser(Chooser chooser) { chooser_ = std::move(chooser); }

    // Loads the window on first use, fills it and brings it to the front.
    void Show();
    QWidget* Window() const { return iWindow; }

    // --- actions ---
    void PrefsAction(int tag);
    void Codec(int tag);
    void ApplyValues();
    void AddAccount();
    void RemoveSIP(int returnCode);
    void NewRegSrv(int returnCode, const QString& host);
    void CheckButtons();
    void UpdateCredits(int index);
    // Refills the device popups: `input` and `output` are the wanted ids (-1 for none).
    void UpdateSoundDeviceList(qint64 input, qint64 output);
    // A device came or went: the lists are read again, keeping the user's choice.
    void DeviceListChanged();
    int GetFreeSIPSlotForUser(const QString& user, const QString& server);
    void Skin();
    void SkinChosen(const QString& folder);
    void ShowSkin(const QString& folder);
    void RingTone();
    // Copies the chosen file on a thread of its own; RingCopied takes the outcome.
    void RingChosen(const QString& file);
    void RingCopied(const telvaro::prefs::RingCopyResult& result);
    // Ring-tone copies under way.
    int RingCopies() const { return ringCopies_; }
    void TabSelected(int index);
    void TextChanged(int tag);
    void PrefsResponseHandler(int type, int code, const QVariantList& data) override;

    // --- the provider tab ---
    void SetOperators();
    void ChangeOperator();
    void SetWizardProvider(int provider);
    void AssignVariablesAndSetUser(bool setUser);
    bool CheckRegField();
    void StartKSRegistrationAndSetUser(bool setUser);
    void OpenWeb(int choice);
    void RefreshWeb(int choice);
    void EndOfThread();
    void RegFinished(int returnCode);
    void WizardStep();
    void WizardChoiceChanged();

    // --- what tests look at ---
    bool Revealed() const;
    bool Busy() const { return busy_; }
    const QString& LastMessage() const { return lastMessage_; }
    const QString& ChangeSkinTo() const { return iChangeSkinTo; }
    int CodecVal() const { return iCodecVal; }
    bool HasPendingRequest() const { return iHttpConnector != nullptr; }
    QWidget* Control(int tag) const;
    // The page shown in the provider tab's form area.
    QWidget* CurrentView() const { return iCurrentView; }
    QButtonGroup* WizardChoice() const { return iWizardChoice; }
    // The result sheet while it is shown.
    telvaro::ui::NSheet* ResultSheet() const;
    // The Plenaro confirmation while it is shown.
    telvaro::ui::NSheet* ConfirmSheet() const;
    const QString& KSToken() const { return iKSToken; }
    // The embedded web view's widget; null while pages go to the browser.
    QWidget* WebViewWidget() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void FindControls();
    void AwakeFromNib();
    void FillAccounts();
    void FillSkins();
    void FillRingTones();
    void ShowWorkingCopy();
    void ShowAccount();
    void StartCredit();
    void ShowRegServer();
    void CancelRequest();
    void Reveal();
    void Conceal();
    // `confirmed`: the user already answered the Plenaro confirmation.
    void Ok(bool confirmed = false);
    void FinishOk(int installResult);
    void Cancel();
    void Close(bool save);
    void SelectItemWithTag(QComboBox* popup, int tag);
    void SelectCurrentSkin();
    // The skin name of the chosen item ("iPod" for the built-in look), and an item by skin name.
    QString SelectedSkin() const;
    int IndexOfSkin(const QString& name) const;
    void SelectStoredRing();
    void ShowMessage(const QString& key, const QString& param = {}, bool onWindow = true);
    NPrefs::AccountFields Fields() const;
    int SelectedTag(QComboBox* popup) const;
    void FillDevices(QComboBox* popup, bool input, qint64 wanted, bool* missing);
    void Choose(bool folder, std::function<void(QString)> done);
    void FindProviderControls();
    void StartRequest(int type, const QVariantList& args);
    void ShowView(QWidget* view);
    void SetOK(const QString& key, int tag);
    void QivoSignup();
    void KSSignup();
    void NewAccount(const QVariantList& data);
    void ShowResult(int buttonTag);
    void ShowCaptcha(const QVariantList& data);
    void ShowBalance(const QVariantList& data);
    QWidget* TabWithIdentifier(const char* identifier) const;
    QWidget* AccountsTab() const;
    QWidget* ProviderTab() const;
    QWidget* FormView(int tag) const;
    // --- the embedded web view's reports ---
    void PageStarted() override;
    void ResourceStarted() override;
    void PageProgress(int percent) override;
    void PageFinished(bool ok) override;
    void NewWindow(const QUrl& url) override;
    void CertificateRefused(const QUrl& url, const QString& why) override;
    void ShowDeterminate();

    NPrefs& prefs_;
    NSkinSource& skins_;
    telvaro::ui::Authorizer& authorizer_;
    NPrefsOwner* iDelegate = nullptr;
    Chooser chooser_;

    QPointer<QWidget> iWindow;
    QPointer<QTabWidget> iTabs;
    QPointer<QComboBox> iSIPselector;
    QPointer<QLineEdit> iAddress, iUserId, iPwd, iCallerId, iPort, iSTUN;
    QPointer<QAbstractButton> iEnabled, iAddBtn, iRemoveBtn, iShowPwd, iOKBtn;
    QPointer<QAbstractButton> iCodec[5];
    QPointer<QComboBox> iSkinSelector, iRingSelector, iMicrophone, iSpeaker;
    QPointer<QLabel> iSkinView, iCreditCaption, iCredit, iNotice, iRegSrvName;
    QPointer<QLineEdit> iCreditUser, iCreditPass;
    QPointer<NHttpConnector> iHttpConnector;

    // The provider tab.
    QPointer<QComboBox> iOperator;
    QPointer<QStackedWidget> iRegisterView;
    QPointer<QWidget> iWizard, iQivoView, iKSView, iCreditsView, iCurrentView, iUserPassView;
    QPointer<QAbstractButton> iWebButton;
    QPointer<QProgressBar> iSProgress, iProgress;
    QPointer<QWidget> iWebPlace;
    QPointer<QLabel> iDescription, iDescription2, iWebText, iPict;
    QPointer<QButtonGroup> iWizardChoice;
    QPointer<QLineEdit> iSUser, iSPass, iSPass2, iSEmail, iPictTxt;
    QPointer<QComboBox> iSCountry, iSSex;
    // The sign-up name and password fields' editor rule: ASCII only.
    QPointer<QValidator> asciiOnly_;
    QPointer<QLineEdit> iKSFields[8];
    QPointer<telvaro::ui::NSheet> resultSheet_, confirmSheet_;
    DesktopWebPane webPane_;
    std::unique_ptr<telvaro::ui::WebView> webView_;
    // The module or the engine is missing: this window's pages go to the browser.
    bool noWebView_ = false;
    bool pageLoading_ = false;
    int iOperatorIdx = 0;
    int iCurrentOperator = 0;
    QString iKSToken, iKSuser0, iKSpass0;
    bool iRegOK = false;
    bool iRegError = false;
    bool iCreditOK = false;
    std::unique_ptr<SoundDevice> deviceWatcher_;

    int iCodecVal = 0;
    QString iChangeSkinTo;
    QString iCreditUserName;
    QString notice_;
    QString lastMessage_;
    // The devices the user chose; kept while they are unplugged so they come back with them.
    qint64 wantedInput_ = 0;
    qint64 wantedOutput_ = 0;
    bool inputMissing_ = false;
    bool outputMissing_ = false;
    int ringCopies_ = 0;
    int shownTab_ = 0;
    bool busy_ = false;
    bool closing_ = false;
    bool filling_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
