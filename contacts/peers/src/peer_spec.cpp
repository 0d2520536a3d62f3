/*
 * Converts peer spec text to and from the binary property-list string carried in TXT records, and
 * parses it for display and calling. The text is a full name, optionally followed by a user line
 * and a server line, separated by newlines. Encoding and decoding both bound the size by
 * kMaxSpecBytes and give an empty result on any failure. Decoding accepts a binary or XML plist
 * whose root is a string, rejects embedded NUL bytes and strips hidden marks.
 */
#include "telvaro/contacts/peers/peer_spec.h"

#include <plist/plist.h>

#include <QVariantMap>
#include <QtGlobal>

#include <cstdlib>
#include <memory>

#include "telvaro/contacts/chat_text.h"
#include "telvaro/prefs/web_hosts.h"

namespace telvaro::contacts::peers {

namespace {

struct PlistFree {
    // Lets PlistPtr free a plist node through the library's own release call.
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct MallocFree {
    void operator()(char* p) const { std::free(p); }
};

QString Str(const QVariantMap& m, const char* key) {
    return m.value(QLatin1String(key)).toString();
}

}  // namespace

std::optional<QByteArray> EncodePeerSpec(const QString& spec) {
    const QByteArray utf8 = spec.toUtf8();
    PlistPtr root(plist_new_string(utf8.constData()));
    if (!root) return std::nullopt;
    char* raw = nullptr;
    uint32_t length = 0;
    plist_to_bin(root.get(), &raw, &length);
    std::unique_ptr<char, MallocFree> bytes(raw);
    // Both empty and oversized output are rejected, so a caller never publishes a record over the
    // limit.
    if (!bytes || length == 0 || length > kMaxSpecBytes) return std::nullopt;
    return QByteArray(bytes.get(), static_cast<qsizetype>(length));
}

QString DecodePeerSpec(const char* data, std::size_t size) {
    if (!data || size == 0 || size > kMaxSpecBytes) return {};
    // size is already at most kMaxSpecBytes, so it fits the library's 32-bit length.
    const auto length = static_cast<uint32_t>(size);
    plist_t parsed = nullptr;
    if (plist_is_binary(data, length)) {
        plist_from_bin(data, length, &parsed);
    } else {
        plist_from_xml(data, length, &parsed);
    }
    PlistPtr root(parsed);
    if (!root || plist_get_node_type(root.get()) != PLIST_STRING) return {};
    // Not plist_get_string_val: it aborts on a string holding a NUL byte.
    uint64_t textLength = 0;
    const char* text = plist_get_string_ptr(root.get(), &textLength);
    if (!text || textLength > kMaxSpecBytes * 4) return {};
    const QByteArray utf8(text, static_cast<qsizetype>(textLength));
    // A single NUL anywhere rejects the whole spec instead of cutting it short.
    if (utf8.contains('\0')) return {};
    return WithoutHiddenMarks(QString::fromUtf8(utf8));
}

QString MakePeerSpec(const QString& fullName, const QStringList& registeredServers,
                     const QVariantList& accounts, const QString& preferredServer) {
    // With no registered server the spec is just the full name, which ContactFromSpec turns into
    // no contact.
    if (registeredServers.isEmpty()) return fullName;
    // Example: servers {"a", "b"} with preferred "b" choose "b"; with preferred "c" they choose
    // "a".
    const QString server =
        registeredServers.contains(preferredServer) ? preferredServer : registeredServers.first();
    for (const QVariant& entry : accounts) {
        const QVariantMap account = entry.toMap();
        // The first enabled account routed to the chosen server decides; if its UserId is empty,
        // the name alone is returned and later accounts are not tried.
        if (Str(account, "Enabled") != QLatin1String("Y") || Str(account, "Route") != server)
            continue;
        const QString user = Str(account, "UserId");
        if (user.isEmpty() || server.isEmpty()) return fullName;
        // Example: name "N", user "100" and server "s" give "N\n100\ns".
        return fullName + QLatin1Char('\n') + user + QLatin1Char('\n') + server;
    }
    return fullName;
}

QString RdvNameFor(const QString& machineName) {
    // Example: "office.local" gives "office", "a.b.c" gives "a.b", and ".local" gives an empty
    // name, so kDefaultRdvName is used.
    const qsizetype dot = machineName.lastIndexOf(QLatin1Char('.'));
    const QString name = dot < 0 ? machineName : machineName.left(dot);
    return name.isEmpty() ? QString::fromLatin1(kDefaultRdvName) : name;
}

QString SpecCellText(const QString& spec) {
    const QStringList lines = spec.split(QLatin1Char('\n'));
    // Example: "N\n100\ns" shows as "N\n100@s"; any lines after the third are dropped.
    if (lines.size() < 3) return spec;
    return lines[0] + QLatin1Char('\n') + lines[1] + QLatin1Char('@') + lines[2];
}

std::optional<PeerContact> ContactFromSpec(const QString& spec) {
    const QStringList lines = spec.split(QLatin1Char('\n'));
    if (lines.size() < 3) return std::nullopt;
    // Newlines were already removed by the split, so this rejects any other control character,
    // such as a tab or carriage return, in any line.
    for (const QString& line : lines)
        for (QChar c : line)
            if (c.category() == QChar::Other_Control) return std::nullopt;
    // The name line may be empty, but the user and server lines may not.
    if (lines[1].isEmpty() || lines[2].isEmpty()) return std::nullopt;
    return PeerContact{lines[0], lines[1], lines[2]};
}

QString QivoSipHost() {
    return prefs::DefaultRegistrationHost();
}

}  // namespace telvaro::contacts::peers
