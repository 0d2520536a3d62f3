/*
 * Builds and reads URL-encoded form text in the byte buffer data_, and encodes bytes as wrapped
 * base64 or hex. Add appends key=value& fields; Set loads a reply and rewinds cursor_, the offset
 * of the last '&' read, so GetNext returns each value in turn.
 */
#include "telvaro/prefs/web/form_data.h"

#include <QUrl>

void CFormData::Set(QByteArray reply) {
    data_ = std::move(reply);
    cursor_ = -1;
}

void CFormData::Add(QByteArrayView key, const QString& value) {
    data_ += key;
    data_ += '=';
    data_ += QUrl::toPercentEncoding(value);
    data_ += '&';
}

// Only fields ended by '&' come back: a=1&b=2& gives 1, then 2, then nullopt. A field without '='
// is returned whole, and no value is percent-decoded.
std::optional<QByteArray> CFormData::GetNext() {
    const qsizetype start = cursor_ + 1;
    const qsizetype end = data_.indexOf('&', start);
    if (end < 0) return std::nullopt;
    cursor_ = end;
    QByteArray field = data_.mid(start, end - start);
    const qsizetype eq = field.indexOf('=');
    return eq < 0 ? field : field.mid(eq + 1);
}

namespace telvaro::prefs {

QString FormVersionValue(const QString& version) {
    return version.size() > 5 ? version.left(5) : QStringLiteral("0.0");
}

}  // namespace telvaro::prefs

// Each byte is XORed with 200. When the result is above 180, a second derived byte follows, or '.'
// if that byte is below 32. 'A' (65) gives 137, a single byte.
QByteArray scramble_password(QByteArrayView password) {
    QByteArray mixed;
    mixed.reserve(2 * password.size());
    for (char byte : password) {
        const auto c = static_cast<unsigned char>(static_cast<unsigned char>(byte) ^ 200);
        mixed += static_cast<char>(c);
        if (c > 180) {
            const auto d = static_cast<unsigned char>(((c ^ 161) + 15) % 256);
            mixed += d < 32 ? '.' : static_cast<char>(d);
        }
    }
    return base64_encode(mixed);
}

// Every 64-character line ends in '\n', the last one too; 100 bytes give 136 characters, as lines
// of 64, 64 and 8.
QByteArray base64_encode(QByteArrayView input) {
    const QByteArray flat = input.toByteArray().toBase64();
    QByteArray out;
    out.reserve(flat.size() + flat.size() / 64 + 1);
    for (qsizetype at = 0; at < flat.size(); at += 64) {
        out += flat.mid(at, 64);
        out += '\n';
    }
    return out;
}

QByteArray digest_to_hex(QByteArrayView digest) {
    return digest.toByteArray().toHex();
}
