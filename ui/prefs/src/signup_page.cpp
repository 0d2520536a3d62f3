// The provider tab of the preferences window: the provider popup, the wizard, the sign-up forms,
// the providers' web pages (embedded, or in the browser) and the replies of the sign-up and balance
// requests.
#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTabWidget>
#include <QValidator>

#include "telvaro/platform/log.h"
#include "telvaro/platform/strings/strings.h"
#include "telvaro/prefs/signup.h"
#include "telvaro/prefs/web_hosts.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/prefs/NPrefsWnd.h"

using telvaro::strings::Localized;
namespace kit = telvaro::ui;
namespace lg = telvaro::log;
namespace sp = telvaro::prefs;

namespace {

// The text a wizard view was loaded with, placeholders and all.
constexpr const char* kOriginalText = "originalText";

// A null label is ignored; only the text colour in the label's own palette changes.
void SetLabelColor(QLabel* label, const QColor& color) {
    if (label == nullptr) return;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

// A missing field reads as empty, so checks count it as unfilled.
QString Text(const QLineEdit* field) {
    return field ? field->text() : QString();
}

// The sign-up name and passwords go to the providers as ASCII: an edit (typed or pasted) that
// would bring in anything else is refused whole.
class AsciiOnly : public QValidator {
  public:
    using QValidator::QValidator;
    // A single character above 0x7f makes the whole edit Invalid, so pasting "café" leaves the
    // field unchanged; empty text passes.
    State validate(QString& text, int&) const override {
        for (QChar c : text)
            if (c.unicode() > 0x7f) return Invalid;
        return Acceptable;
    }
};

// Length limits that AssignVariablesAndSetUser puts on the user field and on both password fields.
constexpr int kSignupUserMax = 32;
constexpr int kSignupPassMax = 16;

}  // namespace

// Null unless a sheet was kept and is visible right now.
kit::NSheet* NPrefsWnd::ResultSheet() const {
    return resultSheet_ && resultSheet_->isVisible() ? resultSheet_.data() : nullptr;
}

kit::NSheet* NPrefsWnd::ConfirmSheet() const {
    return confirmSheet_ && confirmSheet_->isVisible() ? confirmSheet_.data() : nullptr;
}

// Looks inside the page last shown by ShowView; null before any page is shown.
QWidget* NPrefsWnd::FormView(int tag) const {
    return iCurrentView ? kit::ViewWithTag(iCurrentView, tag) : nullptr;
}

// Binds the provider tab's controls by tag and prepares them once. The description's first text
// and font are saved for ChangeOperator to restore, and the wizard's radio buttons become a group.
// Its placeholder texts are saved so SetWizardProvider can render them again for each provider.
// Ends with the wizard rendered for no provider.
void NPrefsWnd::FindProviderControls() {
    QWidget* p = ProviderTab();
    iOperator = kit::ViewWithTag<QComboBox>(p, kTagOperator);
    iRegisterView = kit::ViewWithTag<QStackedWidget>(p, kTagRegisterView);
    iSProgress = kit::ViewWithTag<QProgressBar>(p, kTagSProgress);
    iWebButton = kit::ViewWithTag<QAbstractButton>(p, kTagWebBack);
    iDescription = kit::ViewWithTag<QLabel>(p, kTagDescription);
    if (iDescription) {
        iDescription->setProperty(kOriginalText, iDescription->text());
        iDescription->setProperty("originalFont", iDescription->font());
    }
    iWizard = kit::ViewWithTag(p, kTagWizard);
    iUserPassView = kit::ViewWithTag(p, kTagUserPassView);
    iQivoView = kit::ViewWithTag(p, kTagQivoView);
    iKSView = kit::ViewWithTag(p, kTagKSView);
    iCreditsView = kit::ViewWithTag(p, kTagCreditsView);
    iWebText = kit::ViewWithTag<QLabel>(p, kTagWebText);
    iProgress = kit::ViewWithTag<QProgressBar>(p, kTagWebProgress);
    iWebPlace = kit::ViewWithTag(p, kTagWebPlace);
    if (iKSView) {
        // The Kestrio form's eight fields sit on consecutive tags, and KSSignup sends them in this
        // order.
        for (int i = 0; i < 8; ++i)
            iKSFields[i] = kit::ViewWithTag<QLineEdit>(iKSView, kFormKSFirst + i);
        iPict = kit::ViewWithTag<QLabel>(iKSView, kFormPict);
        iPictTxt = kit::ViewWithTag<QLineEdit>(iKSView, kFormPictText);
    }
    // The sex popups: the item tagged 1 is "M".
    for (QWidget* form : {iQivoView.data(), iKSView.data()}) {
        if (auto* sex = form ? kit::ViewWithTag<QComboBox>(form, kFormSex) : nullptr)
            for (int i = 0; i < sex->count(); ++i) sex->setItemData(i, i + 1, kItemTag);
    }
    if (iWizard) {
        // The radio group: its cells carry the choices 1 to 4.
        iWizardChoice = new QButtonGroup(iWizard);
        for (QAbstractButton* b : iWizard->findChildren<QAbstractButton*>()) {
            // A button without a positive cell property stays out of the group.
            const int cell = b->property("cell").toInt();
            if (cell > 0) iWizardChoice->addButton(b, cell);
        }
        // Checking cell 1 gives the group a choice before any click; setChecked does not emit
        // idClicked.
        if (QAbstractButton* first = iWizardChoice->button(1)) first->setChecked(true);
        connect(iWizardChoice, &QButtonGroup::idClicked, this,
                [this] { PrefsAction(kTagWizardChoice); });
        // The texts are rendered from what the window file gave, so a text that merely
        // contains a provider's name is never rewritten.
        for (QWidget* v : iWizard->findChildren<QWidget*>()) {
            QString text;
            if (auto* b = qobject_cast<QAbstractButton*>(v))
                text = b->text();
            else if (auto* l = qobject_cast<QLabel*>(v))
                text = l->text();
            else if (auto* g = qobject_cast<QGroupBox*>(v))
                text = g->title();
            if (text.contains(QLatin1String("-APP-")) || text.contains(QLatin1String("-PROV-")))
                v->setProperty(kOriginalText, text);
        }
    }
    if (iOperator) connect(iOperator, &QComboBox::activated, this, [this] { ChangeOperator(); });
    if (iWebButton)
        connect(iWebButton, &QAbstractButton::clicked, this, [this] { PrefsAction(kTagWebBack); });
    SetWizardProvider(0);
}

// Each provider is inserted at the top, so they end up as Plenaro, Qivo, Kestrio above any preset
// rows, each tagged with its provider constant. With three or more rows, Plenaro is selected.
void NPrefsWnd::SetOperators() {
    if (iOperator) {
        const std::pair<const char*, int> providers[] = {{"KSOper", kProviderKestrio},
                                                         {"QivoOper", kProviderQivo},
                                                         {"PLOper", kProviderPlenaro}};
        for (const auto& [key, tag] : providers) {
            iOperator->insertItem(0, Localized(QString::fromLatin1(key)));
            iOperator->setItemData(0, tag, kItemTag);
        }
        if (iOperator->count() >= 3) iOperator->setCurrentIndex(0);
    }
    if (iAddress) iAddress->setReadOnly(false);
    if (iAddBtn) iAddBtn->setEnabled(true);
}

// A null page changes nothing, so iCurrentView and the form lookups keep using the last page.
void NPrefsWnd::ShowView(QWidget* view) {
    if (!iRegisterView || view == nullptr) return;
    iRegisterView->setCurrentWidget(view);
    iCurrentView = view;
}

// Kestrio and Plenaro lead to the wizard, with OK as Next and choice 3 enabled; Qivo leads to its
// form, with OK as Send. Any other tag shows no new page yet still becomes iCurrentOperator. In
// every case the description is reset and the form fields are looked up again in whatever page is
// shown, filling the stored user.
void NPrefsWnd::ChangeOperator() {
    const int tag = SelectedTag(iOperator);
    QWidget* page = nullptr;
    if (tag == kProviderKestrio || tag == kProviderPlenaro) {
        SetOK(QStringLiteral("BtnNext"), kTagWizardStep);
        if (iWizardChoice && iWizardChoice->button(3)) iWizardChoice->button(3)->setEnabled(true);
        SetWizardProvider(tag);
        page = iWizard;
    } else if (tag == kProviderQivo) {
        page = iQivoView;
        SetOK(QStringLiteral("BtnSend"), kTagSignup);
    }
    if (iWebButton) iWebButton->hide();
    // The Kestrio form's note and the last result go with the page they were shown on.
    if (iDescription) {
        iDescription->setText(iDescription->property(kOriginalText).toString());
        iDescription->setFont(iDescription->property("originalFont").value<QFont>());
    }
    ShowView(page);
    iCurrentOperator = tag;
    AssignVariablesAndSetUser(true);
}

// Kestrio and Plenaro get their names and 0 gets an empty one; any other value changes nothing.
// Each saved text is rendered from the original, not from the current text, with the application
// and provider names.
void NPrefsWnd::SetWizardProvider(int provider) {
    QString name;
    if (provider == kProviderKestrio)
        name = QStringLiteral("Kestrio");
    else if (provider == kProviderPlenaro)
        name = QStringLiteral("Plenaro");
    else if (provider != 0)
        return;
    if (!iWizard) return;
    const QString app = QCoreApplication::applicationName();
    for (QWidget* v : iWizard->findChildren<QWidget*>()) {
        const QVariant original = v->property(kOriginalText);
        if (!original.isValid()) continue;
        const QString text = sp::RenderWizardText(original.toString(), app, name);
        if (auto* b = qobject_cast<QAbstractButton*>(v))
            b->setText(text);
        else if (auto* l = qobject_cast<QLabel*>(v))
            l->setText(text);
        else if (auto* g = qobject_cast<QGroupBox*>(v))
            g->setTitle(text);
    }
    // The login view belongs to Kestrio's account page.
    if (iUserPassView)
        iUserPassView->setVisible(provider == kProviderKestrio && iWizardChoice &&
                                  iWizardChoice->checkedId() == 2);
}

// Looks the sign-up fields up again in the page now shown; a field the page lacks becomes null, so
// all later uses check for it. One AsciiOnly validator, made once and owned by the window, serves
// the user field and both password fields. The country list is refilled each time and set to the
// user's country when that index is in range.
void NPrefsWnd::AssignVariablesAndSetUser(bool setUser) {
    QWidget* v = iCurrentView;
    auto find = [v](int tag) { return v ? kit::ViewWithTag(v, tag) : nullptr; };
    iSUser = qobject_cast<QLineEdit*>(find(kFormUser));
    iSPass = qobject_cast<QLineEdit*>(find(kFormPass));
    iSPass2 = qobject_cast<QLineEdit*>(find(kFormPass2));
    iSEmail = qobject_cast<QLineEdit*>(find(kFormEmail));
    iSCountry = qobject_cast<QComboBox*>(find(kFormCountry));
    iSSex = qobject_cast<QComboBox*>(find(kFormSex));
    iDescription2 = qobject_cast<QLabel*>(find(kFormMessage));
    if (!asciiOnly_) asciiOnly_ = new AsciiOnly(iWindow);
    for (QLineEdit* field : {iSUser.data(), iSPass.data(), iSPass2.data()}) {
        if (field == nullptr) continue;
        field->setMaxLength(field == iSUser ? kSignupUserMax : kSignupPassMax);
        field->setValidator(asciiOnly_);
    }
    if (iSUser) iSUser->setFocus();
    if (iSCountry) {
        iSCountry->clear();
        iSCountry->addItems(sp::CountryNames());
        const int own = sp::GetUserCountry();
        if (own >= 0 && own < iSCountry->count()) iSCountry->setCurrentIndex(own);
    }
    // Only a non-empty stored sign-up name replaces what is typed.
    if (setUser && iSUser) {
        const QString user = sp::SignupUserName();
        if (!user.isEmpty()) iSUser->setText(user);
    }
    // A typed address survives a new captcha.
    if (iSEmail && (setUser || iSEmail->text().isEmpty())) iSEmail->setText(sp::SignupEmail());
}

// Colours each required label black or red, so every missing entry is marked in one pass. The
// passwords must match and not be empty, and the user and email must be filled. A form with a
// captcha label also needs its answer, and without it the check fails at once. With password abc
// and repeat abd, both password labels turn red and the result is false.
bool NPrefsWnd::CheckRegField() {
    QWidget* v = iCurrentView;
    if (v == nullptr) return false;
    auto label = [v](int tag) { return kit::ViewWithTag<QLabel>(v, tag); };
    bool ok = true;
    const QString pass = Text(iSPass);
    const bool same = !pass.isEmpty() && pass == Text(iSPass2);
    for (int tag : {kFormPassLabel, kFormPass2Label})
        SetLabelColor(label(tag), same ? Qt::black : Qt::red);
    ok = ok && same;
    const bool user = !Text(iSUser).isEmpty();
    SetLabelColor(label(kFormUserLabel), user ? Qt::black : Qt::red);
    ok = ok && user;
    const bool email = !Text(iSEmail).isEmpty();
    SetLabelColor(label(kFormEmailLabel), email ? Qt::black : Qt::red);
    ok = ok && email;
    if (QLabel* pict = label(kFormPictLabel)) {
        if (Text(iPictTxt).isEmpty()) {
            SetLabelColor(pict, Qt::red);
            return false;
        }
        SetLabelColor(pict, Qt::blue);
    }
    return ok;
}

void NPrefsWnd::StartRequest(int type, const QVariantList& args) {
    CancelRequest();
    // A new exchange starts without the outcome of the last one.
    iRegOK = iRegError = iCreditOK = false;
    // Gives null when the values cannot be sent; the code-0 reply below then runs EndOfThread with
    // every outcome flag false, which shows PRNoSrv.
    iHttpConnector = NHttpConnector::initWithArray(this, type, args);
    // Values that cannot be sent end the exchange at once, as no answer would.
    if (!iHttpConnector) PrefsResponseHandler(type, 0, {});
}

// Sends the Qivo sign-up only when the form checks out and Qivo is selected, with the operator
// popup locked until EndOfThread. The values go as user, password, M or F, country name and email.
void NPrefsWnd::QivoSignup() {
    if (!CheckRegField()) return;
    kit::StartProgress(iSProgress);
    CancelRequest();
    iOperatorIdx = SelectedTag(iOperator);
    if (iOperatorIdx != kProviderQivo) return;
    if (iOperator) iOperator->setEnabled(false);
    const QString sex = SelectedTag(iSSex) == 1 ? QStringLiteral("M") : QStringLiteral("F");
    StartRequest(kReqProviderSignup,
                 {Text(iSUser), Text(iSPass), sex, iSCountry ? iSCountry->currentText() : QString(),
                  Text(iSEmail)});
}

// Shows the Kestrio form and asks for a ticket, whose code-2 reply brings the captcha and the
// token KSSignup needs. Send stays disabled until a reply arrives, since PrefsResponseHandler
// enables OK on every reply. With setUser false the typed fields are kept, as when RegFinished
// starts over.
void NPrefsWnd::StartKSRegistrationAndSetUser(bool setUser) {
    ShowView(iKSView);
    AssignVariablesAndSetUser(setUser);
    iOperatorIdx = SelectedTag(iOperator);
    SetOK(QStringLiteral("BtnSend"), kTagKSSignup);
    if (iOKBtn) iOKBtn->setEnabled(false);
    if (iDescription) {
        QFont font = iDescription->font();
        font.setPointSize(13);
        iDescription->setFont(font);
        kit::SetStaticTextFromResource(iDescription, QStringLiteral("KSmsg"));
    }
    StartRequest(kReqOperatorTicket, {});
    kit::StartProgress(iSProgress);
}

// The user and password are kept apart because NewAccount reads them after the reply arrives. The
// fifteen values go as token, captcha answer, user, password, the eight form fields with the email
// after the sixth, then M or F and the country name.
void NPrefsWnd::KSSignup() {
    if (!CheckRegField()) return;
    kit::StartProgress(iSProgress);
    if (iOKBtn) iOKBtn->setEnabled(false);
    iKSuser0 = Text(iSUser);
    iKSpass0 = Text(iSPass);
    if (iOperator) iOperator->setEnabled(false);
    const QString sex = SelectedTag(iSSex) == 1 ? QStringLiteral("M") : QStringLiteral("F");
    QVariantList args{iKSToken, Text(iPictTxt), iKSuser0, iKSpass0};
    for (int i = 0; i < 8; ++i) {
        args << Text(iKSFields[i]);
        if (i == 5) args << Text(iSEmail);  // after the city
    }
    args << sex << (iSCountry ? iSCountry->currentText() : QString());
    StartRequest(kReqOperatorNewAccount, args);
}

// Choice 3, for any provider, opens the accounts tab and adds an account. Kestrio maps choice 1 to
// its sign-up form and choice 2 to web page 1. Plenaro maps choices 1, 2 and 4 to pages 0, 1 and
// 2. Other pairs do nothing.
void NPrefsWnd::WizardStep() {
    const int choice = iWizardChoice ? iWizardChoice->checkedId() : -1;
    const int provider = SelectedTag(iOperator);
    if (choice == 3) {
        if (iTabs) {
            if (QWidget* accounts = TabWithIdentifier("2")) iTabs->setCurrentWidget(accounts);
        }
        AddAccount();
        return;
    }
    if (provider == kProviderKestrio) {
        if (choice == 1) {
            if (iWebButton) iWebButton->show();
            StartKSRegistrationAndSetUser(true);
        } else if (choice == 2) {
            OpenWeb(1);
        }
    } else if (provider == kProviderPlenaro) {
        if (choice == 1)
            OpenWeb(0);
        else if (choice == 2)
            OpenWeb(1);
        else if (choice == 4)
            OpenWeb(2);
    }
}

// For providers other than Plenaro, the login view shows only on choice 2, filled from the current
// account's ext1 and ext2 when ext1 is set.
void NPrefsWnd::WizardChoiceChanged() {
    if (SelectedTag(iOperator) == kProviderPlenaro || !iWizardChoice) return;
    const bool login = iWizardChoice->checkedId() == 2;
    if (iUserPassView) iUserPassView->setVisible(login);
    if (!login) return;
    const NPrefs::WorkingCopy& w = prefs_.Current();
    if (!w.ext1.isEmpty()) {
        if (iCreditUser) iCreditUser->setText(w.ext1);
        if (iCreditPass) iCreditPass->setText(w.ext2);
    }
    if (iCreditUser) iCreditUser->setFocus();
}

// Locks the provider popup, shows the back button and the web page, and turns OK back into a plain
// OK.
void NPrefsWnd::OpenWeb(int choice) {
    if (iOperator) iOperator->setEnabled(false);
    if (iWebButton) iWebButton->show();
    ShowView(iCreditsView);
    RefreshWeb(choice);
    SetOK(QStringLiteral("BtnOK"), kTagOK);
}

QWidget* NPrefsWnd::WebViewWidget() const {
    return webView_ ? webView_->Widget() : nullptr;
}

// ProviderPage builds the address from provider, choice and the typed login; an empty address does
// nothing, and a placeholder host only shows a notice. The embedded view is made once, on first
// need. If that fails, noWebView_ stops further tries, and pages open outside through webPane_
// with a notice saying whether that worked.
void NPrefsWnd::RefreshWeb(int choice) {
    const QUrl page =
        sp::ProviderPage(SelectedTag(iOperator), choice, Text(iCreditUser), Text(iCreditPass));
    if (page.isEmpty()) return;
    auto say = [this](const QString& text) {
        if (iWebText) {
            iWebText->setText(text);
            iWebText->show();
        }
        if (webView_) webView_->Widget()->hide();
        if (iProgress) iProgress->hide();
    };
    // The page's address without its query, which may carry the login.
    const QString shown = page.toString(QUrl::RemoveQuery);
    if (sp::IsPlaceholderHost(page.host())) {
        say(Localized(QStringLiteral("WebNotConfigured")).arg(shown));
        return;
    }
    if (!webView_ && !noWebView_ && iWebPlace && iWebPlace->layout()) {
        webView_ = telvaro::ui::OpenWebView(iWebPlace, this, nullptr);
        if (webView_)
            iWebPlace->layout()->addWidget(webView_->Widget());
        else
            noWebView_ = true;
    }
    if (webView_) {
        if (iWebText) iWebText->hide();
        webView_->Widget()->show();
        if (iProgress) {
            // A range of 0 to 0 shows a busy bar until the page reports a start.
            iProgress->setRange(0, 0);
            iProgress->show();
        }
        // Cleared so progress signals before PageStarted leave the busy bar alone.
        pageLoading_ = false;
        webView_->Load(page);
        return;
    }
    const bool opened = webPane_.Open(page);
    say(Localized(opened ? QStringLiteral("WebOpened") : QStringLiteral("WebNotOpened"))
            .arg(shown));
}

// --- the embedded web view ---

void NPrefsWnd::ShowDeterminate() {
    // Switches the busy bar to 0 to 100 only once, so later calls keep the current percentage.
    if (!iProgress) return;
    if (iProgress->maximum() != 100) {
        iProgress->setRange(0, 100);
        iProgress->setValue(0);
    }
    iProgress->show();
}

void NPrefsWnd::PageStarted() {
    pageLoading_ = true;
    ShowDeterminate();
}

void NPrefsWnd::ResourceStarted() {
    // Requests after the page finished (a favicon, a script's own) show no bar that never hides.
    if (pageLoading_) ShowDeterminate();
}

void NPrefsWnd::PageProgress(int percent) {
    if (!pageLoading_ || !iProgress) return;
    ShowDeterminate();
    iProgress->setValue(percent);
}

// Hides the bar whatever the outcome; a failed load is only logged.
void NPrefsWnd::PageFinished(bool ok) {
    pageLoading_ = false;
    if (iProgress) iProgress->hide();
    if (!ok) lg::Info(lg::Category::Web, "a provider page did not load");
}

void NPrefsWnd::NewWindow(const QUrl& url) {
    // Only web pages leave the tab, and only to the browser.
    webPane_.Open(url);
}

// Only the host and the reason are logged.
void NPrefsWnd::CertificateRefused(const QUrl& url, const QString& why) {
    lg::Format(lg::Level::Warning, lg::Category::Web, "certificate of %s refused: %s",
               qUtf8Printable(url.host()), qUtf8Printable(why));
}

// --- replies ---

void NPrefsWnd::PrefsResponseHandler(int type, int code, const QVariantList& data) {
    // Any reply first stops the progress and enables OK. Codes -3, -2 and -1 put an error text in
    // the description and show the result sheet, and code 0 ends the exchange. Codes 1, 2 and 3
    // carry an account, a captcha and a balance, each acted on only for the request type that
    // expects it. Other codes are ignored.
    kit::StopProgress(iSProgress);
    if (iOKBtn) iOKBtn->setEnabled(true);
    switch (code) {
        case -3: {
            const QString reason = data.value(0).toString();
            // A reason X is looked up as KSX in the string table, falling back to the raw reason.
            const QString key = QStringLiteral("KS") + reason;
            const QString text = telvaro::strings::Table().Contains(key)
                                     ? telvaro::strings::Table().Text(key)
                                     : reason;
            if (iDescription) iDescription->setText(Localized(QStringLiteral("PRError")).arg(text));
            iRegError = true;
            ShowResult(kTagSheetYes);
            break;
        }
        case -2:
            if (iDescription)
                iDescription->setText(Localized(QStringLiteral("PRUserPass")).arg(Text(iSEmail)));
            iRegError = true;
            ShowResult(kTagSheetYes);
            break;
        case -1:
            if (iDescription)
                iDescription->setText(Localized(QStringLiteral("PRUserExists")).arg(Text(iSUser)));
            iRegError = true;
            ShowResult(kTagSheetYes);
            break;
        case 0:
            // EndOfThread reads the outcome flags before iCreditOK is cleared here, and the
            // connector goes only after that.
            EndOfThread();
            iCreditOK = false;
            if (iHttpConnector) iHttpConnector->deleteLater();
            iHttpConnector = nullptr;
            break;
        case 1:
            if (type != kReqProviderSignup && type != kReqOperatorNewAccount) break;
            // A reply without the account it should name is a refusal.
            if (data.size() < 4 || data[0].toString().isEmpty() || data[3].toString().isEmpty()) {
                if (iDescription)
                    kit::SetStaticTextFromResource(iDescription, QStringLiteral("PRCode1Bad"));
                iRegError = true;
                ShowResult(kTagSheetYes);
                break;
            }
            // NewAccount takes the user id from data[0] and the server from data[3].
            NewAccount(data);
            iRegOK = true;
            ShowResult(kTagSheetNo);
            CheckButtons();
            break;
        case 2:
            if (type != kReqOperatorTicket) break;
            ShowCaptcha(data);
            // The captcha is the last word of its exchange.
            if (iHttpConnector && iHttpConnector->Type() == type) {
                iHttpConnector->deleteLater();
                iHttpConnector = nullptr;
            }
            break;
        case 3:
            if (type == kReqOperatorLogin) ShowBalance(data);
            break;
        default:
            break;
    }
}

// data[0] is the token that the next KSSignup sends first, and data[1] holds the picture's bytes,
// shown scaled to the label; the old answer is cleared.
void NPrefsWnd::ShowCaptcha(const QVariantList& data) {
    QImage image;
    // A picture that does not decode leaves the place empty.
    if (!image.loadFromData(data.value(1).toByteArray())) image = QImage();
    if (iPict)
        iPict->setPixmap(image.isNull()
                             ? QPixmap()
                             : QPixmap::fromImage(image).scaled(iPict->size(), Qt::KeepAspectRatio,
                                                                Qt::SmoothTransformation));
    if (iPictTxt) iPictTxt->clear();
    iKSToken = data.value(0).toString();
}

// data[2] is the balance, shown only while the current account's ext1 matches iCreditUserName.
// iCreditOK keeps EndOfThread from showing PRNoSrv.
void NPrefsWnd::ShowBalance(const QVariantList& data) {
    if (iCredit) {
        // A reply for another login than the one shown, or one without a balance, shows none.
        if (prefs_.Current().ext1 == iCreditUserName && data.size() >= 3)
            iCredit->setText(data[2].toString());
        else
            iCredit->clear();
    }
    iCreditOK = true;
}

// Turns a sign-up reply into an account. Edits to the shown account are stored unless its selector
// row is tagged 1, and a free slot is taken for the new user and server. The working copy is then
// reset and filled before being stored. A Kestrio account takes its password from data[1] and its
// extra login from the typed sign-up name and password; a Qivo account takes the typed password.
void NPrefsWnd::NewAccount(const QVariantList& data) {
    const bool kestrio = iOperatorIdx == kProviderKestrio;
    const QString user = data[0].toString();
    const QString server = data[3].toString();
    const QString password = kestrio ? data.value(1).toString() : Text(iSPass);
    if (kestrio) {
        if (iCreditUser) iCreditUser->setText(iKSuser0);
        if (iCreditPass) iCreditPass->setText(iKSpass0);
    }
    // The shown account keeps its edits; the new one starts empty, as an added account does.
    if (iSIPselector && SelectedTag(iSIPselector) != 1) prefs_.UpdateSIPToArray(Fields());
    const int index = GetFreeSIPSlotForUser(user, server);
    // With no free slot, no new account is stored.
    if (index < 0) return;
    iSIPselector->setCurrentIndex(index);
    prefs_.SetCurrentSIPIndex(index);
    NPrefs::WorkingCopy& w = prefs_.Current();
    w = NPrefs::WorkingCopy{};
    if (kestrio) {
        w.ext1 = iKSuser0;
        w.ext2 = iKSpass0;
    }
    w.server = server;
    w.userId = user;
    w.password = password;
    w.enabled = true;
    ShowWorkingCopy();
    for (QWidget* c : std::initializer_list<QWidget*>{iAddress, iUserId, iCallerId, iPwd, iEnabled})
        if (c) c->setEnabled(true);
    prefs_.UpdateSIPToArray(Fields());
    UpdateCredits(index);
    iCreditUserName.clear();
    if (iDescription) {
        if (iOperatorIdx == kProviderQivo)
            iDescription->setText(
                Localized(QStringLiteral("PRRegistered")).arg(Text(iSUser), user));
        else if (kestrio)
            iDescription->setText(Localized(QStringLiteral("PRRegisteredKS"))
                                      .arg(data.value(4).toString(), data.value(5).toString()));
    }
}

// Shows the RegResult sheet with the description's text in its label tagged 1, and gives buttonTag
// to its Yes button, or to No when there is none. The sheet's return code is passed on as an
// offset from kTagSheetNo, so ending with kTagSheetNo gives 0.
void NPrefsWnd::ShowResult(int buttonTag) {
    if (!iWindow) return;
    kit::NSheet* sheet = kit::NSheet::Load(QStringLiteral("RegResult"), iWindow);
    if (sheet == nullptr) return;
    auto* button = kit::ViewWithTag<QAbstractButton>(sheet->Content(), kTagSheetYes);
    if (button == nullptr)
        button = kit::ViewWithTag<QAbstractButton>(sheet->Content(), kTagSheetNo);
    if (button) button->setProperty("tag", buttonTag);
    if (auto* message = kit::ViewWithTag<QLabel>(sheet->Content(), 1))
        message->setText(iDescription ? iDescription->text() : QString());
    resultSheet_ = sheet;
    std::weak_ptr<int> alive = alive_;
    sheet->Begin([this, alive](int rc) {
        if (alive.lock()) RegFinished(rc - kTagSheetNo);
    });
}

// 0 opens the accounts tab. 1 after a Kestrio sign-up starts its form again with a new captcha,
// keeping what was typed. Any other code does nothing.
void NPrefsWnd::RegFinished(int returnCode) {
    if (!iWindow) return;
    if (returnCode == 0) {
        if (iTabs) {
            if (QWidget* accounts = TabWithIdentifier("2")) iTabs->setCurrentWidget(accounts);
        }
    } else if (returnCode == 1 && iOperatorIdx == kProviderKestrio) {
        StartKSRegistrationAndSetUser(false);
    }
}

// Ends an exchange: the progress stops and the provider popup unlocks. When none of the account,
// error or balance replies set its flag, the form's message label shows PRNoSrv at 18 points in
// the description's font family. A credit field still showing CreCalc is emptied.
void NPrefsWnd::EndOfThread() {
    kit::StopProgress(iSProgress);
    if (iOperator) iOperator->setEnabled(true);
    if (!iRegOK && !iRegError && !iCreditOK && iDescription2) {
        QFont font = iDescription2->font();
        if (iDescription) font.setFamily(iDescription->font().family());
        font.setPointSize(18);
        iDescription2->setFont(font);
        kit::SetStaticTextFromResource(iDescription2, QStringLiteral("PRNoSrv"));
    }
    if (iCredit && iCredit->text() == Localized(QStringLiteral("CreCalc"))) iCredit->clear();
}
