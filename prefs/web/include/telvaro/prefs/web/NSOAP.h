// SOAP 1.1 envelopes for the operator's account service, and the reading of its replies.
#pragma once

#include <QByteArray>
#include <QString>

// The key that identifies the program to the operator's account service.
inline constexpr const char* kOperatorServiceKey = "a3c07e915b2d48f6e1097d3c5b8a2f64";

// Builds the envelope of one operation: create, AddParam for each parameter, CloseOperation,
// then take description() as the request body (UTF-8).
class NSOAP {
  public:
    // `wsdl` is the service's WSDL address: the "tns" namespace of the envelope.
    NSOAP(const QString& operation, const QString& wsdl);

    // Appends one string parameter; the value is XML-escaped. False, leaving the envelope unusable,
    // when the value holds a character that XML cannot carry (a control character).
    bool AddParam(const QString& name, const QString& value);
    void CloseOperation();

    // The envelope text built so far.
    const QString& description() const { return iSoap; }
    // False once a parameter could not be added.
    bool IsValid() const { return iValid; }

  private:
    QString iSoap;
    QString iOperation;
    bool iValid = true;
};

namespace telvaro::prefs {

// What the service answered: "status" (1 is success), and "ticket" when asked for.
struct SoapReply {
    int status = -1;
    QString ticket;
};

// Reads the first "status" (and, when `wantTicket`, "ticket") element of a reply. The status is
// -1 when the reply is not well-formed XML, carries a document type declaration, lacks the element
// or (asked for a ticket, with status 1) lacks the ticket; -2 when the element holds no number.
SoapReply ReadSoapReply(const QByteArray& reply, bool wantTicket);

}  // namespace telvaro::prefs
