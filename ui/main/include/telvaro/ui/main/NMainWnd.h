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
#include <QVariantMap>

#include <netinet/in.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "telvaro/ui/skin/NAnimButton.h"
#include "telvaro/ui/skin/NTranspWnd.h"

class NPrefs;

namespace telvaro::engine {
class Engine;
class Session;
}  // namespace telvaro::engine

namespace telvaro::ui {
class NMainWndLook;
}

// The window (an NTranspWnd hosting the "MainWnd" form) reports typed keys, status clicks and
// line-button presses straight to the controller.
class NMainWnd : public QObject, public NTranspWndDelegate, public NAnimButtonDelegate {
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
    static constexpr int kRows = 6;        // row 0 general, rows 1..5 the lines
    static constexpr int kSaldoTag = 108;  // the operator balance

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
    // The history's own entry for a call, opaque here: its duration goes to that very entry, not
    // to a newer one that merely looks the same.
    using CallRecord = std::shared_ptr<void>;
    // The calls out to the address book and the call history, set by their owners; unset, no name
    // is found and the history takes nothing.
    struct Services {
        std::function<QString(const QString& number)> nameForNumber;
        // list type 0 dialled, 1 answered, 2 missed; the list's new entry, null when it took none
        std::function<CallRecord(const CallEntry&, int type)> addCall;
        std::function<void(const CallEntry&, int type)> removeCall;
        // Fills in the duration of an entry addCall made, while it heads its list.
        std::function<void(const CallRecord&)> setDurationForCall;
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
    // Starts the engine on first use, unregisters disabled accounts and registers the others
    // (registration.cpp).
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

    // The window on screen (an NTranspWnd); its content is the loaded form.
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
    // Each line button says what a click on it does now.
    void UpdateLineToolTips();
    void StartTimerForLine(int line);
    void StopTimerForLine(int line);
    void TimeTimer(int line);
    // "m:ss" under an hour, else "h:mm.ss".
    static QString FormatDuration(qint64 seconds);
    void ShowCodec(int line);
    void ShowCodecAfter(int line, int ms);
    void ShowMissedSymbol(bool show);
    void StatusUpClicked() override;
    void DisplayCaller(const QByteArray& from, int line);
    void AddCallingNumberTo(int type);

    int CurrentLine() const { return iCurrentLine; }
    const Row& LineRow(int line) const { return iLines[static_cast<size_t>(line)]; }
    QLabel* FieldView(Field field) const;
    NAnimButton* LineButton(int line) const;
    QLabel* AnimationView() const { return iImage; }
    bool MissedCall() const { return iMissedCall; }
    int ClearTimerTime() const { return iClearTimerTime; }
    // The event handler sets 7 with every new response text.
    void SetClearTimerTime(int ticks) {
        iClearTimerTime = ticks;
        WakeClearTimer();
    }
    bool ClearTimerActive() const { return iClearTimer.isActive(); }
    bool LineTimerRunning(int line) const;
    const QString& CurrActUser() const { return iCurrActUser; }
    void SetCurrActUser(const QString& user) { iCurrActUser = user; }
    const QString& CallingSrv() const { return iCallingSrv; }

    // ===== calls: SIP event dispatch, keypad, call control and dialling =====
  public:
    // A panel button by its view tag.
    void ButtonPressed(int tag);
    void KeyPressed(char16_t c) override;
    // Up (0xF700) and down (0xF701) choose the dialling server; other keys re-show it.
    void FuncKeyPressed(char16_t key) override;
    void ShowServer();
    bool CanDial() const;
    void TryToCall();
    // False when nothing was placed (the reason is on the status line).
    bool Call(const QString& number, bool raw);
    // A dial request of another window; an empty server takes the first registered one.
    bool CallAt(const QString& number, const QString& server);
    // line 1..5, or -1 for the ringing call.
    void AnswerCall(int line);
    void HangUpButton();
    bool AnimButtonPressed(int line) override;
    void copy();
    void paste();
    // The microphone is muted; the mute button shows its on picture then.
    bool Muted() const;
    void ShowMute();
    // A number handed in from the desktop (D-Bus Dial, --dial, a sip: or tel: link). True when a
    // call was placed; refused text and unplaceable numbers leave a status text. Without a
    // registered server yet, the number waits for the first registration.
    bool DialRequest(const QString& text);
    // The number of a pasted or handed-in text: dial characters only, or the user@host of a sip:
    // URI; nothing for anything else or a number longer than kMaxNumberLength.
    static std::optional<QString> DialableNumber(const QString& text);
    static constexpr int kMaxNumberLength = 49;

    // The registered servers ("host" or "host:port"), in identity order.
    QStringList DialServers() const;
    const QString& CurrActSrv() const { return iCurrActSrv; }
    const QString& Redial() const { return iRedial; }
    // Line of the call being placed or ringing, 0 when none.
    int CallingLine() const;
    // The tone being played ("" when none) and the last tones asked for.
    const QString& PlayingTone() const { return playing_tone_; }
    const QStringList& TonesPlayed() const { return tones_played_; }
    QWidget* NumbersWindow() const { return iNumbers; }
    const QString& PendingDial() const { return pending_dial_; }

  private:
    enum class Tone { Ring, RingBack, NotAvailable };
    void ConnectSession();
    void ConnectCallControls();
    void PlayTone(Tone tone);
    void StopPlayingFile();
    void SetDurationForCall();
    void RegistrationSummary(int line);
    // The Numbers window (numbers.cpp).
    void ShowNumbers();
    void FillNumbers();
    void CopyNumbers();
    // The session's call events, after the call table applied them: line states, texts, tones,
    // timers, history (dispatch.cpp).
    void OnIncomingInvite(int line, int cid, const QByteArray& caller);
    void OnCallRinging(int line, int cid);
    void OnCallAnswered(int line, int cid);
    void OnCallConnected(int line, int cid);
    void OnCallNoAnswer(int line, int cid);
    void OnCallFailed(int line, int cid, bool setting_up);
    void OnCallClosed(int line, int cid);
    void OnResponse(int line, int code, const QByteArray& reason);
    void OnRegistrationFailure(int id, int code, const QByteArray& reason);
    void ReleaseLine(int line);

    int iCallingLine = 0;  // line 1..5 of the call being placed or ringing, 0 none
    QString iCurrActSrv;
    QString iRedial;
    CallRecord iCurrentCall;        // the history entry of the call placed or rung last
    std::set<int> rejected_cids_;   // second INVITEs ended at once, until their close
    std::set<int> connected_cids_;  // calls answered or acknowledged once
    int current_call_id_ = -1;      // call that last rang, connected, failed or closed
    QString playing_tone_;
    QStringList tones_played_;
    QString pending_dial_;
    QPointer<QWidget> iNumbers;

  Q_SIGNALS:
    // Windows the panel opens; their owners connect them.
    void addressBookRequested();
    // -1: the tab last shown; 2: the missed calls.
    void historyRequested(int tab);
    void searchRequested();
    void bonjourRequested();
    // ===== end of calls =====

  public:
    // ---------------------------------------------------------------------------------------
    // Account registration and the operator's login and number lookup (registration.cpp).
    // ---------------------------------------------------------------------------------------
    // Unregisters and removes at once the identities that no account names any more.
    void UnregAcctRemoved();
    // Copies the port text and, once the engine runs, the sound devices into the engine.
    void PrefsApplied();
    // Installs the operator's SIP credentials in identity `id`, keeping its display name.
    void UpdateIdentityInfo(int id, const QString& user, const QString& pwd);
    // [user, user's password, server] of each registered identity, in list order.
    QList<QStringList> GetRegisteredUsers() const;
    // The server text of each registered identity, in list order.
    QStringList GetRegisteredServers() const;
    int GetRegisteredServerNumber() const;
    // The general row's reactions to registration events of identity `id` (-1: unknown, as for
    // a failed operator login); the event dispatch calls them.
    void RegistrationSucceeded(int id);
    void RegistrationFailed(int id);
    void RegistrationTerminated(int id);
    void RegistrationChanged(int id, int state);
    // Asks the operator's service for the number behind `number` and then calls it from `server`
    // on `line` (claimed and LINE_CALLING already); a failed lookup frees the line.
    void LookUpNumber(const QString& number, int line, const QString& server);
    // Retries of failed registrations: the first after `first_ms`, each later one twice as late,
    // at most `max_ms`.
    void SetRegistrationRetry(int first_ms, int max_ms);
    // The failed registrations waiting for a retry, and the wait before the next one (ms, -1 for
    // none) of the account with this server and user.
    int PendingRetries() const;
    int RetryDelay(const QString& server, const QString& user) const;
    const QString& CreditUser() const { return iCreditUser; }
    const QString& Saldo() const { return iSaldo; }
    // The balance in its field (tag 108) of the window.
    void ShowSaldo();
    int PendingWebRequests() const { return static_cast<int>(iHttpConnectors.size()); }

  private:
    struct WebRequest;
    struct Retry {
        QTimer timer;
        int failures = 0;  // in a row
    };
    friend struct WebRequest;
    void PrefsResponseHandler(WebRequest* request, int code, const QVariantList& data);
    void DropWebRequest(WebRequest* request);
    bool StartOperatorLogin(int id, const QVariantMap& account);
    void LoginFailed(WebRequest* request, const char* why);
    void LookupFailed(WebRequest* request);
    void ShowConnecting();
    // The general row once accounts were (re)registered: "Connecting..." only while a
    // registration is under way, else registered, or why not.
    void ShowAccountState(bool started);
    void ShowNotRegistered();
    bool RegistrationUnderWay() const;
    QString FailureText() const;
    void EngineFailed();
    void ScheduleRetry(const QString& key);
    void RetryAccount(const QString& key);
    void CancelRetry(const QString& key);
    static QString AccountKey(const QString& server, const QString& user);

    std::vector<WebRequest*> iHttpConnectors;            // children of this controller
    std::map<QString, std::unique_ptr<Retry>> retries_;  // by AccountKey; "" the engine start
    std::map<int, QString> identity_keys_;               // identity id -> AccountKey
    std::set<int> unregistering_;  // identities whose unregistration is under way
    std::set<int> reregister_;     // of those, the ones enabled again meanwhile
    int retry_first_ms_ = 120000;  // longer than the stack's own first retry and time-out
    int retry_max_ms_ = 3600000;
    QString iCreditUser;
    QString iSaldo;
    // Why no account is registered, shown in the summary until the next attempt.
    QString registration_note_;
    // The registration failure being handled: its response, or a failed operator login.
    int failure_status_ = 0;
    QByteArray failure_reason_;
    bool login_failed_ = false;
    // ---------------------------------------------------------------------------------------

  Q_SIGNALS:
    // The preferences window should open (no account at start-up, the menu, Ctrl+,).
    void preferencesRequested();
    void checkForUpdateRequested();
    void supportRequested();
    // Termination has begun: what saves itself at the end (address book, history) saves now.
    void terminating();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void FindControls();
    void BuildMenu();
    void ShowField(Field field, const QString& text);
    // An incoming call rings on iCallingLine.
    bool Ringing() const;
    void ShowStatusColor(const QColor& color);
    void ContextMenu(const QPoint& at);
    void ShowWindow();
    void UpdateStatusRect();

    NPrefs& prefs_;
    telvaro::engine::Session& session_;
    telvaro::engine::Engine& engine_;
    telvaro::ui::NMainWndLook& look_;
    Services services_;

    QPointer<NTranspWnd> iWindow;
    QPointer<QWidget> iAbout;
    QPointer<QLabel> iMainView;
    QPointer<QAbstractButton> iMc;
    QPointer<QLabel> fields_[8];
    QPointer<QLabel> iImage;
    QPointer<QMovie> movie_;

    std::array<Row, kRows> iLines;
    // The line states last seen, and the status (text, colour) a line had before its hold.
    std::array<int, kRows> seen_state_{};
    std::array<std::pair<QString, QString>, kRows> held_status_;
    int iCurrentLine = 0;
    bool iMissedCall = false;
    int iClearTimerTime = -1;
    QString iCurrActUser;
    QString iCallingSrv;
    in_addr iMyIPAddress{};
    bool iTerminationDelay = false;
    bool terminated_ = false;
    bool started_ = false;

    QTimer iClearTimer;
    bool clearing_ = false;  // between the start and the quit: the clear timer may run
    void WakeClearTimer();
    QTimer termination_timer_;
    std::array<QTimer, kRows> status_restore_;
    std::array<QTimer, kRows> codec_delay_;
    // Per-line call-duration timers (index 1..5), kept across window reloads.
    std::array<std::unique_ptr<QTimer>, kRows> iTimeTimer;
    std::array<QElapsedTimer, kRows> time_started_;
};

// The one controller of the process; null before it exists and after termination.
extern NMainWnd* gMainWnd;
