// The main window's controller: the life of the program around the "MainWnd" window (start-up,
// window (re)load, start at login, the quit handshake, the ordered release) and the line display
// (a general row and five line rows of field texts, the current line, line buttons, status texts
// and colours, call-duration timers, codec, keypad lock, animation, missed-call mark, caller).
// Main thread only.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QElapsedTimer>
#include <QLabel>
#include <QMovie>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <netinet/in.h>

#include <array>
#include <functional>
#include <memory>

class NPrefs;

namespace telvaro::engine {
class Engine;
class Session;
}  // namespace telvaro::engine

namespace telvaro::ui {
class NMainWndLook;
}

class NMainWnd : public QObject {
    Q_OBJECT

  public:
    // The eight display fields; the values are the fields' view tags.
    enum Field {
        kDisplay = 102,     // number dialled or called
        kStatus = 100,      // status line (the only field with a colour)
        kStatus1 = 104,     // remote party's name
        kStatus2 = 105,     // remote party's number
        kInternalNr = 103,  // server chosen for dialling, or digits typed during a call
        kSIPmsg = 101,      // last SIP response "code reason"
        kCodec = 106,
        kTime = 107,
    };
    static constexpr std::array<Field, 8> kFields = {kDisplay,    kStatus, kStatus1, kStatus2,
                                                     kInternalNr, kSIPmsg, kCodec,   kTime};
    static constexpr int kRows = 6;  // row 0 general, rows 1..5 the lines

    // One line row: the text of each field, the status colour as its stored text form and the
    // animation entry.
    struct Row {
        QString text[8];
        QString color;
        QString animation;
        QString& operator[](Field f);
        const QString& operator[](Field f) const;
    };

    // An entry of the call history as the display makes it.
    struct CallEntry {
        QString name, number, server;
    };
    // The calls out to the address book and the call history, set by their owners; unset, no name
    // is found and the history takes nothing.
    struct Services {
        std::function<QString(const QString& number)> nameForNumber;
        // list type 0 dialled, 1 answered, 2 missed; true when the list took the entry
        std::function<bool(const CallEntry&, int type)> addCall;
        std::function<void(const CallEntry&, int type)> removeCall;
    };

    NMainWnd(NPrefs& prefs, telvaro::engine::Session& session, telvaro::engine::Engine& engine,
             telvaro::ui::NMainWndLook& look, QObject* parent = nullptr);
    ~NMainWnd() override;

    void SetServices(Services services) { services_ = std::move(services); }

    // --- life cycle ---
    // Start-up once the event loop runs: loads the window, turns the lines off, applies the
    // current skin, shows the window, then registers the accounts or asks for one.
    void ApplicationDidStarted();
    // (Re)loads the "MainWnd" window. keep: the texts shown and the missed-call mark survive.
    // False (logged, with a beep) when the window file does not load.
    bool LoadFromNib(bool keep, bool show);
    // Applies skin `name` through the look; true when it was applied.
    bool ChangeSkin(const QString& name);
    // Starts the engine and registers every enabled account with a server and a user id.
    void Register();
    // The one quit path (menu, Ctrl+Q, closing the window, signals, session end): hangs up every
    // call and unregisters, then terminates at once, on the last answer or after 4.5 s + 0.5 s.
    void RequestQuit();
    // The handshake's answer: true to terminate now, false when postponed.
    bool applicationShouldTerminate();
    void TerminateAfterTimeout();
    // The ordered release; ends the event loop. Runs once.
    void ApplicationWillTerminate();
    void AppIsActive();
    void AppIsDeactive();
    // Start at login: the XDG autostart entry, its presence being the switch's state.
    bool StartsAtLogin() const;
    void ChangeTLStartup();
    static QString AutostartFile();
    void ShowAbout();

    // The local IPv4 address found at start-up (0 when there was none), and the system's release.
    in_addr MyIPAddress() const { return iMyIPAddress; }
    static QString OSVersion();
    // True when some element, cut before its first ":", equals `host` (compared whole).
    static bool ContainsObject(const QStringList& servers, const QString& host);

    QWidget* Window() const { return iWindow; }
    QWidget* AboutWindow() const { return iAbout; }
    bool TerminationDelayed() const { return iTerminationDelay; }
    bool Terminated() const { return terminated_; }

    // --- line display ---
    void SetMsg(const QString& text, Field field, int line);
    // The status colour of a line.
    void SetMsg(const QColor& color, int line);
    void DisplayMessagesForLine(int line);
    QString DisplayValue() const;
    QString StatusValue() const;
    static QString ColorDescription(const QColor& color);
    static QColor ColorWithDescription(const QString& text);
    // Restores the line's status to the registration summary in black.
    void SetStatusField(int line);
    // The same after `ms`; a new status text or colour for the line cancels it.
    void SetStatusFieldAfter(int line, int ms);
    void ClearTimer();
    void ClearStatusForLine(int line);
    void BlockKeyboard(bool block);
    void SetAnimation(const QString& name);
    void ClearAnimation();
    void SetLine(int line, int state);
    void SetButtonLine(int line, int state);
    void LineStateHasChanged();
    void StartTimerForLine(int line);
    void StopTimerForLine(int line);
    void TimeTimer(int line);
    // "m:ss" under an hour, else "h:mm.ss".
    static QString FormatDuration(qint64 seconds);
    void ShowCodec(int line);
    void ShowCodecAfter(int line, int ms);
    void ShowMissedSymbol(bool show);
    void StatusUpClicked();
    void DisplayCaller(const QByteArray& from, int line);
    void AddCallingNumberTo(int type);

    int CurrentLine() const { return iCurrentLine; }
    const Row& LineRow(int line) const { return iLines[static_cast<size_t>(line)]; }
    QLabel* FieldView(Field field) const;
    QAbstractButton* LineButton(int line) const;
    QLabel* AnimationView() const { return iImage; }
    bool MissedCall() const { return iMissedCall; }
    int ClearTimerTime() const { return iClearTimerTime; }
    // The event handler sets 7 with every new response text.
    void SetClearTimerTime(int ticks) { iClearTimerTime = ticks; }
    bool LineTimerRunning(int line) const;
    const QString& CurrActUser() const { return iCurrActUser; }
    void SetCurrActUser(const QString& user) { iCurrActUser = user; }
    const QString& CallingSrv() const { return iCallingSrv; }

  Q_SIGNALS:
    // The preferences window should open (no account at start-up, the menu, Ctrl+,).
    void preferencesRequested();
    void checkForUpdateRequested();
    void supportRequested();
    // The address book is to open (tag 22); the call history on `tab` (tag 24: -1, the tab shown
    // last; the missed-call mark: 2).
    void addressBookRequested();
    void historyRequested(int tab);
    // The directory search (tag 31) and the peers window (tag 33) are to open.
    void searchRequested();
    void bonjourRequested();
    // Termination has begun: what saves itself at the end (address book, history) saves now.
    void terminating();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void FindControls();
    void BuildMenu();
    void ShowField(Field field, const QString& text);
    void ShowStatusColor(const QColor& color);
    void OnRegistrationChanged(int id, int state);
    void ContextMenu(const QPoint& at);

    NPrefs& prefs_;
    telvaro::engine::Session& session_;
    telvaro::engine::Engine& engine_;
    telvaro::ui::NMainWndLook& look_;
    Services services_;

    QPointer<QWidget> iWindow;
    QPointer<QWidget> iAbout;
    QPointer<QLabel> iMainView;
    QPointer<QLabel> iWindowView;
    QPointer<QAbstractButton> iMc;
    QPointer<QLabel> fields_[8];
    QPointer<QLabel> iImage;
    QPointer<QMovie> movie_;

    std::array<Row, kRows> iLines;
    int iCurrentLine = 0;
    bool iMissedCall = false;
    int iClearTimerTime = -1;
    QString iCurrActUser;
    QString iCallingSrv;
    in_addr iMyIPAddress{};
    bool iTerminationDelay = false;
    bool terminated_ = false;
    bool started_ = false;
    QPoint drag_from_;

    QTimer iClearTimer;
    QTimer termination_timer_;
    std::array<QTimer, kRows> status_restore_;
    std::array<QTimer, kRows> codec_delay_;
    // Per-line call-duration timers (index 1..5), kept across window reloads.
    std::array<std::unique_ptr<QTimer>, kRows> iTimeTimer;
    std::array<QElapsedTimer, kRows> time_started_;
};

// The one controller of the process; null before it exists and after termination.
extern NMainWnd* gMainWnd;
