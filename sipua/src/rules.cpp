// Requests and responses refused before any transaction sees them: the answers a UAS owes to a
// request it cannot take, and a cap on server transactions so that a flood cannot grow memory.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal.h"

namespace sipua {

namespace {

const char* const kKnownMethods[] = {"INVITE",    "ACK",     "CANCEL",   "BYE",    "OPTIONS",
                                     "INFO",      "MESSAGE", "NOTIFY",   "REFER",  "UPDATE",
                                     "SUBSCRIBE", "PRACK",   "REGISTER", "PUBLISH"};

bool KnownMethod(const char* method) {
    for (const char* m : kKnownMethods)
        if (std::strcmp(m, method) == 0) return true;
    return false;
}

bool AllDigits(const char* s) {
    if (s == nullptr || *s == '\0') return false;
    for (; *s != '\0'; ++s)
        if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

// Bytes after the blank line that ends the headers; -1 when there is none.
long BodyBytes(const char* buf, size_t len) {
    const std::string_view text(buf, len);
    size_t end = text.find("\r\n\r\n");
    size_t skip = 4;
    if (end == std::string_view::npos) {
        end = text.find("\n\n");
        skip = 2;
    }
    if (end == std::string_view::npos) return -1;
    return static_cast<long>(len - end - skip);
}

// A Content-Length that is not a plain number, or that promises more than the datagram holds.
bool BadContentLength(const osip_message_t* req, const char* buf, size_t len) {
    if (req->content_length == nullptr) return false;
    const char* value = req->content_length->value;
    if (!AllDigits(value)) return true;
    if (std::strlen(value) > 9) return true;
    const long body = BodyBytes(buf, len);
    return body < 0 || std::atol(value) > body;
}

// The option tags of the Require headers, each once, comma separated ("" when there are none).
std::string RequiredTags(const osip_message_t* req) {
    std::string tags;
    osip_header_t* h = nullptr;
    for (int pos = 0; (pos = osip_message_header_get_byname(req, "require", pos, &h)) >= 0; ++pos) {
        if (h == nullptr || h->hvalue == nullptr) continue;
        std::string value = h->hvalue;
        size_t start = 0;
        while (start <= value.size()) {
            size_t comma = value.find(',', start);
            std::string tag =
                value.substr(start, comma == std::string::npos ? comma : comma - start);
            const size_t b = tag.find_first_not_of(" \t");
            const size_t e = tag.find_last_not_of(" \t");
            if (b != std::string::npos) {
                tag = tag.substr(b, e - b + 1);
                bool printable = true;
                for (char c : tag)
                    printable = printable && std::isgraph(static_cast<unsigned char>(c));
                if (printable && (", " + tags + ",").find(", " + tag + ",") == std::string::npos)
                    tags += (tags.empty() ? "" : ", ") + tag;
            }
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    return tags;
}

// The request line as it came: "METHOD SP Request-URI SP SIP-Version" with exactly two blanks
// and a bare URI (RFC 3261 25.1); a URI in angle brackets or with blanks in it is malformed.
bool BadRequestLine(std::string_view line) {
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return true;
    const std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    return uri.empty() || uri.find_first_of(" \t") != std::string_view::npos || uri.front() == '<';
}

// The start line, past the line breaks a sender may put before it (RFC 3261 7.5).
std::string_view FirstLine(const char* buf, size_t len) {
    std::string_view text(buf, len);
    const size_t start = text.find_first_not_of("\r\n");
    text.remove_prefix(start == std::string_view::npos ? text.size() : start);
    return text.substr(0, text.find_first_of("\r\n"));
}

// A name-addr with blanks just inside its angle brackets ("< sip:a@b >"): the addr-spec allows
// none (RFC 4475 3.1.2.14).
bool BlankInAddrSpec(const char* buf, size_t len, const char* longName, const char* shortName) {
    const std::string_view text(buf, len);
    const size_t end = text.find("\r\n\r\n");
    const std::string_view head = text.substr(0, end);
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
        const std::string_view rest = head.substr(at + 2);
        const std::string_view line = rest.substr(0, rest.find("\r\n"));
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(line.substr(0, colon));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        if (osip_strcasecmp(name.c_str(), longName) != 0 &&
            osip_strcasecmp(name.c_str(), shortName) != 0)
            continue;
        const std::string_view value = line.substr(colon + 1);
        size_t open = std::string_view::npos;
        bool quoted = false;
        for (size_t i = 0; i < value.size() && open == std::string_view::npos; ++i) {
            if (quoted && value[i] == '\\') {
                ++i;
            } else if (value[i] == '"') {
                quoted = !quoted;
            } else if (!quoted && value[i] == '<') {
                open = i;
            }
        }
        if (open == std::string_view::npos) continue;
        const size_t close = value.find('>', open);
        if (close == std::string_view::npos || close == open + 1) continue;
        const char first = value[open + 1], last = value[close - 1];
        if (first == ' ' || first == '\t' || last == ' ' || last == '\t') return true;
    }
    return false;
}

bool NotIdentity(std::string_view value) {
    while (!value.empty()) {
        const size_t comma = value.find(',');
        std::string coding(value.substr(0, comma));
        coding.erase(0, coding.find_first_not_of(" \t"));
        coding.erase(coding.find_last_not_of(" \t") + 1);
        if (!coding.empty() && osip_strcasecmp(coding.c_str(), "identity") != 0) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// A body in a content coding other than identity: we decode none (RFC 3261 21.4.13).
bool EncodedBody(const osip_message_t* req) {
    osip_body_t* body = nullptr;
    if (osip_message_get_body(req, 0, &body) < 0 || body == nullptr || body->length == 0)
        return false;
    for (int i = 0; i < osip_list_size(&req->content_encodings); ++i) {
        auto* e = static_cast<osip_content_encoding_t*>(osip_list_get(&req->content_encodings, i));
        if (e != nullptr && e->value != nullptr && NotIdentity(e->value)) return true;
    }
    for (const char* name : {"content-encoding", "e"}) {
        osip_header_t* h = nullptr;
        for (int pos = 0; (pos = osip_message_header_get_byname(req, name, pos, &h)) >= 0; ++pos)
            if (h != nullptr && h->hvalue != nullptr && NotIdentity(h->hvalue)) return true;
    }
    return false;
}

int ServerTransactions() {
    return osip_list_size(&gStack->osip->osip_ist_transactions) +
           osip_list_size(&gStack->osip->osip_nist_transactions);
}

}  // namespace

void AnswerStateless(const osip_message_t* req, int status, const char* header,
                     const std::string& value) {
    if (MSG_IS_ACK(req)) return;  // an ACK is never answered
    osip_message_t* resp = nullptr;
    if (BuildResponse(req, status, &resp) != 0) return;
    if (header != nullptr && !value.empty()) osip_message_set_header(resp, header, value.c_str());
    osip_message_set_content_length(resp, "0");
    auto* via = static_cast<osip_via_t*>(osip_list_get(&resp->vias, 0));
    if (via != nullptr && via->host != nullptr) {
        std::string host = via->host;
        int port = via->port ? std::atoi(via->port) : 5060;
        osip_generic_param_t* p = nullptr;
        if (osip_via_param_get_byname(via, const_cast<char*>("received"), &p) == 0 && p &&
            p->gvalue)
            host = p->gvalue;
        p = nullptr;
        if (osip_via_param_get_byname(via, const_cast<char*>("rport"), &p) == 0 && p && p->gvalue &&
            AllDigits(p->gvalue))
            port = std::atoi(p->gvalue);
        char* text = nullptr;
        size_t len = 0;
        if (port > 0 && port < 65536 && osip_message_to_str(resp, &text, &len) == 0 && text) {
            SendRaw(host, port, text, len);
            osip_free(text);
        }
    }
    osip_message_free(resp);
}

namespace {

std::string_view Trim(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Other control characters may stand in quoted strings (RFC 4475 3.1.1.2) and are echoed as
// they came; a lone CR or LF would start a line of its own in the answer.
bool Printable(std::string_view v) {
    return v.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

void AnswerUnparsed(const char* buf, size_t len, const char* ip, int port) {
    // Only requests the parser gave up on: the headers an answer echoes are copied as they came,
    // one line each, so a message that lacks them or hides a line break in them is dropped.
    const std::string_view text(buf, std::min<size_t>(len, 16384));
    const size_t head = text.find("\r\n\r\n");
    if (head == std::string_view::npos) return;
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < head + 2;) {
        const size_t end = text.find("\r\n", at);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    const std::string_view start = lines.front();
    const size_t sp1 = start.find(' ');
    const size_t sp2 = start.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 <= sp1 || start.substr(sp2 + 1) != "SIP/2.0") return;
    const std::string method(start.substr(0, sp1));
    const std::string_view uri = start.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method == "ACK") return;
    std::string vias, from, to, callId, cseq;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || !Printable(line)) return;  // folded or broken
        const std::string_view name = Trim(line.substr(0, colon));
        const std::string value(Trim(line.substr(colon + 1)));
        if (IEquals(name, "via") || IEquals(name, "v")) {
            vias += "Via: " + value + "\r\n";
        } else if (IEquals(name, "from") || IEquals(name, "f")) {
            from = value;
        } else if (IEquals(name, "to") || IEquals(name, "t")) {
            to = value;
        } else if (IEquals(name, "call-id") || IEquals(name, "i")) {
            callId = value;
        } else if (IEquals(name, "cseq")) {
            cseq = value;
        }
    }
    if (vias.empty() || from.empty() || to.empty() || callId.empty() || cseq.empty()) return;
    int status = 400;
    if (!KnownMethod(method.c_str())) {
        status = 501;
    } else if (BadRequestLine(start)) {
        status = 400;
    } else if (uri.size() < 4 || !IEquals(uri.substr(0, 4), "sip:")) {
        status = 416;
    }
    if (to.find(";tag=") == std::string::npos) to += ";tag=" + RandomToken(10);
    const char* reason = osip_message_get_reason(status);
    const std::string answer = "SIP/2.0 " + std::to_string(status) + " " +
                               (reason ? reason : "Bad Request") + "\r\n" + vias + "From: " + from +
                               "\r\nTo: " + to + "\r\nCall-ID: " + callId + "\r\nCSeq: " + cseq +
                               "\r\nContent-Length: 0\r\n\r\n";
    SendRaw(ip, port, answer.data(), answer.size());
}

bool IsSipUri(const osip_uri_t* uri) {
    return uri != nullptr && uri->scheme != nullptr && osip_strcasecmp(uri->scheme, "sip") == 0;
}

bool RefuseRequest(const osip_message_t* req, const char* buf, size_t len) {
    if (req->sip_version == nullptr || std::strcmp(req->sip_version, "SIP/2.0") != 0) {
        AnswerStateless(req, 505);
        return true;
    }
    if (BadContentLength(req, buf, len)) {
        AnswerStateless(req, 400);
        return true;
    }
    if (!KnownMethod(req->sip_method)) {
        AnswerStateless(req, 501);
        return true;
    }
    if (BadRequestLine(FirstLine(buf, len)) || BlankInAddrSpec(buf, len, "to", "t") ||
        BlankInAddrSpec(buf, len, "from", "f")) {
        AnswerStateless(req, 400);
        return true;
    }
    if (!IsSipUri(req->req_uri) || req->req_uri->host == nullptr) {
        AnswerStateless(req, 416);
        return true;
    }
    // Headers smuggled into the Request-URI would be taken as the request's own.
    if (osip_list_size(&req->req_uri->url_headers) > 0) {
        AnswerStateless(req, 400);
        return true;
    }
    if (!MSG_IS_ACK(req) && !MSG_IS_CANCEL(req)) {
        const std::string unsupported = RequiredTags(req);
        if (!unsupported.empty()) {
            AnswerStateless(req, 420, "Unsupported", unsupported);
            return true;
        }
    }
    if (!MSG_IS_ACK(req) && EncodedBody(req)) {
        AnswerStateless(req, 415, "Accept-Encoding", "identity");
        return true;
    }
    return false;
}

bool RefuseForLoad(const osip_message_t* req) {
    if (MSG_IS_ACK(req) || ServerTransactions() < gStack->maxServerTransactions) return false;
    AnswerStateless(req, 503, "Retry-After", "5");
    return true;
}

bool DiscardResponse(const osip_message_t* resp) {
    // A response that still carries another element's Via was not meant for us.
    return osip_list_size(&resp->vias) != 1;
}

}  // namespace sipua
