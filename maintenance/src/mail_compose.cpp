/*
 * Builds the pieces of a multipart/mixed mail with CR LF line ends: the headers, a
 * quoted-printable text part, a quoted-printable attachment and the closing boundary. Both parts
 * pass their text through CrLfLines before QuotedPrintable, because QuotedPrintable finds line
 * ends only as CR LF.
 */
#include "mail_compose.h"

#include <sys/utsname.h>

namespace telvaro::maintenance::mail {

namespace {

constexpr int kQpLine = 76;       // RFC 2045 limit, the soft break's "=" included
constexpr int kSubjectLine = 78;  // RFC 5322's recommended line length
constexpr int kWordBytes = 45;    // UTF-8 bytes per encoded word: 60 base64 characters, 72 in all

QByteArray PartHeader() {
    return QByteArray("--") + kBoundary +
           "\r\nContent-type: text/plain; charset=UTF-8\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\n";
}

void EncodeQpLine(const QByteArray& line, QByteArray& out) {
    static const char hex[] = "0123456789ABCDEF";
    int col = 0;
    for (int i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const bool last = i == line.size() - 1;
        // A blank at the end of a line is encoded, since trailing blanks may be stripped in
        // transit.
        bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
        // A break comes when the next character would pass column 75, which leaves room for the
        // soft break's "=" within 76.
        if (col + (literal ? 1 : 3) > kQpLine - 1) {
            out += "=\r\n";
            col = 0;
        }
        // This is checked after the break, so a "-" that lands at the start of a continuation line
        // is encoded as =2D too.
        if (c == '-' && col == 0) literal = false;
        if (literal) {
            out += static_cast<char>(c);
            col += 1;
        } else {
            out += '=';
            out += hex[c >> 4];
            out += hex[c & 0xf];
            col += 3;
        }
    }
}

QString UnameSystem() {
    utsname un{};
    if (uname(&un) != 0) return QStringLiteral("unknown");
    return QString::fromLocal8Bit(un.sysname) + ' ' + QString::fromLocal8Bit(un.release);
}

}  // namespace

QByteArray Sender(const QString& sender) {
    const QString s = sender.trimmed();
    bool ok = !s.isEmpty();
    for (QChar c : s) {
        const char16_t u = c.unicode();
        // Any character outside printable ASCII rejects the whole sender, which also makes
        // toLatin1 lossless.
        if (u < 33 || u > 126 || u == '<' || u == '>') ok = false;
    }
    return ok ? s.toLatin1() : QByteArray("unknown_sender");
}

QByteArray SubjectHeader(bool crash, const QString& subject) {
    QString clean;
    bool ascii = true;
    for (QChar c : subject) {
        if (c.category() == QChar::Other_Control) continue;
        if (c.unicode() > 126) ascii = false;
        clean += c;
    }
    QByteArray line = QByteArray("Subject: ") + (crash ? "TL CRASH: " : "TL AFS: ");
    // clean.size() counts UTF-16 units, which equal bytes in this branch because every character
    // is ASCII.
    if (ascii && line.size() + clean.size() <= kSubjectLine)
        return line + clean.toLatin1() + "\r\n";

    const QByteArray utf8 = clean.toUtf8();
    for (int at = 0; at < utf8.size();) {
        // end backs off over UTF-8 continuation bytes so that no character is split. It never
        // drops to at, so each word takes at least one byte. For example, 44 ASCII bytes followed
        // by a two-byte character give a first word of 44 bytes.
        int end = std::min<int>(at + kWordBytes, utf8.size());
        // An encoded word holds whole characters.
        while (end < utf8.size() && end > at + 1 &&
               (static_cast<unsigned char>(utf8[end]) & 0xc0) == 0x80)
            --end;
        // Later words go on folded lines that begin with a space.
        if (at > 0) line += "\r\n ";
        line += "=?UTF-8?B?" + utf8.mid(at, end - at).toBase64() + "?=";
        at = end;
    }
    return line + "\r\n";
}

QByteArray CrLfLines(const QByteArray& text) {
    QByteArray out;
    out.reserve(text.size() + text.size() / 16);
    for (int i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // For example, "a\r\r\nb" becomes "a\r\n\r\nb".
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

QByteArray QuotedPrintable(const QByteArray& text) {
    QByteArray out;
    out.reserve(text.size() + text.size() / 4);
    int start = 0;
    for (;;) {
        const int eol = text.indexOf("\r\n", start);
        // mid with -1 takes the rest. Text ending in CR LF leaves an empty last piece that adds
        // nothing.
        EncodeQpLine(text.mid(start, eol < 0 ? -1 : eol - start), out);
        if (eol < 0) break;
        out += "\r\n";
        start = eol + 2;
    }
    return out;
}

QByteArray DotStuffed(const QByteArray& text) {
    QByteArray out;
    out.reserve(text.size() + 16);
    bool lineStart = true;
    for (char c : text) {
        if (lineStart && c == '.') out += '.';
        out += c;
        // The first byte counts as a line start as well.
        lineStart = c == '\n';
    }
    return out;
}

QString DataBlock(const QDateTime& now) {
    return QStringLiteral("Date: %1 +0000\r\nOS version: %2\r\nTelvaro version: %3\r\n")
        .arg(now.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), UnameSystem(),
             QStringLiteral(TELVARO_VERSION));
}

QByteArray Headers(bool crash, const QByteArray& sender, const QString& subject,
                   const QByteArray& mailbox, const QDateTime& now) {
    // The final blank line ends the header block, and the parts follow with their boundaries.
    return "From: " + sender + "\r\n" + SubjectHeader(crash, subject) + "To: " + mailbox +
           "\r\nDate: " + now.toUTC().toString(Qt::RFC2822Date).toLatin1() +
           "\r\nMIME-Version: 1.0\r\nContent-type: multipart/mixed; boundary=" + kBoundary +
           "\r\n\r\n";
}

QByteArray TextPart(const QString& comment, const QString& dataBlock) {
    const QByteArray rule(33, '=');
    const QByteArray body = comment.toUtf8() + "\r\n\r\n\r\n\r\n\r\n" + rule + "\r\n" +
                            dataBlock.toUtf8() + "\r\n" + rule + "\r\n\r\n\r\n\r\n";
    // The extra CR LF after the part header makes the empty line that separates it from the
    // encoded body.
    return PartHeader() + "\r\n" + QuotedPrintable(CrLfLines(body)) + "\r\n";
}

QByteArray AttachmentPart(const QByteArray& report) {
    return PartHeader() + "Content-Disposition: attachment; filename=Telvaro_Log.txt\r\n\r\n" +
           QuotedPrintable(CrLfLines(report)) + "\r\n";
}

QByteArray End() {
    return QByteArray("--") + kBoundary + "--\r\n";
}

}  // namespace telvaro::maintenance::mail
