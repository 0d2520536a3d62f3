// Instant messages as a chat window needs them, without the SIP stack's headers: a received
// MESSAGE read from its parsed request, and a text sent to a user.
#pragma once

#include <QByteArray>

#include <optional>

struct osip_message;

namespace telvaro::engine {

// What a received MESSAGE asks of the chat windows.
enum IMKind { IMShow = 0, IMComposingActive = 1, IMComposingIdle = 2, IMIgnore = 3 };

// Classifies a MESSAGE by its Content-Type (type and subtype compared as case-insensitive
// prefixes): text/plain is shown; an is-composing note is active or idle by its body, shown as
// text when it says neither and ignored without a body; anything else, or no Content-Type, is
// ignored.
int IMType(const osip_message* request);
// The first body's bytes as received, or nothing when the request has no body.
std::optional<QByteArray> IMContent(const osip_message* request);
// The user part of the From or To URI as it stands in the request; empty when there is none.
QByteArray IMFromUser(const osip_message* request);
QByteArray IMToUser(const osip_message* request);

// Sends `text` (UTF-8) as text/plain to `user` at the first account's domain: the stack's
// transaction result, or -1 when nothing could be sent (no account, a user that is no URI).
int SendInstantMessage(const QByteArray& user, const QByteArray& text);

}  // namespace telvaro::engine
