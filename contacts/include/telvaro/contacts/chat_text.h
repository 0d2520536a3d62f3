// What a peer sent, made fit to show: chat texts, user names, caller names and the peer texts of
// the local network arrive as bytes or text from the network.
#pragma once

#include <QByteArray>
#include <QString>

namespace telvaro::contacts {

// Bidirectional controls (U+061C, U+200E, U+200F, U+202A-202E, U+2066-2069) and zero-width
// characters (U+200B-200D, U+2060, U+FEFF): they reorder or hide what a peer's text shows, so that
// "ann" U+202E "gnp.exe" would read "annexe.png".
bool IsHiddenMark(char32_t c);
// The text without those characters; everything else stays.
QString WithoutHiddenMarks(const QString& text);

// The bytes read as UTF-8 (ill-formed sequences become U+FFFD) without control characters other
// than line feed and tab, and without hidden marks.
QString ChatText(const QByteArray& bytes);
// The same for a user name, which keeps no control character at all.
QString ChatName(const QByteArray& bytes);
QString ChatName(const QString& text);

}  // namespace telvaro::contacts
