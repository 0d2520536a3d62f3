// RFC 2617 digest answers to 401/407 challenges, and the automatic actions.
#include <osipparser2/osip_md5.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace sipua {

namespace {

// This is the number of credential retries for one Call-ID outside a dialog. The next challenge
// after that is not answered.
constexpr int kMaxAuthAttempts = 3;

// Produces the 32 lowercase hex characters that the digest fields need.
std::string Md5Hex(const std::string& s) {
    osip_MD5_CTX ctx;
    unsigned char digest[16];
    osip_MD5Init(&ctx);
    osip_MD5Update(&ctx, reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())),
                   static_cast<unsigned int>(s.size()));
    osip_MD5Final(digest, &ctx);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xf]);
    }
    return out;
}

// The lengths are compared first, so a strncasecmp over a.size() compares both strings in full.
bool IEquals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && osip_strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// "user@host:port" of a URI, the default port written out and the host in lower case.
std::string AorKey(const osip_uri_t* uri) {
    if (uri == nullptr || uri->host == nullptr) return {};
    std::string host = uri->host;
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return UriUser(uri) + "@" + host + ":" + (uri->port && uri->port[0] ? uri->port : "5060");
}

// The identity's From text may carry a display name ("Ann" <sip:...>): read it as a From.
std::string AorKey(const char* text) {
    // A From that fails to parse gives "", and sipua_add_authentication_info_for then returns -1.
    osip_from_t* from = nullptr;
    if (text == nullptr || osip_from_init(&from) != 0) return {};
    std::string key;
    if (osip_from_parse(from, text) == 0) key = AorKey(from->url);
    osip_from_free(from);
    return key;
}

// Credentials bound to the From come first, and only they serve it when there are any. Otherwise
// by user name and realm; an entry without realm serves any realm of that user; a realm match
// alone serves when the user names differ (the digest user id may not be the From user).
const AuthInfo* FindAuth(const osip_uri_t* from, const std::string& realm) {
    // The lookup runs in three passes: entries bound to this From, then unbound entries by user
    // name, then unbound entries by realm alone. In the first two passes an exact realm match wins
    // over the first realm-less entry.
    const std::string aor = AorKey(from);
    bool bound = false;
    const AuthInfo* anyRealm = nullptr;
    for (const AuthInfo& a : gStack->auth) {
        if (a.aor.empty() || a.aor != aor) continue;
        bound = true;
        if (a.realm.empty()) {
            if (!anyRealm) anyRealm = &a;
        } else if (IEquals(a.realm, realm)) {
            return &a;
        }
    }
    // Once any entry is bound to this From, the result is that pass's result, even if it is null.
    // Unbound entries are never offered.
    if (bound) return anyRealm;
    // anyRealm is still null here, because no bound entry was seen.
    const std::string user = UriUser(from);
    for (const AuthInfo& a : gStack->auth) {
        if (!a.aor.empty() || a.username != user) continue;
        if (a.realm.empty()) {
            if (!anyRealm) anyRealm = &a;
        } else if (IEquals(a.realm, realm)) {
            return &a;
        }
    }
    if (anyRealm) return anyRealm;
    // The last pass needs an exact realm match. A realm-less entry cannot serve a user it does not
    // name.
    for (const AuthInfo& a : gStack->auth) {
        if (a.aor.empty() && !a.realm.empty() && IEquals(a.realm, realm)) return &a;
    }
    return nullptr;
}

// Splits the list on commas, trims spaces and tabs, and looks for the exact token auth. "auth-int,
// auth" is true, but "auth-int" alone is false and gives the answer without qop.
bool QopOffersAuth(const std::string& qop) {
    size_t start = 0;
    while (start <= qop.size()) {
        size_t comma = qop.find(',', start);
        std::string item =
            qop.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t b = item.find_first_not_of(" \t");
        size_t e = item.find_last_not_of(" \t");
        if (b != std::string::npos && item.substr(b, e - b + 1) == "auth") return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

// One Authorization (or Proxy-Authorization) value for one challenge; "" when none fits.
std::string Answer(const osip_message_t* req, osip_www_authenticate_t* ch) {
    // Only Digest with MD5 or with no algorithm is answered. A challenge without a nonce gets
    // nothing.
    std::string scheme = ch->auth_type ? ch->auth_type : "";
    if (!IEquals(scheme, "Digest")) return {};
    std::string algorithm = Unquote(ch->algorithm);
    if (!algorithm.empty() && !IEquals(algorithm, "MD5")) return {};
    std::string realm = Unquote(ch->realm);
    std::string nonce = Unquote(ch->nonce);
    if (nonce.empty()) return {};
    const AuthInfo* info = FindAuth(req->from->url, realm);
    if (info == nullptr) return {};
    char* uriText = nullptr;
    // The same request-URI text goes into the uri parameter and into HA2, so the two always agree.
    if (osip_uri_to_str(req->req_uri, &uriText) != 0 || uriText == nullptr) return {};
    std::string uri = uriText;
    osip_free(uriText);

    // A user id, when one is given, replaces the user name in both the digest and the username
    // parameter.
    std::string user = info->userid.empty() ? info->username : info->userid;
    // A stored HA1 is used as it is, and the password is not used.
    std::string ha1 =
        info->ha1.empty() ? Md5Hex(user + ":" + realm + ":" + info->passwd) : info->ha1;
    std::string ha2 = Md5Hex(std::string(req->sip_method) + ":" + uri);
    bool qop = QopOffersAuth(Unquote(ch->qop_options));
    std::string out = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" +
                      nonce + "\", uri=\"" + uri + "\"";
    if (qop) {
        // The count is kept per nonce, so the first use prints 00000001 and the second 00000002.
        // Past 64 nonces the whole map is cleared, and a nonce seen again starts over at 1.
        unsigned nc = ++gStack->nonceCounts[nonce];
        if (gStack->nonceCounts.size() > 64) gStack->nonceCounts.clear();
        char ncText[9];
        std::snprintf(ncText, sizeof(ncText), "%08x", nc);
        std::string cnonce = RandomToken(16);
        std::string response =
            Md5Hex(ha1 + ":" + nonce + ":" + ncText + ":" + cnonce + ":auth:" + ha2);
        out += ", response=\"" + response + "\", cnonce=\"" + cnonce + "\", nc=" + ncText +
               ", qop=auth";
    } else {
        out += ", response=\"" + Md5Hex(ha1 + ":" + nonce + ":" + ha2) + "\"";
    }
    out += ", algorithm=MD5";
    // The opaque value is sent back unchanged whenever the challenge carried one.
    std::string opaque = Unquote(ch->opaque);
    if (!opaque.empty()) out += ", opaque=\"" + opaque + "\"";
    return out;
}

}  // namespace

// Removes every earlier answer, so a retry carries answers only to the newest challenge. The
// forced update makes the message serialise again with the headers removed.
void StripCredentials(osip_message_t* req) {
    osip_list_special_free(&req->authorizations,
                           reinterpret_cast<void (*)(void*)>(osip_authorization_free));
    osip_list_special_free(&req->proxy_authorizations,
                           reinterpret_cast<void (*)(void*)>(osip_proxy_authorization_free));
    osip_message_force_update(req);
}

// Adds one header per challenge that Answer can meet: WWW-Authenticate gets Authorization and
// Proxy-Authenticate gets Proxy-Authorization. Returns 0 when at least one was added. Old
// credentials are stripped even when it returns -1.
int AddCredentials(osip_message_t* req, const osip_message_t* challenge) {
    if (req == nullptr || challenge == nullptr || req->from == nullptr || req->req_uri == nullptr ||
        req->sip_method == nullptr) {
        return -1;
    }
    StripCredentials(req);
    int added = 0;
    for (int i = 0; i < osip_list_size(&challenge->www_authenticates); ++i) {
        auto* ch =
            static_cast<osip_www_authenticate_t*>(osip_list_get(&challenge->www_authenticates, i));
        std::string value = Answer(req, ch);
        if (!value.empty() && osip_message_set_authorization(req, value.c_str()) == 0) ++added;
    }
    for (int i = 0; i < osip_list_size(&challenge->proxy_authenticates); ++i) {
        auto* ch = static_cast<osip_www_authenticate_t*>(
            osip_list_get(&challenge->proxy_authenticates, i));
        std::string value = Answer(req, ch);
        if (!value.empty() && osip_message_set_proxy_authorization(req, value.c_str()) == 0) {
            ++added;
        }
    }
    return added > 0 ? 0 : -1;
}

namespace {

// Clones the challenged request with a new CSeq and top Via, so it goes out as a new transaction.
// Attempts are counted per Call-ID: counts 0 to 2 retry, and at 3 the entry is erased and -1
// returned.
int RetryOutRequest(const eXosip_event_t* je) {
    if (je->request == nullptr || je->request->call_id == nullptr) return -1;
    std::string callId = je->request->call_id->number ? je->request->call_id->number : "";
    int& attempts = gStack->requestAuthAttempts[callId];
    if (attempts >= kMaxAuthAttempts) {
        gStack->requestAuthAttempts.erase(callId);
        return -1;
    }
    osip_message_t* req = nullptr;
    if (osip_message_clone(je->request, &req) != 0) return -1;
    BumpCSeq(req);
    ResetTopVia(req);
    if (AddCredentials(req, je->response) != 0) {
        osip_message_free(req);
        gStack->requestAuthAttempts.erase(callId);
        return -1;
    }
    ++attempts;
    // The attempt was already counted above, so it stays counted even when sending fails.
    return SendClientRequest(req, std::make_unique<TrContext>(TrContext{TrKind::OutRequest})) > 0
               ? 0
               : -1;
}

}  // namespace

}  // namespace sipua

using namespace sipua;

extern "C" {

// A user name is required, and so is a password or an HA1. The realm is stored unquoted. A
// non-null aor that cannot be parsed gives -1.
int sipua_add_authentication_info_for(const char* aor, const char* username, const char* userid,
                                      const char* passwd, const char* ha1, const char* realm) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (gStack == nullptr || username == nullptr || username[0] == '\0') return -1;
    if ((passwd == nullptr || passwd[0] == '\0') && (ha1 == nullptr || ha1[0] == '\0')) return -1;
    AuthInfo info{username,       userid ? userid : "",        passwd ? passwd : "",
                  ha1 ? ha1 : "", realm ? Unquote(realm) : "", {}};
    if (aor != nullptr) {
        info.aor = AorKey(aor);
        if (info.aor.empty()) return -1;
    }
    // A newer password for the same From, user and realm replaces the old one.
    for (AuthInfo& a : gStack->auth) {
        // The comparison here is case-sensitive, although the lookup matches realms without regard
        // to case.
        if (a.aor == info.aor && a.username == info.username && a.realm == info.realm) {
            a = info;
            return 0;
        }
    }
    gStack->auth.push_back(info);
    return 0;
}

// The entry gets an empty aor, so it serves only Froms that have no bound credentials.
int eXosip_add_authentication_info(const char* username, const char* userid, const char* passwd,
                                   const char* ha1, const char* realm) {
    return sipua_add_authentication_info_for(nullptr, username, userid, passwd, ha1, realm);
}

// Bound and unbound entries are all removed. The nonce counters are left as they are.
int eXosip_clear_authentication_info(void) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (gStack == nullptr) return -1;
    gStack->auth.clear();
    return 0;
}

// Only a 401 or 407 starts a retry for a registration or an out-of-dialog request. Other failures
// of those two kinds return -1. Every other event type goes to CallDefaultAction, whatever its
// status.
int eXosip_default_action(eXosip_event_t* je) {
    std::lock_guard<std::recursive_mutex> lock(gLock);
    if (gStack == nullptr || je == nullptr) return -1;
    int status = Status(je->response);
    bool challenge = status == 401 || status == 407;
    switch (je->type) {
        case EXOSIP_REGISTRATION_FAILURE:
            return challenge ? RetryRegistrationWithAuth(je->rid, je->response) : -1;
        case EXOSIP_MESSAGE_REQUESTFAILURE:
            return challenge ? RetryOutRequest(je) : -1;
        default:
            return CallDefaultAction(je);
    }
}

}  // extern "C"
