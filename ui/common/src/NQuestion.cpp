/*
 * Builds the message and error panels from a loaded form and runs them. The constructor finds the
 * icon, message, check box, error text and three buttons by tag, and ties the object's life to the
 * sheet window. Create then sets the icon and the buttons' titles and visibility from the button
 * code and the shared key set gKeys. CreateWithString adds the text and a font size fitted to its
 * line count. ShowQuest runs the panel with exec and returns its code, while the Show*Sheet
 * functions parent it to a window and start it with Begin; ShowSheet and ShowCheckSheet reset
 * gKeys to the defaults once their texts are set.
 */
#include "telvaro/ui/common/NQuestion.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QStyle>

#include "telvaro/platform/strings/strings.h"
#include "telvaro/ui/common/kit.h"

using telvaro::strings::Localized;
namespace kit = telvaro::ui;

namespace {

// String table keys for the button titles; a default-constructed value holds the defaults that
// SetButtonsTextDef restores.
struct ButtonKeys {
    QString yes = QStringLiteral("BtnYes");
    QString ok = QStringLiteral("BtnOK");
    QString no = QStringLiteral("BtnNo");
    QString yesAll = QStringLiteral("BtnYesAll");
    QString noAll = QStringLiteral("BtnNoAll");
};
// Shared by every panel: a key set by a Temp setter stays in force until SetButtonsTextDef runs.
ButtonKeys gKeys;

}  // namespace

NQuestion::NQuestion(const QString& nib) {
    QWidget* content = kit::LoadWindow(nib);
    // A form that does not load leaves iSheetWnd and every control null; the Show functions check
    // for this and delete the object.
    if (content == nullptr) return;
    // Made without a parent; a sheet is given its window later by setParent.
    iSheetWnd = new kit::NSheet(content, nullptr);
    // Tags 10 to 13 mark the icon, message, check box and error text, and the buttons carry the
    // ButtonTag values. A control the form lacks stays null and is skipped everywhere below.
    iIcon = kit::ViewWithTag<QLabel>(content, 10);
    iMessage = kit::ViewWithTag<QLabel>(content, 11);
    iCheck = kit::ViewWithTag<QCheckBox>(content, 12);
    iErrorMsg = kit::ViewWithTag<QPlainTextEdit>(content, 13);
    iYesBt = kit::ViewWithTag<QAbstractButton>(content, kYes);
    iNoBt = kit::ViewWithTag<QAbstractButton>(content, kNo);
    iCancelBt = kit::ViewWithTag<QAbstractButton>(content, kCancel);
    // CheckChanged writes each change of the box through iCheckPtr.
    if (iCheck) connect(iCheck, &QCheckBox::toggled, this, &NQuestion::CheckChanged);
    // The panel lives as long as its window.
    connect(iSheetWnd, &QObject::destroyed, this, &QObject::deleteLater);
}

NQuestion::~NQuestion() {
    // A panel never shown still owns its window.
    if (iSheetWnd && !iSheetWnd->isVisible()) delete iSheetWnd;
}

NQuestion* NQuestion::InitWithNib() {
    return new NQuestion(QStringLiteral("Question"));
}

NQuestion* NQuestion::InitWithErrorNib() {
    return new NQuestion(QStringLiteral("ErrorView"));
}

QWidget* NQuestion::Window() const {
    return iSheetWnd;
}

// Any tag other than the three ButtonTag values gives null.
QAbstractButton* NQuestion::Button(int tag) const {
    switch (tag) {
        case kYes:
            return iYesBt;
        case kNo:
            return iNoBt;
        case kCancel:
            return iCancelBt;
        default:
            return nullptr;
    }
}

QPixmap NQuestion::ImageIcon(int code) {
    QStyle::StandardPixmap which;
    switch (code) {
        case kStop:
            which = QStyle::SP_MessageBoxCritical;
            break;
        case kNote:
            which = QStyle::SP_MessageBoxInformation;
            break;
        case kCaution:
            which = QStyle::SP_MessageBoxWarning;
            break;
        default:
            return {};
    }
    // 48 by 48 pixels, taken from the application style.
    return QApplication::style()->standardIcon(which).pixmap(48, 48);
}

bool NQuestion::Create(int buttons, int icon, bool* check) {
    QString key;
    QPixmap image;
    // With icon >= 0 the given icon is shown (none for an unknown code), and the first button gets
    // the OK key for codes 1 and 3, else the yes key. A negative icon picks the note icon unless
    // buttons is 1, which shows no icon. Example: buttons 2 with icon -1 gives the note icon, the
    // yes key and Cancel.
    if (icon >= 0) {
        image = ImageIcon(icon);
        key = buttons == 1 || buttons == 3 ? gKeys.ok : gKeys.yes;
    } else if (buttons != 1) {
        image = ImageIcon(kNote);
        key = buttons == 3 ? gKeys.ok : gKeys.yes;
    } else {
        key = gKeys.ok;
    }
    if (iIcon) {
        iIcon->setPixmap(image);
        iIcon->setVisible(!image.isNull());
    }
    kit::SetPushButtonTextRes(iYesBt, key);
    if (iNoBt) {
        kit::SetPushButtonTextRes(iNoBt, gKeys.no);
        // 1 to 3 are OK, Yes or OK with Cancel: no question that No answers.
        iNoBt->setVisible(buttons < 1 || buttons > 3);
    }
    // Cancel shows whenever bit 2 is set: for codes 2, 3, 6 and 7, but not for 1, 4 or 5. Its
    // title is always BtnCancel and does not come from gKeys.
    if (iCancelBt) {
        kit::SetPushButtonTextRes(iCancelBt, QStringLiteral("BtnCancel"));
        iCancelBt->setVisible((buttons & 2) != 0);
    }
    // The pointer is kept for CheckChanged, so it must outlive the panel. The box shows only when
    // a pointer is given, and it starts from *check.
    iCheckPtr = check;
    if (iCheck) {
        iCheck->setVisible(check != nullptr);
        iCheck->setChecked(check != nullptr && *check);
    }
    return true;
}

bool NQuestion::CreateWithString(const QString& message, int buttons, int icon, bool* check) {
    Create(buttons, icon, check);
    // The font is fitted before the text is set; with a check box the threshold drops from 4 lines
    // to 3.
    CheckForMoreThanXLines(message, check != nullptr ? 3 : 4);
    if (iMessage) iMessage->setText(message);
    return true;
}

void NQuestion::CheckForMoreThanXLines(const QString& message, int xlines) {
    if (!iMessage) return;
    QStringList parts = message.split(QLatin1Char('\n'));
    qsizetype lines = parts.size();
    // A trailing newline does not count: "a\nb\n" splits into three parts but is two lines.
    if (lines > 0 && parts.last().isEmpty()) --lines;
    QFont font = iMessage->font();
    // A font set in pixels reports no point size, and 10 points is assumed then.
    const qreal size = font.pointSizeF() > 0 ? font.pointSizeF() : 10;
    // Example with xlines 4: 5 lines give size - 2, 3 or 4 lines keep the font, and 1 or 2 lines
    // give size + 2. Each call starts from the label's current font, so a second call shifts the
    // size again.
    if (lines > 2 && lines > xlines)
        font.setPointSizeF(size - 2);
    else if (lines <= 2)
        font.setPointSizeF(size + 2);
    else
        return;
    iMessage->setFont(font);
}

// The title goes into the message label and the stop icon is always set; the buttons are left to
// the caller.
void NQuestion::SetError(const QString& error, const QString& title) {
    if (iErrorMsg) iErrorMsg->setPlainText(error);
    if (iMessage) iMessage->setText(title);
    if (iIcon) iIcon->setPixmap(ImageIcon(kStop));
}

void NQuestion::CheckChanged(bool on) {
    if (iCheckPtr != nullptr) *iCheckPtr = on;
}

int NQuestion::ShowQuest(const QString& message, int buttons, int icon) {
    // An empty message returns kCancel without loading anything, and so does a form that fails to
    // load.
    if (message.isEmpty()) return kCancel;
    NQuestion* q = InitWithNib();
    if (q->iSheetWnd == nullptr) {
        delete q;
        return kCancel;
    }
    q->CreateWithString(message, buttons, icon, nullptr);
    q->iSheetWnd->setWindowModality(Qt::ApplicationModal);
    // Blocks in a local event loop until the panel ends, then returns the code it ended with.
    // Temporary button keys are not reset here.
    return q->iSheetWnd->exec();
}

NQuestion* NQuestion::ShowSheet(const QString& message, int buttons, int icon, QWidget* window,
                                std::function<void(int)> end) {
    if (message.isEmpty()) return nullptr;
    NQuestion* q = InitWithNib();
    if (q->iSheetWnd == nullptr) {
        delete q;
        return nullptr;
    }
    q->CreateWithString(message, buttons, icon, nullptr);
    // Reset after CreateWithString, so temporary keys apply to this panel only.
    SetButtonsTextDef();
    if (window != nullptr) {
        window->raise();
        // Passing the current flags keeps the panel a separate dialog window; setParent without
        // them would reset the flags and make it a child widget.
        q->iSheetWnd->setParent(window, q->iSheetWnd->windowFlags());
    }
    q->iSheet = true;
    // Returns at once. The object deletes itself after its sheet window is destroyed, so the
    // returned pointer is good only until the sheet ends.
    q->iSheetWnd->Begin(std::move(end));
    return q;
}

NQuestion* NQuestion::ShowSheetFromRes(const QString& key, const QString& param, int buttons,
                                       int icon, QWidget* window, std::function<void(int)> end) {
    return ShowSheet(FormatMessage(key, param), buttons, icon, window, std::move(end));
}

NQuestion* NQuestion::ShowCheckSheet(const QString& key, int buttons, const QString& param,
                                     int icon, bool* check, QWidget* window,
                                     std::function<void(int)> end) {
    const QString message = FormatMessage(key, param);
    if (message.isEmpty()) return nullptr;
    NQuestion* q = InitWithNib();
    if (q->iSheetWnd == nullptr) {
        delete q;
        return nullptr;
    }
    // `check` must outlive the sheet, since each toggle is written through it.
    q->CreateWithString(message, buttons, icon, check);
    SetButtonsTextDef();
    if (window != nullptr) q->iSheetWnd->setParent(window, q->iSheetWnd->windowFlags());
    q->iSheet = true;
    q->iSheetWnd->Begin(std::move(end));
    return q;
}

NQuestion* NQuestion::ShowErrorSheet(const QString& error, const QString& titleKey,
                                     QWidget* window) {
    if (error.isEmpty()) return nullptr;
    NQuestion* q = InitWithErrorNib();
    if (q->iSheetWnd == nullptr) {
        delete q;
        return nullptr;
    }
    // The title is looked up directly, without FormatMessage, so it takes no parameter.
    q->SetError(error, Localized(titleKey));
    // Only the yes button is titled, with the current OK key; the keys are not reset afterwards.
    kit::SetPushButtonTextRes(q->iYesBt, gKeys.ok);
    if (window != nullptr) q->iSheetWnd->setParent(window, q->iSheetWnd->windowFlags());
    q->iSheet = true;
    // No end callback, so nothing receives the result of an error sheet.
    q->iSheetWnd->Begin({});
    return q;
}

QString NQuestion::FormatMessage(const QString& key, const QString& param) {
    // An empty key gives an empty message, which every Show function treats as nothing to show.
    if (key.isEmpty()) return {};
    const QString text = Localized(key);
    // A key the table lacks is shown as it is. Example: a text "Calling %1" with param "bob" gives
    // "Calling bob".
    if (text.isEmpty()) return key;
    // A table text may lack the placeholder; then it stands alone.
    return text.contains(QLatin1String("%1")) ? text.arg(param) : text;
}

void NQuestion::SetButtonOKTemp(const QString& key) {
    // An empty key leaves the current one in place.
    if (!key.isEmpty()) gKeys.ok = key;
}

void NQuestion::SetButtonsTextTemp(const QString& yes, const QString& no, const QString& yesAll,
                                   const QString& noAll) {
    if (!yes.isEmpty()) gKeys.yes = yes;
    if (!no.isEmpty()) gKeys.no = no;
    if (!yesAll.isEmpty()) gKeys.yesAll = yesAll;
    if (!noAll.isEmpty()) gKeys.noAll = noAll;
}

void NQuestion::SetButtonsTextDef() {
    gKeys = ButtonKeys{};
}

int show_question(const QString& message, int buttons, int icon) {
    return NQuestion::ShowQuest(message, buttons, icon);
}

int show_question_res(const QString& key, const QString& param, int buttons, int icon) {
    const QString message = NQuestion::FormatMessage(key, param);
    // The same empty check ShowQuest makes, done before calling it.
    return message.isEmpty() ? NQuestion::kCancel : NQuestion::ShowQuest(message, buttons, icon);
}
