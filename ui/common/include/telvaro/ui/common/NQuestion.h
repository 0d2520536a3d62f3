// The program's message panel: an icon, a message and buttons titled from the string table, run
// as an application-modal panel or as a sheet on a window; and the error panel with a scrolling
// error text. Main thread only.
#pragma once

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>

#include <functional>

#include "telvaro/ui/common/kit.h"

class QAbstractButton;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QWidget;

class NQuestion : public QObject {
    Q_OBJECT
  public:
    // Return codes: the tags of the panel's buttons.
    enum ButtonTag { kYes = 1, kCancel = 2, kNo = 3 };
    // Icon codes; any other code shows no icon.
    enum IconCode { kStop = 0, kNote = 1, kCaution = 2 };

    // The "Question" and "ErrorView" panels. A panel whose file does not load is logged with a
    // beep; the object is still made, and showing it shows nothing.
    static NQuestion* InitWithNib();
    static NQuestion* InitWithErrorNib();
    ~NQuestion() override;

    static QPixmap ImageIcon(int code);
    // Buttons: 1 one button titled with the OK key; 2 the yes key and Cancel; 3 the OK key and
    // Cancel; any other value the yes key and No, with Cancel too when bit 2 is set (6, 7).
    bool Create(int buttons, int icon, bool* check);
    bool CreateWithString(const QString& message, int buttons, int icon, bool* check);
    // Smaller type for a message of more than `xlines` lines (and more than 2), larger for 2 or
    // fewer.
    void CheckForMoreThanXLines(const QString& message, int xlines);
    void SetError(const QString& error, const QString& title);
    void CheckChanged(bool on);

    QWidget* Window() const;
    QLabel* Message() const { return iMessage; }
    QAbstractButton* Button(int tag) const;

    // A modal panel; the pressed button's tag, 2 for an empty message (nothing shown).
    static int ShowQuest(const QString& message, int buttons, int icon);
    // A sheet on `window`; `end` gets the pressed button's tag (0 for Escape). The button keys
    // are restored to their defaults afterwards. Nothing happens for an empty message.
    static NQuestion* ShowSheet(const QString& message, int buttons, int icon, QWidget* window,
                                std::function<void(int)> end = {});
    static NQuestion* ShowSheetFromRes(const QString& key, const QString& param, int buttons,
                                       int icon, QWidget* window,
                                       std::function<void(int)> end = {});
    // With the check box, whose state is written to *check as it changes.
    static NQuestion* ShowCheckSheet(const QString& key, int buttons, const QString& param,
                                     int icon, bool* check, QWidget* window,
                                     std::function<void(int)> end = {});
    static NQuestion* ShowErrorSheet(const QString& error, const QString& titleKey,
                                     QWidget* window);

    // The text of `key` with %1 filled by `param`; the key itself when the table has no text.
    static QString FormatMessage(const QString& key, const QString& param);

    static void SetButtonOKTemp(const QString& key);
    // Empty keys keep the current one.
    static void SetButtonsTextTemp(const QString& yes, const QString& no, const QString& yesAll,
                                   const QString& noAll);
    static void SetButtonsTextDef();

  private:
    explicit NQuestion(const QString& nib);
    QPointer<telvaro::ui::NSheet> iSheetWnd;
    bool iSheet = false;
    bool* iCheckPtr = nullptr;
    QPointer<QLabel> iMessage;
    QPointer<QLabel> iIcon;
    QPointer<QAbstractButton> iYesBt;
    QPointer<QAbstractButton> iNoBt;
    QPointer<QAbstractButton> iCancelBt;
    QPointer<QCheckBox> iCheck;
    QPointer<QPlainTextEdit> iErrorMsg;
};

// The same for code without objects: the modal panel's result, 2 when there is no message.
int show_question(const QString& message, int buttons, int icon);
int show_question_res(const QString& key, const QString& param, int buttons, int icon);
