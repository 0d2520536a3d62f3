/*
 * Loads and saves the "Prefs" dictionary of a user-defaults store: RTP port, skin, STUN server,
 * ring tone, audio device ids, the operator web login and a list of SIP account records, with
 * passwords kept in the keyring through iPasswords. The constructor runs ReadPrefs, which rebuilds
 * each account with its keyring passwords, notes the keyring items the file names (iStoredKeys)
 * and the clear web passwords still in the file (iClearWebLogins), and loads the current account
 * into the working copy iCurrent. UpdateSIPToArray writes the edited working copy back into iSIPs;
 * SavePrefs then stores passwords, writes the file and, only after a successful write, forgets
 * keyring items no account names any more.
 */
#include "telvaro/prefs/NPrefs.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "telvaro/platform/keychain/keychain.h"
#include "telvaro/platform/settings/user_defaults.h"
#include "telvaro/prefs/NAppHelp.h"

using telvaro::keychain::Key;

namespace {

const QString kPrefs = QStringLiteral("Prefs");
const QString kDefaultPort = QStringLiteral("10500");
const QString kDefaultSkin = QStringLiteral("iPod");

QString Str(const QVariantMap& m, const char* key, const QString& def = QStringLiteral("")) {
    return NAppHelp::GetStringFromPrefsOrSetDef(m, QString::fromLatin1(key), def);
}

// SIP passwords use an empty kind and web logins kWebLoginKind, so the two secrets of one server
// and user are separate keyring items.
Key SipKey(const QString& server, const QString& user) {
    return {server.toStdString(), user.toStdString(), {}};
}

Key WebKey(const QString& server, const QString& user) {
    return {server.toStdString(), user.toStdString(), kWebLoginKind};
}

// Device ids are 32-bit hashes that may exceed an int; an older store may hold them as negative
// ints. Anything else reads as 0, the default device.
unsigned DeviceId(const QVariantMap& prefs, const char* key) {
    QVariant v = prefs.value(QString::fromLatin1(key));
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong: {
            qlonglong n = v.toLongLong();
            // The range spans signed and unsigned 32-bit values, so a stored -1 casts to
            // 4294967295, the same hash bits; a Double or a text gives 0.
            if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<uint32_t>::max())
                return 0;
            return static_cast<uint32_t>(n);
        }
        default:
            return 0;
    }
}

// The integer value of a stored codec: a number, or the leading digits of a text ("" is 0).
int CodecValue(const QVariant& v) {
    if (v.typeId() == QMetaType::QString) {
        QString s = v.toString().trimmed();
        int n = 0;
        bool negative = s.startsWith(QLatin1Char('-'));
        for (int i = (negative || s.startsWith(QLatin1Char('+'))) ? 1 : 0; i < s.size(); ++i) {
            // Digits stop once n passes 100000, so n stays well inside an int; "  -12abc" trims to
            // "-12abc" and gives -12, while "abc" gives 0.
            if (!s[i].isDigit() || n > 100000) break;
            n = n * 10 + s[i].digitValue();
        }
        return negative ? -n : n;
    }
    // Any other type is wrapped in a one-entry map so the shared int reader converts it; a value
    // it refuses gives 0.
    QVariantMap one{{QStringLiteral("v"), v}};
    return NAppHelp::GetIntFromPrefsOrSetDef(one, QStringLiteral("v"), 0);
}

}  // namespace

// Delegates to the store constructor with the standard user defaults, so both constructors read
// the stored prefs at once.
NPrefs::NPrefs() : NPrefs(telvaro::settings::UserDefaults::Standard()) {}

NPrefs::NPrefs(telvaro::settings::UserDefaults& store) : iStore(store) {
    ReadPrefs();
}

QString NPrefs::PortTextFrom(const QString& text) {
    // Takes the first five characters, all of which must be ASCII digits: " 0080 " gives "80",
    // "123456" gives "12345", and "70000" or "8a" give the default port.
    QString port = text.trimmed().left(5);
    bool digits = !port.isEmpty();
    for (QChar c : port) digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    int n = digits ? port.toInt() : 0;
    if (n < 1 || n > 65535) return kDefaultPort;
    return QString::number(n);
}

int NPrefs::ProviderFor(const QString& server) {
    // Only an exact match with the operator's registrar makes an operator account; any other
    // server, an empty one included, is kProviderOther.
    return server == telvaro::prefs::OperatorRegistrarHost() ? kProviderKestrio : kProviderOther;
}

QStringList NPrefs::AccountTitles(const QVariantList& accounts) {
    QStringList titles;
    for (qsizetype i = 0; i < accounts.size(); ++i) {
        QVariantMap a = accounts[i].toMap();
        QString title = QStringLiteral("%1@%2").arg(Str(a, "UserId"), Str(a, "Route"));
        // A repeated title gets its 1-based position: two accounts u@h at positions 0 and 1 give
        // "u@h" and "u@h-2".
        if (titles.contains(title)) title = QStringLiteral("%1-%2").arg(title).arg(i + 1);
        titles.append(title);
    }
    return titles;
}

void NPrefs::ReadPrefs() {
    const QVariantMap prefs = iStore.Value(kPrefs).toMap();

    iPortVal = PortTextFrom(Str(prefs, "RTPPort", kDefaultPort));

    // Clearing first lets ReadPrefs run again without mixing in the accounts and keys of an
    // earlier read.
    iSIPs.clear();
    iClearWebLogins.clear();
    iStoredKeys.clear();
    const QVariant stored = prefs.value(QStringLiteral("SIPs"));
    const QVariantList list =
        stored.typeId() == QMetaType::QVariantList ? stored.toList() : QVariantList();
    for (const QVariant& element : list) {
        // Anything but an account record is dropped: the next save would drop it anyway.
        if (element.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap e = element.toMap();
        QVariantMap a;
        a[QStringLiteral("Route")] = Str(e, "Route");
        a[QStringLiteral("UserId")] = Str(e, "UserId");
        // A number or a text is kept as it is (an empty text offers every codec).
        QVariant codec = e.value(QStringLiteral("Codec"));
        bool keepCodec = codec.typeId() == QMetaType::LongLong ||
                         codec.typeId() == QMetaType::Double || codec.typeId() == QMetaType::Int ||
                         codec.typeId() == QMetaType::QString;
        // Any other codec type, an absent one included, becomes empty text.
        a[QStringLiteral("Codec")] = keepCodec ? codec : QVariant(QString());
        a[QStringLiteral("Enabled")] = Str(e, "Enabled", QStringLiteral("N"));
        a[QStringLiteral("Provider")] =
            NAppHelp::GetIntFromPrefsOrSetDef(e, QStringLiteral("Provider"), kProviderOther);
        a[QStringLiteral("Ext1")] = Str(e, "Ext1");
        a[QStringLiteral("CallerId")] = Str(e, "CallerId");

        const QString route = a[QStringLiteral("Route")].toString();
        const QString user = a[QStringLiteral("UserId")].toString();
        QString pwd;
        // Without both route and user there is no keyring item to ask, so the password stays
        // empty.
        if (!route.isEmpty() && !user.isEmpty())
            pwd = iPasswords.Load(SipKey(route, user)).value_or(QString());
        a[QStringLiteral("Pwd")] = pwd;

        const QString ext1 = a[QStringLiteral("Ext1")].toString();
        QString ext2 = Str(e, "Ext2");
        if (!route.isEmpty() && !ext1.isEmpty()) {
            const Key k = WebKey(route, ext1);
            if (!ext2.isEmpty()) iClearWebLogins[{k.server, k.user, k.kind}] = ext2;
            QString kept = iPasswords.Load(k).value_or(QString());
            // The keyring wins when it holds a password; the clear copy from the file is used only
            // when the keyring gives nothing, and is remembered in iClearWebLogins so SavePrefs
            // can leave it in the file if the keyring still refuses it.
            if (!kept.isEmpty() || ext2.isEmpty()) ext2 = kept;
        }
        a[QStringLiteral("Ext2")] = ext2;
        if (!route.isEmpty() && !user.isEmpty()) {
            const Key k = SipKey(route, user);
            // iStoredKeys lists the keyring items this file names, so SavePrefs can forget those a
            // later save no longer names.
            iStoredKeys.insert({k.server, k.user, k.kind});
        }
        if (!route.isEmpty() && !ext1.isEmpty()) {
            const Key k = WebKey(route, ext1);
            iStoredKeys.insert({k.server, k.user, k.kind});
        }
        iSIPs.append(a);
    }

    iCurrentSIPidx = NAppHelp::GetIntFromPrefsOrSetDef(prefs, QStringLiteral("CurrSIP"), 0);
    iCurrentSkin = Str(prefs, "CurrSkin", kDefaultSkin);
    iSTUN = Str(prefs, "STUN");
    iRingTone = Str(prefs, "RingTone");
    iKestrioUser = Str(prefs, "KestrioUser");
    iKestrioPass = Str(prefs, "KestrioPass");
    if (!iKestrioUser.isEmpty()) {
        const Key k = WebKey(telvaro::prefs::OperatorRegistrarHost(), iKestrioUser);
        if (!iKestrioPass.isEmpty()) iClearWebLogins[{k.server, k.user, k.kind}] = iKestrioPass;
        QString kept = iPasswords.Load(k).value_or(QString());
        // Same rule as an account's Ext2: a keyring password replaces the clear KestrioPass, which
        // serves only as a fallback.
        if (!kept.isEmpty() || iKestrioPass.isEmpty()) iKestrioPass = kept;
    }

    GetSIPFromArray(iCurrentSIPidx);

    iInputVal = DeviceId(prefs, "Input");
    iOutputVal = DeviceId(prefs, "Output");
}

std::optional<QString> NPrefs::KeepWebLogin(const QString& server, const QString& user,
                                            const QString& password) {
    // Without both names nothing is saved and no clear copy is written.
    if (server.isEmpty() || user.isEmpty()) return std::nullopt;
    const Key k = WebKey(server, user);
    const auto id = std::make_tuple(k.server, k.user, k.kind);
    if (iPasswords.Save(k, password)) {
        // Once the keyring holds the password, the clear copy is dropped, so this and later saves
        // leave Ext2 or KestrioPass out of the file.
        iClearWebLogins.erase(id);
        return std::nullopt;
    }
    // The keyring cannot take it: leave a clear copy that was already in the file where it was
    // rather than lose the only stored copy, but never write a new one.
    auto clear = iClearWebLogins.find(id);
    if (clear == iClearWebLogins.end()) return std::nullopt;
    return clear->second;
}

bool NPrefs::SavePrefs() {
    // Starts from what the store holds, so keys this class does not manage survive the save.
    QVariantMap prefs = iStore.Value(kPrefs).toMap();

    QVariantList stored;
    std::set<std::tuple<std::string, std::string, std::string>> keys;
    for (auto it = iSIPs.begin(); it != iSIPs.end();) {
        const QVariantMap a = it->toMap();
        const QString route = Str(a, "Route");
        const QString user = Str(a, "UserId");
        if (route.isEmpty() || user.isEmpty()) {
            // Accounts without route or user are removed from iSIPs itself, not only left out of
            // the file.
            it = iSIPs.erase(it);
            continue;
        }
        iPasswords.Save(SipKey(route, user), Str(a, "Pwd"));
        {
            const Key k = SipKey(route, user);
            keys.insert({k.server, k.user, k.kind});
        }
        if (!Str(a, "Ext1").isEmpty()) {
            const Key k = WebKey(route, Str(a, "Ext1"));
            keys.insert({k.server, k.user, k.kind});
        }

        QVariantMap s;
        s[QStringLiteral("Route")] = route;
        s[QStringLiteral("UserId")] = user;
        QVariant codec = a.value(QStringLiteral("Codec"));
        s[QStringLiteral("Codec")] = codec.isValid() ? codec : QVariant(QString());
        s[QStringLiteral("Enabled")] = Str(a, "Enabled", QStringLiteral("N"));
        s[QStringLiteral("Provider")] =
            NAppHelp::GetIntFromPrefsOrSetDef(a, QStringLiteral("Provider"), kProviderOther);
        s[QStringLiteral("Ext1")] = Str(a, "Ext1");
        s[QStringLiteral("CallerId")] = Str(a, "CallerId");
        // Ext2 goes into the file only as a clear copy KeepWebLogin hands back; otherwise it lives
        // in the keyring alone.
        if (auto clear = KeepWebLogin(route, Str(a, "Ext1"), Str(a, "Ext2")))
            s[QStringLiteral("Ext2")] = *clear;
        stored.append(s);
        ++it;
    }

    prefs[QStringLiteral("SIPs")] = stored;
    prefs[QStringLiteral("CurrSIP")] = iCurrentSIPidx;
    prefs[QStringLiteral("CurrSkin")] = iCurrentSkin.isEmpty() ? kDefaultSkin : iCurrentSkin;
    prefs[QStringLiteral("STUN")] = iSTUN;
    prefs[QStringLiteral("RingTone")] = iRingTone;
    prefs[QStringLiteral("RTPPort")] = iPortVal;
    // Stored as a 64-bit integer so DeviceId reads hashes above the int range back unchanged.
    prefs[QStringLiteral("Input")] = static_cast<qlonglong>(iInputVal);
    prefs[QStringLiteral("Output")] = static_cast<qlonglong>(iOutputVal);
    prefs[QStringLiteral("KestrioUser")] = iKestrioUser;
    // Removed first so a clear operator password stays in the file only when KeepWebLogin returns
    // one.
    prefs.remove(QStringLiteral("KestrioPass"));
    if (auto clear =
            KeepWebLogin(telvaro::prefs::OperatorRegistrarHost(), iKestrioUser, iKestrioPass))
        prefs[QStringLiteral("KestrioPass")] = *clear;

    iStore.SetValue(kPrefs, prefs);
    const bool written = iStore.Synchronize();
    // Only once the file no longer names them: a failed write keeps the accounts it still holds.
    if (written) {
        if (!iKestrioUser.isEmpty()) {
            // The operator's web login counts as named, so its keyring item is not forgotten.
            const Key k = WebKey(telvaro::prefs::OperatorRegistrarHost(), iKestrioUser);
            keys.insert({k.server, k.user, k.kind});
        }
        for (const auto& [server, user, kind] : iStoredKeys)
            if (!keys.count({server, user, kind})) iPasswords.Forget({server, user, kind});
        iStoredKeys = std::move(keys);
    }
    return written;
}

bool NPrefs::SaveRingTone() {
    // Writes only RingTone into the stored dictionary, so other edits held in memory stay unsaved
    // until SavePrefs.
    QVariantMap prefs = iStore.Value(kPrefs).toMap();
    prefs[QStringLiteral("RingTone")] = iRingTone;
    iStore.SetValue(kPrefs, prefs);
    return iStore.Synchronize();
}

bool NPrefs::GetSIPFromArray(int index) {
    if (index < 0 || index >= iSIPs.size()) {
        // An invalid index, such as an out-of-range CurrSIP, clears the working copy but keeps its
        // enabled flag and codec, and returns false.
        bool enabled = iCurrent.enabled;
        int codec = iCurrent.codec;
        iCurrent = WorkingCopy{};
        iCurrent.enabled = enabled;
        iCurrent.codec = codec;
        return false;
    }
    const QVariantMap a = iSIPs[index].toMap();
    WorkingCopy w;
    w.password = Str(a, "Pwd");
    w.server = Str(a, "Route");
    w.userId = Str(a, "UserId");
    w.ext1 = Str(a, "Ext1");
    w.ext2 = Str(a, "Ext2");
    w.callerId = Str(a, "CallerId");
    // For user "u" on server "h" the identity is "sip:u@h" and the registrar "sip:h".
    w.identity = QStringLiteral("sip:%1@%2").arg(w.userId, w.server);
    w.registrar = QStringLiteral("sip:%1").arg(w.server);
    w.route = w.server;
    // Only the exact text "Y" enables an account; "y" or "yes" read as disabled.
    w.enabled = Str(a, "Enabled") == QLatin1String("Y");
    w.codec = CodecValue(a.value(QStringLiteral("Codec")));
    iCurrent = w;
    return true;
}

bool NPrefs::UpdateSIPToArray(const AccountFields& f) {
    iSIPChanged = true;
    QVariantMap a;
    a[QStringLiteral("Pwd")] = f.password;
    a[QStringLiteral("Route")] = f.server;
    a[QStringLiteral("UserId")] = f.userId;
    a[QStringLiteral("Codec")] = f.codec;
    a[QStringLiteral("Enabled")] = f.enabled ? QStringLiteral("Y") : QStringLiteral("N");
    a[QStringLiteral("Provider")] = ProviderFor(f.server);
    // Ext1 and Ext2 come from the working copy, not from `f`, so the web login loaded by
    // GetSIPFromArray carries over unchanged.
    a[QStringLiteral("Ext1")] = iCurrent.ext1;
    a[QStringLiteral("Ext2")] = iCurrent.ext2;
    a[QStringLiteral("CallerId")] = f.callerId;
    // An index outside the list, -1 or one past the end, appends a new account instead of
    // replacing one.
    if (iCurrentSIPidx >= 0 && iCurrentSIPidx < iSIPs.size()) {
        iSIPs[iCurrentSIPidx] = a;
    } else {
        iSIPs.append(a);
    }
    return true;
}

// Returns 1 with the NUL-terminated password copied into `buffer`, 0 for a missing argument or no
// stored item, and -1 for a keyring error or a password that does not fit: a size of 8 holds at
// most 7 bytes plus the NUL. It reads the keyring directly, not through iPasswords.
int keychain_get_password(const char* server, const char* account, char* buffer, size_t size) {
    if (!server || !account || !buffer || size == 0) return 0;
    telvaro::keychain::Lookup r = telvaro::keychain::FindPassword({server, account, {}});
    if (r.status == telvaro::keychain::Status::NotFound) return 0;
    if (r.status != telvaro::keychain::Status::Ok || r.password.size() >= size) return -1;
    std::memcpy(buffer, r.password.data(), r.password.size());
    buffer[r.password.size()] = '\0';
    return 1;
}

int keychain_set_password(const char* server, const char* account, const char* password) {
    // A null password is stored as empty text; the result is 1 only when the keyring reports Ok.
    if (!server || !*server || !account || !*account) return 0;
    return telvaro::keychain::StorePassword({server, account, {}}, password ? password : "") ==
                   telvaro::keychain::Status::Ok
               ? 1
               : 0;
}
