// The registration server's text format: a run of "key=value" fields, each closed by "&". Request
// bodies are built with it and replies read with it; and the encodings that the sign-up form and
// the operator's account page use.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

class CFormData {
  public:
    // A form to build.
    CFormData() = default;
    // A reply to read.
    explicit CFormData(QByteArray reply) : data_(std::move(reply)) {}

    // Starts over on `reply`.
    void Set(QByteArray reply);

    // Appends "key=value&". The value is sent as UTF-8, percent-encoded so that "&", "=", "+" and
    // the like arrive as typed; letters and digits go as they are.
    void Add(QByteArrayView key, const QString& value);

    // The value of the next field (the text after its first "=", or the whole field when it has
    // none); nullopt when no further "&" closes a field.
    std::optional<QByteArray> GetNext();

    // The text built so far; every field ends with "&".
    const QByteArray& Data() const { return data_; }

  private:
    QByteArray data_;
    qsizetype cursor_ = -1;  // the "&" that closed the last field read
};

namespace telvaro::prefs {

// The value of the version field that opens every form: the first five characters of `version`
// when it is longer than five characters, else "0.0".
QString FormVersionValue(const QString& version);

}  // namespace telvaro::prefs

// The sign-up form's password encoding, as base64 text with its line feeds.
QByteArray scramble_password(QByteArrayView password);

// Base64 in lines of 64 characters, each followed by a line feed, the last one too; empty for an
// empty input.
QByteArray base64_encode(QByteArrayView input);

// The 16 bytes of an MD5 digest as 32 lower-case hexadecimal digits.
QByteArray digest_to_hex(QByteArrayView digest);
