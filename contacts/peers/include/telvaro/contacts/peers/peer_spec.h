// The peer spec: the text every running copy announces to the local network ("full name\nuser
// id\nserver", or the full name alone), its wire form in the service's TXT data, and the rules
// for showing and calling a peer found there. TXT data comes from anyone on the network: decoding
// never fails, it gives the empty spec for anything it does not accept.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <cstddef>
#include <optional>

namespace telvaro::contacts::peers {

// The service every copy publishes and browses for, and its domain.
inline constexpr const char* kServiceType = "_telvaro._tcp";
inline constexpr const char* kServiceDomain = "local";
// The service name of a computer without a name.
inline constexpr const char* kDefaultRdvName = "Yarrowdock";
// The largest property list one TXT string holds.
inline constexpr std::size_t kMaxSpecBytes = 255;

// The peer text as a binary property list holding one string: the bytes of the one TXT string.
// nullopt when the list would have 256 bytes or more (the service then goes without TXT data).
std::optional<QByteArray> EncodePeerSpec(const QString& spec);

// The peer text in a peer's TXT string: a binary or XML property list of at most 255 bytes whose
// root is a string. "" for no data, more bytes, anything that does not parse or another root.
QString DecodePeerSpec(const char* data, std::size_t size);

// The peer text this copy publishes. With registered servers, the server is `preferredServer` when
// it is among them, else the first one; the user id is the "UserId" of the first account whose
// "Enabled" is "Y" and whose "Route" is that server. With both it is "name\nuser\nserver", else
// the full name alone.
QString MakePeerSpec(const QString& fullName, const QStringList& registeredServers,
                     const QVariantList& accounts, const QString& preferredServer);

// The service name for a computer name: the name cut before its last "." (Office.local ->
// Office), kDefaultRdvName when nothing is left.
QString RdvNameFor(const QString& machineName);

// What a peer's row shows: "name\nuser@server" for a peer text of three lines or more, else the
// peer text as it stands. Shown as plain text.
QString SpecCellText(const QString& spec);

// The three parts of a peer text a peer can be called at and added with: three lines or more, none
// holding a control character, user id and server not empty. nullopt otherwise.
struct PeerContact {
    QString name, user, server;
};
std::optional<PeerContact> ContactFromSpec(const QString& spec);

// The Qivo provider's SIP host: the server a copy prefers to announce. Fixed when the program is
// built (TELVARO_REGISTRATION_HOST, under ".invalid" unless given); for tests an environment
// variable of the same name replaces it.
QString QivoSipHost();

}  // namespace telvaro::contacts::peers
