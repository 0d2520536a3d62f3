// The text of a crash or support mail: headers, the text part, the log attachment and the end,
// each as complete lines with CR LF line ends, ready for the SMTP DATA phase (dot-stuffed by the
// client).
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace telvaro::maintenance::mail {

inline constexpr char kBoundary[] = "simple_boundary";

// The sender as it may go into MAIL FROM and From: trimmed, and "unknown_sender" when empty or when
// it holds a blank, a control character, "<", ">" or a character outside ASCII.
QByteArray Sender(const QString& sender);

// The whole Subject header line, "TL CRASH: " or "TL AFS: " before the subject; control characters
// are dropped, and a subject that is not plain ASCII or that would make a long line goes out as
// RFC 2047 encoded words.
QByteArray SubjectHeader(bool crash, const QString& subject);

// Every line end (CR LF, a lone CR, a lone LF) becomes one CR LF.
QByteArray CrLfLines(const QByteArray& text);

// Quoted-printable (RFC 2045) of text with CR LF line ends; a "-" that would begin a line is
// encoded, so no text line can be taken for the boundary.
QByteArray QuotedPrintable(const QByteArray& text);

// A "." at the start of a line is doubled (RFC 5321 transparency).
QByteArray DotStuffed(const QByteArray& text);

// "Date: ...\r\nOS version: <uname name and release>\r\nTelvaro version: <version>\r\n".
QString DataBlock(const QDateTime& now);

QByteArray Headers(bool crash, const QByteArray& sender, const QString& subject,
                   const QByteArray& mailbox, const QDateTime& now);
QByteArray TextPart(const QString& comment, const QString& dataBlock);
QByteArray AttachmentPart(const QByteArray& report);
QByteArray End();

}  // namespace telvaro::maintenance::mail
