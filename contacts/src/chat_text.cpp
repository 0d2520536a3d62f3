/*
 * Strips invisible characters from chat text and names: control characters and a fixed set of
 * zero-width and direction marks. `ChatText` keeps newlines and tabs, while both `ChatName`
 * overloads remove them too, keeping a name on one line. Each input is decoded from UTF-8 first
 * where it is given as bytes.
 */
#include "telvaro/contacts/chat_text.h"

namespace telvaro::contacts {

namespace {

QString Cleaned(QString text, bool keep_lines) {
    text.removeIf([keep_lines](QChar c) {
        if (keep_lines && (c == u'\n' || c == u'\t')) return false;
        return c.category() == QChar::Other_Control || IsHiddenMark(c.unicode());
    });
    return text;
}

}  // namespace

bool IsHiddenMark(char32_t c) {
    // Takes one UTF-16 unit at a time in the callers, so only single-unit code points are listed.
    return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           c == 0x2060 || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

QString WithoutHiddenMarks(const QString& text) {
    QString out = text;
    out.removeIf([](QChar c) { return IsHiddenMark(c.unicode()); });
    return out;
}

QString ChatText(const QByteArray& bytes) {
    return Cleaned(QString::fromUtf8(bytes), true);
}

QString ChatName(const QByteArray& bytes) {
    return Cleaned(QString::fromUtf8(bytes), false);
}

QString ChatName(const QString& text) {
    return Cleaned(text, false);
}

}  // namespace telvaro::contacts
