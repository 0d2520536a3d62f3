// The preference store ("Prefs" in the user defaults), the SIP account records and their
// passwords in the keyring, and the accessors the other subsystems read. The preferences window
// drives the editing operations; everything here works without it. Main thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "telvaro/prefs/password_book.h"
#include "telvaro/prefs/web_hosts.h"

namespace telvaro::settings {
class UserDefaults;
}

// Keyring kind of the operator web-login passwords ("KestrioPass", each account's "Ext2").
inline constexpr const char* kWebLoginKind = "web-login";

enum ProviderCode {
    kProviderQivo = 1,
    kProviderKestrio = 2,
    kProviderPlenaro = 4,
    kProviderOther = 32768
};

class NPrefs {
  public:
    // The shown account as the window edits it.
    struct WorkingCopy {
        QString password, server, userId, callerId, ext1, ext2;
        QString identity, registrar, realm, route;
        bool enabled = false;
        int codec = 0;
    };
    // The account fields of the window, written back by UpdateSIPToArray.
    struct AccountFields {
        QString password, server, userId, callerId;
        bool enabled = false;
        int codec = 0;
    };

    // Reads the store at once. `store` defaults to the process's user defaults.
    NPrefs();
    explicit NPrefs(telvaro::settings::UserDefaults& store);

    // --- read by other subsystems ---
    // The accounts: maps of "Route", "UserId", "Codec", "Enabled", "Provider", "Ext1", "Ext2",
    // "CallerId" and "Pwd" (the SIP password, in memory only).
    QVariantList& SIPArray() { return iSIPs; }
    unsigned InputDevice() const { return iInputVal; }
    unsigned OutputDevice() const { return iOutputVal; }
    // The ring tone's file name in "Contents/RingTone"; empty for none.
    const QString& RingTone() const { return iRingTone; }
    const QString& CurrentSkin() const { return iCurrentSkin; }
    const QString& STUNServer() const { return iSTUN; }
    // The local RTP port as text: always a number from 1 to 65535.
    const QString& PortText() const { return iPortVal; }

    // --- the store ---
    void ReadPrefs();
    // Writes "Prefs" and the changed passwords, and removes the keyring items of accounts that are
    // gone. False when the file could not be written.
    bool SavePrefs();
    // Writes the ring tone's name alone: it is kept as soon as it is chosen.
    bool SaveRingTone();
    bool GetSIPFromArray(int index);
    bool UpdateSIPToArray(const AccountFields& fields);

    // Popup titles of the accounts: "user@server", a repeated title followed by "-<position>".
    static QStringList AccountTitles(const QVariantList& accounts);
    // A port field's text as the port text: its first five characters when they are a port
    // number from 1 to 65535, else the default "10500".
    static QString PortTextFrom(const QString& text);
    // 2 for the operator's registrar host (telvaro::prefs::OperatorRegistrarHost), else 32768.
    static int ProviderFor(const QString& server);

    // --- state the window edits ---
    const WorkingCopy& Current() const { return iCurrent; }
    WorkingCopy& Current() { return iCurrent; }
    int CurrentSIPIndex() const { return iCurrentSIPidx; }
    void SetCurrentSIPIndex(int index) { iCurrentSIPidx = index; }
    bool SIPChanged() const { return iSIPChanged; }
    void SetSIPChanged(bool changed) { iSIPChanged = changed; }
    void SetPortText(const QString& text) { iPortVal = PortTextFrom(text); }
    void SetCurrentSkin(const QString& skin) { iCurrentSkin = skin; }
    void SetSTUNServer(const QString& stun) { iSTUN = stun; }
    void SetRingTone(const QString& name) { iRingTone = name; }
    void SetDevices(unsigned input, unsigned output) {
        iInputVal = input;
        iOutputVal = output;
    }
    const QString& KestrioUser() const { return iKestrioUser; }
    const QString& KestrioPass() const { return iKestrioPass; }
    void SetKestrioLogin(const QString& user, const QString& pass) {
        iKestrioUser = user;
        iKestrioPass = pass;
    }

    // Called once, the first time the keyring cannot be reached (also when that happened before
    // the hook was set), with the reason; the window tells the user.
    void SetKeychainNotice(telvaro::prefs::PasswordBook::Notice notice) {
        iPasswords.SetNotice(std::move(notice));
    }

  private:
    // Stores a web-login password; the clear copy to leave in the file, if any.
    std::optional<QString> KeepWebLogin(const QString& server, const QString& user,
                                        const QString& password);

    telvaro::settings::UserDefaults& iStore;
    telvaro::prefs::PasswordBook iPasswords;
    // Web-login passwords found in clear in the file, kept there only until the keyring holds them.
    std::map<std::tuple<std::string, std::string, std::string>, QString> iClearWebLogins;
    // The keyring items of the accounts as last read or saved; a save removes those whose account
    // has gone (removed, or its server or user changed).
    std::set<std::tuple<std::string, std::string, std::string>> iStoredKeys;

    QVariantList iSIPs;
    WorkingCopy iCurrent;
    int iCurrentSIPidx = 0;
    bool iSIPChanged = false;
    QString iPortVal = QStringLiteral("10500");
    QString iCurrentSkin = QStringLiteral("iPod");
    QString iSTUN;
    QString iRingTone;
    unsigned iInputVal = 0;
    unsigned iOutputVal = 0;
    QString iKestrioUser;
    QString iKestrioPass;
};

// The keyring functions of the store. keychain_get_password: 1 found (copied with a NUL into
// `buffer`), 0 no password, -1 the keyring could not be read or the password does not fit.
// keychain_set_password: 1 stored, 0 not (an empty server or account, or an unreachable keyring).
int keychain_get_password(const char* server, const char* account, char* buffer, size_t size);
int keychain_set_password(const char* server, const char* account, const char* password);
