#include "telvaro/contacts/chat_text.h"

namespace telvaro::contacts {

namespace {

QString WithoutControls(const QByteArray& bytes, bool keep_lines) {
    QString text = QString::fromUtf8(bytes);
    text.removeIf([keep_lines](QChar c) {
        if (keep_lines && (c == u'\n' || c == u'\t')) return false;
        return c.category() == QChar::Other_Control;
    });
    return text;
}

}  // namespace

QString ChatText(const QByteArray& bytes) {
    return WithoutControls(bytes, true);
}

QString ChatName(const QByteArray& bytes) {
    return WithoutControls(bytes, false);
}

}  // namespace telvaro::contacts
