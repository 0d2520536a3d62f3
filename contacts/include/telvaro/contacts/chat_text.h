// What a peer sent, made fit to show: chat texts and user names arrive as bytes from the network.
#pragma once

#include <QByteArray>
#include <QString>

namespace telvaro::contacts {

// The bytes read as UTF-8 (ill-formed sequences become U+FFFD) without control characters other
// than line feed and tab.
QString ChatText(const QByteArray& bytes);
// The same for a user name, which keeps no control character at all.
QString ChatName(const QByteArray& bytes);

}  // namespace telvaro::contacts
