// The pieces of the web client that need no server: the form buffer, the password encoding, the
// SOAP envelope and the reading of SOAP replies.
#include <gtest/gtest.h>

#include <QXmlStreamReader>

#include "telvaro/prefs/web/NSOAP.h"
#include "telvaro/prefs/web/form_data.h"

namespace {

using telvaro::prefs::ReadSoapReply;

// Each Add appends "name=value&", so Data always ends with '&'. Values are percent-encoded from
// UTF-8: '+', '&', '=', '<' and space are escaped, and 'Ł' becomes the two bytes %C5%81. Letters
// and digits stay as typed, as "Alice42" shows.
TEST(FormData, BuildsFieldsClosedByAmpersandWithValuesEncoded) {
    CFormData form;
    form.Add("a", "b");
    form.Add("c", "d");
    EXPECT_EQ(form.Data(), "a=b&c=d&");
    form.Add("v", QString::fromUtf8("x+y&z=1<2 Łódź"));
    form.Add("plain", "Alice42");
    EXPECT_EQ(form.Data(), "a=b&c=d&v=x%2By%26z%3D1%3C2%20%C5%81%C3%B3d%C5%BA&plain=Alice42&");
}

// GetNext reads up to each '&'. A field holding '=' yields only the text after its first '=', so
// "user=alice" gives "alice" and "k=v=w" gives "v=w". A field without '=' is returned whole, "&&"
// yields an empty field, and "tail" after the last '&' is never returned.
TEST(FormData, ReadsFieldsUntilTheLastAmpersand) {
    CFormData reply(QByteArray("1.0&A&user=alice&k=v=w&&tail"));
    std::vector<QByteArray> fields;
    while (auto f = reply.GetNext()) fields.push_back(*f);
    EXPECT_EQ(fields, (std::vector<QByteArray>{"1.0", "A", "alice", "v=w", ""}))
        << "a field is read after its first '=', and the unclosed tail is not read";
    // Once the buffer is used up, further calls keep returning nothing rather than starting over.
    EXPECT_FALSE(reply.GetNext());

    // Set replaces the buffer and reading restarts at its beginning.
    reply.Set("x&");
    EXPECT_EQ(reply.GetNext(), QByteArray("x"));
    CFormData empty;
    EXPECT_FALSE(empty.GetNext());
}

// Only a version longer than five characters gives a value, which is its first five characters.
// "1.2.3" is exactly five and falls back to "0.0", as the empty string does.
TEST(FormData, VersionFieldTakesFiveCharactersOfALongerVersion) {
    EXPECT_EQ(telvaro::prefs::FormVersionValue("1.2.345"), "1.2.3");
    EXPECT_EQ(telvaro::prefs::FormVersionValue("1.2.3"), "0.0");
    EXPECT_EQ(telvaro::prefs::FormVersionValue(""), "0.0");
}

TEST(FormData, PasswordEncodingAndBase64Lines) {
    // '0' ^ 200 = 248 and '}' ^ 200 = 181 are over 180 and take a second byte; 'a' does not.
    EXPECT_EQ(scramble_password("0}a"), "+Gi1I6k=\n");
    EXPECT_EQ(scramble_password(""), "");
    // 'x' ^ 200 is 176, under 181, so each of the 60 bytes stays one byte. The 60 bytes become 80
    // base64 characters, broken after 64 with a newline ending each line.
    EXPECT_EQ(scramble_password(QByteArray(60, 'x')),
              "sLCwsLCwsLCwsLCwsLCwsLCwsLCwsLCwsLCwsLCwsLCwsLCwsLCwsLCwsLCwsLCw\n"
              "sLCwsLCwsLCwsLCw\n");
    // 48 bytes fill exactly one 64-character line. One byte more starts a second line of one
    // padded group.
    EXPECT_EQ(base64_encode(QByteArray(48, '\0')), QByteArray(64, 'A') + "\n");
    EXPECT_EQ(base64_encode(QByteArray(49, '\0')), QByteArray(64, 'A') + "\nAA==\n");
    // The digest is written as lowercase hex with its leading zero kept, so 16 bytes give 32
    // digits.
    EXPECT_EQ(digest_to_hex(QByteArray::fromHex("00ff10a0000000000000000000000000")),
              "00ff10a0000000000000000000000000");
}

// The envelope text is fixed down to the '\r' after each parameter and closing tag and the doubled
// '\r' at the end. The server tests compare request bodies against this same builder.
TEST(Soap, EnvelopeText) {
    NSOAP soap("newTicket", "https://h/soap/index.php?wsdl");
    EXPECT_TRUE(soap.AddParam("service", kOperatorServiceKey));
    soap.CloseOperation();
    EXPECT_EQ(soap.description(),
              QStringLiteral(
                  R"(<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope )"
                  R"(SOAP-ENV:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/" )"
                  R"(xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" )"
                  R"(xmlns:xsd="http://www.w3.org/2001/XMLSchema" )"
                  R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
                  R"(xmlns:SOAP-ENC="http://schemas.xmlsoap.org/soap/encoding/" )"
                  R"(xmlns:tns="https://h/soap/index.php?wsdl"><SOAP-ENV:Body>)"
                  R"(<tns:newTicket xmlns:tns="https://h/soap/index.php?wsdl">)"
                  "\r"
                  R"(<service xsi:type="xsd:string">a3c07e915b2d48f6e1097d3c5b8a2f64</service>)"
                  "\r</tns:newTicket>\r</SOAP-ENV:Body>\r</SOAP-ENV:Envelope>\r\r"));
}

// A value holding markup characters, both quotes, CR LF and a would-be closing tag must come back
// unchanged from a standard XML reader.
TEST(Soap, ValuesAreEscapedAndReadBackIntact) {
    const QString tricky = QString::fromUtf8("a&b<c>\"d\"'e'\r\nŁ</nip><user>x");
    NSOAP soap("newAcc", "https://h/soap/index.php?wsdl");
    EXPECT_TRUE(soap.AddParam("nip", tricky));
    EXPECT_TRUE(soap.AddParam("user", "bob"));
    soap.CloseOperation();
    ASSERT_TRUE(soap.IsValid());

    QXmlStreamReader xml(soap.description());
    std::vector<std::pair<QString, QString>> params;
    while (!xml.atEnd()) {
        // Only the parameters have no namespace; every envelope element carries the SOAP-ENV or
        // tns prefix.
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.namespaceUri().isEmpty())
            params.emplace_back(xml.name().toString(), xml.readElementText());
    }
    // A clean parse shows that the "</nip><user>" inside the value did not close the element
    // early.
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0], std::make_pair(QString("nip"), tricky));
    EXPECT_EQ(params[1], std::make_pair(QString("user"), QString("bob")));

    NSOAP bad("newAcc", "w");
    // U+0001 cannot appear in XML 1.0, so AddParam refuses it and the whole envelope is marked
    // invalid.
    EXPECT_FALSE(bad.AddParam("user", QString("a\x01")));
    EXPECT_FALSE(bad.IsValid());
}

// The table maps each reply body to a status and ticket. Status is -1 when no status element is
// found, the ticket is missing though wanted, or the document does not parse. It is -2 when the
// status text is empty or not a number. Spaces around the number are trimmed. A status in a
// prefixed namespace is still read. The ticket is filled only when wanted and the status is 1,
// with entities such as &amp; decoded.
TEST(Soap, ReplyStatusAndTicket) {
    const QByteArray head =
        R"(<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" )"
        R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:ns1="urn:x"><SOAP-ENV:Body><ns1:r>)";
    const QByteArray tail = "</ns1:r></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    struct Case {
        const char* name;
        QByteArray body;
        bool wantTicket;
        int status;
        QString ticket;
    };
    const Case cases[] = {
        {"ok",
         R"(<status xsi:type="xsd:int">1</status><ticket xsi:type="xsd:string">T&amp;1</ticket>)",
         true, 1, "T&1"},
        {"ticket first", "<ticket>T2</ticket><status> 1 </status>", true, 1, "T2"},
        {"refused", "<status>0</status>", true, 0, ""},
        {"exists", "<status>-6</status>", false, -6, ""},
        {"no status", "<ticket>T</ticket>", true, -1, ""},
        {"letter", "<status>x</status>", true, -2, ""},
        {"empty", "<status></status>", false, -2, ""},
        {"ok without ticket", "<status>1</status>", true, -1, ""},
        {"prefixed", "<ns1:status>1</ns1:status>", false, 1, ""},
        {"not closed", "<status>1</status><ticket>T", true, -1, ""},
    };
    for (const Case& c : cases) {
        const auto r = ReadSoapReply(head + c.body + tail, c.wantTicket);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.ticket, c.ticket) << c.name;
    }
    // A body that is not XML, such as an HTML error page, gives -1.
    EXPECT_EQ(ReadSoapReply("<html>500 Internal Server Error", false).status, -1);
    // A document type declaration could define entities; a reply never needs one.
    EXPECT_EQ(ReadSoapReply(R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY e "1">]>)"
                            "<r><status>&e;</status></r>",
                            false)
                  .status,
              -1);
}

}  // namespace
