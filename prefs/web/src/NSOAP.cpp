/*
 * Builds a SOAP 1.1 request envelope as text and reads a reply's status and ticket. An NSOAP is
 * used in order: the constructor opens the envelope, body and operation element, each AddParam
 * appends one string parameter, and CloseOperation closes all three. iSoap holds the text so far,
 * and iValid turns false for good once any escaped input holds a character XML 1.0 cannot carry.
 * ReadSoapReply works apart from the builder: it matches elements by local name and turns the
 * status text into an integer.
 */
#include "telvaro/prefs/web/NSOAP.h"

#include <QXmlStreamReader>

#include <optional>

#include "number_text.h"

namespace {

// Namespace URIs written into every envelope: SOAP 1.1 encoding and envelope, XML Schema and
// schema instance.
constexpr char16_t kEncoding[] = u"http://schemas.xmlsoap.org/soap/encoding/";
constexpr char16_t kEnvelope[] = u"http://schemas.xmlsoap.org/soap/envelope/";
constexpr char16_t kSchema[] = u"http://www.w3.org/2001/XMLSchema";
constexpr char16_t kInstance[] = u"http://www.w3.org/2001/XMLSchema-instance";

// Characters XML 1.0 cannot hold in any form.
bool XmlCannotCarry(char16_t c) {
    return (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r') || c == 0xFFFE || c == 0xFFFF;
}

// Escapes the five markup characters and carriage return, so a<b gives a&lt;b. A character XML
// cannot carry is still copied through but clears *ok, which is never set back to true, so callers
// must start it at true.
QString Escaped(const QString& text, bool* ok) {
    QString out;
    out.reserve(text.size());
    for (QChar qc : text) {
        const char16_t c = qc.unicode();
        if (XmlCannotCarry(c)) *ok = false;
        switch (c) {
            case u'&':
                out += u"&amp;";
                break;
            case u'<':
                out += u"&lt;";
                break;
            case u'>':
                out += u"&gt;";
                break;
            case u'"':
                out += u"&quot;";
                break;
            case u'\'':
                out += u"&apos;";
                break;
            // A bare carriage return would be read back as a line feed.
            case u'\r':
                out += u"&#13;";
                break;
            default:
                out += qc;
        }
    }
    return out;
}

}  // namespace

// The namespace text is escaped because it goes into quoted attributes twice: as xmlns:tns on the
// envelope and again on the operation element.
NSOAP::NSOAP(const QString& operation, const QString& wsdl) : iOperation(operation) {
    bool ok = true;
    const QString tns = Escaped(wsdl, &ok);
    iValid = ok;
    iSoap = QStringLiteral(R"(<?xml version="1.0" encoding="UTF-8"?>)") +
            QStringLiteral(R"(<SOAP-ENV:Envelope SOAP-ENV:encodingStyle="%1" xmlns:SOAP-ENV="%2" )")
                .arg(kEncoding, kEnvelope) +
            QStringLiteral(R"(xmlns:xsd="%1" xmlns:xsi="%2" xmlns:SOAP-ENC="%3" xmlns:tns="%4">)")
                .arg(kSchema, kInstance, kEncoding, tns) +
            QStringLiteral("<SOAP-ENV:Body>") +
            QStringLiteral("<tns:%1 xmlns:tns=\"%2\">\r").arg(iOperation, tns);
}

bool NSOAP::AddParam(const QString& name, const QString& value) {
    bool ok = true;
    const QString text = Escaped(value, &ok);
    // Validity is sticky: one bad value keeps iValid false for the whole envelope, while the
    // return value reports only this value.
    iValid = iValid && ok;
    iSoap += QStringLiteral("<%1 xsi:type=\"xsd:string\">%2</%1>\r").arg(name, text);
    return ok;
}

// Must follow the last AddParam; it closes the operation, body and envelope in reverse order of
// opening.
void NSOAP::CloseOperation() {
    iSoap +=
        QStringLiteral("</tns:%1>\r</SOAP-ENV:Body>\r</SOAP-ENV:Envelope>\r\r").arg(iOperation);
}

namespace telvaro::prefs {

// Returns {} when the reply has a DTD or entity reference, fails to parse, or has no status
// element.
SoapReply ReadSoapReply(const QByteArray& reply, bool wantTicket) {
    QXmlStreamReader xml(reply);
    // Prefixes are matched by local name, so a reply that forgets a declaration still reads.
    xml.setNamespaceProcessing(false);
    std::optional<QString> status, ticket;
    auto local = [](QStringView qualified) {
        // Keeps the part after the last colon: SOAP-ENV:status gives status, and an unprefixed
        // name comes back whole.
        const qsizetype colon = qualified.lastIndexOf(u':');
        return colon < 0 ? qualified : qualified.mid(colon + 1);
    };
    while (!xml.atEnd()) {
        const auto token = xml.readNext();
        // Entities come only from a document type declaration; replies never need one.
        if (token == QXmlStreamReader::DTD || token == QXmlStreamReader::EntityReference) return {};
        if (token != QXmlStreamReader::StartElement) continue;
        const QStringView name = local(xml.qualifiedName());
        // Only the first status and ticket count. readElementText joins the text of nested
        // elements and leaves the reader on the end tag, so the loop resumes after it.
        if (!status && name == u"status")
            status = xml.readElementText(QXmlStreamReader::IncludeChildElements);
        else if (wantTicket && !ticket && name == u"ticket")
            ticket = xml.readElementText(QXmlStreamReader::IncludeChildElements);
    }
    if (xml.hasError() || !status) return {};
    SoapReply r;
    // Status text that does not start with an integer becomes -2; " 1 OK" trims to "1 OK" and
    // reads as 1.
    r.status = LeadingInt(status->trimmed().toUtf8()).value_or(-2);
    // A ticket is required only for status 1 when asked for; with any other status, a ticket in
    // the reply is not copied.
    if (wantTicket && r.status == 1) {
        if (!ticket) return {};
        r.ticket = *ticket;
    }
    return r;
}

}  // namespace telvaro::prefs
