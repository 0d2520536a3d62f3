/*
 * Writes SDP text for audio calls and reads the peer's SDP: initial, hold and resume offers, codec
 * selection against an offer, the direction of an SDP and of the resulting stream, and the full
 * answer text. codec_preference decides both which codecs an offer lists and which ones an answer
 * accepts. local_rtp_port_text is the port the carried stream gets in every answer. Bodies are
 * capped at SDP_MAX_BODY, and an over-long one becomes empty or a -1 result. A successful answer
 * carries exactly one audio stream and refuses each other section with port 0.
 */
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "telvaro/engine/sip/sdp.h"
#include "telvaro/platform/log.h"

// Values 1 to 4 choose one codec (PCMU, PCMA, GSM, G726-32); any other value offers and accepts
// all four.
int codec_preference = 1;
std::string local_rtp_port_text = "10500";

namespace {

// Appended after each offer's payload lines, so it stays inside the audio section.
constexpr const char* kTelephoneEvent = "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-11\r\n";

std::string str(const char* s) {
    return s != nullptr ? s : "";
}

std::string head(int session_id, int version, const std::string& origin,
                 const std::string& connection) {
    // Origin and connection addresses are separate so that a hold offer can keep its origin while
    // its connection is 0.0.0.0.
    return "v=0\r\no=Dravik " + std::to_string(session_id) + " " + std::to_string(version) +
           " IN IP4 " + origin + "\r\ns=conversation\r\nc=IN IP4 " + connection + "\r\nt=0 0\r\n";
}

std::string offered_payloads() {
    switch (codec_preference) {
        case 1:
            return "0 101\r\na=rtpmap:0 PCMU/8000\r\n";
        case 2:
            return "8 101\r\na=rtpmap:8 PCMA/8000\r\n";
        case 3:
            return "3 101\r\na=rtpmap:3 GSM/8000\r\n";
        case 4:
            return "97 101\r\na=rtpmap:97 G726-32/8000\r\n";
        default:
            return "0 8 3 97 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                   "a=rtpmap:3 GSM/8000\r\na=rtpmap:97 G726-32/8000\r\n";
    }
}

// The port text lands inside the SDP: digits only, so no line can be smuggled in.
bool valid_port_text(const std::string& port) {
    // Also used for payload numbers: one to eight ASCII digits.
    if (port.empty() || port.size() > 8) return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string bounded(std::string body) {
    // An empty result is what callers read as failure.
    return body.size() <= SDP_MAX_BODY ? body : std::string();
}

std::string in_dialog_offer(const call& rec, const std::string& address, bool hold) {
    std::string body =
        head(rec.sdp_session_id, rec.sdp_version, address, hold ? "0.0.0.0" : address) +
        "m=audio " + std::to_string(rec.local_rtp_port) + " RTP/AVP " + offered_payloads() +
        kTelephoneEvent;
    if (hold) body += "a=sendonly\r\n";
    return bounded(std::move(body));
}

// The rtpmap attribute of payload `pt` in a media section, or null.
const sdp_attribute_t* rtpmap_of(sdp_media_t* media, const char* pt) {
    size_t n = std::strlen(pt);
    for (int i = 0; i < osip_list_size(&media->a_attributes); ++i) {
        auto* a = static_cast<sdp_attribute_t*>(osip_list_get(&media->a_attributes, i));
        if (a == nullptr || a->a_att_field == nullptr || a->a_att_value == nullptr) continue;
        // The following space keeps "10" from matching "101 telephone-event/8000"; the number
        // compares without regard to case.
        if (std::strcmp(a->a_att_field, "rtpmap") == 0 && strncasecmp(a->a_att_value, pt, n) == 0 &&
            a->a_att_value[n] == ' ')
            return a;
    }
    return nullptr;
}

// "96 G726-32/8000" -> "G726-32".
std::string encoding_name(const char* rtpmap) {
    std::string v = rtpmap;
    const size_t start = v.find(' ');
    if (start == std::string::npos) return {};
    const size_t end = v.find('/', start + 1);
    // With no slash the rest is kept, so "13 CN" gives "CN"; with no space the result is "".
    return v.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// The direction attribute among attribute `field`s at media position `pos` (-1: session), or -1.
int direction_attribute(sdp_message_t* sdp, int pos) {
    static const char* const kNames[] = {"inactive", "sendonly", "recvonly", "sendrecv"};
    // Scans the attribute fields at pos until the first missing one; the first direction name
    // found, in any case, wins.
    for (int i = 0;; ++i) {
        const char* field = sdp_message_a_att_field_get(sdp, pos, i);
        if (field == nullptr) return -1;
        for (int d = SDP_INACTIVE; d <= SDP_SENDRECV; ++d)
            if (strcasecmp(field, kNames[d]) == 0) return d;
    }
}

bool has_token(const std::string& list, const char* pt) {
    // Lists from sdp_select_payload end in a space, so padding the front is enough: "0 8 " holds
    // "8" but not "80".
    std::string padded = " " + list;
    return padded.find(" " + std::string(pt) + " ") != std::string::npos;
}

// The payload an audio section names telephone-event at 8000 Hz, or "".
std::string telephone_event_payload(sdp_media_t* media) {
    for (int i = 0; i < osip_list_size(&media->m_payloads); ++i) {
        auto* pt = static_cast<const char*>(osip_list_get(&media->m_payloads, i));
        if (pt == nullptr || !valid_port_text(pt)) continue;
        const sdp_attribute_t* map = rtpmap_of(media, pt);
        if (map == nullptr) continue;
        const std::string value = map->a_att_value;
        if (strcasecmp(encoding_name(map->a_att_value).c_str(), "telephone-event") != 0) continue;
        const size_t slash = value.find('/');
        // The clock must be exactly 8000, optionally followed by /channels: "telephone-event/8000"
        // and "telephone-event/8000/1" pass, but "telephone-event/80000" does not.
        if (slash != std::string::npos && value.compare(slash + 1, 4, "8000") == 0 &&
            (value.size() == slash + 5 || value[slash + 5] == '/'))
            return pt;
    }
    return {};
}

// The first audio section of plain RTP on a port and an IPv4 connection: the stream an answer
// takes, as the media layer picks it.
sdp_media_t* carried_audio(sdp_message_t* sdp) {
    for (int i = 0; i < osip_list_size(&sdp->m_medias); ++i) {
        auto* m = static_cast<sdp_media_t*>(osip_list_get(&sdp->m_medias, i));
        if (m == nullptr || m->m_media == nullptr || strcasecmp(m->m_media, "audio") != 0 ||
            m->m_proto == nullptr || strcasecmp(m->m_proto, "RTP/AVP") != 0 ||
            !valid_port_text(str(m->m_port)))
            continue;
        auto* c = static_cast<sdp_connection_t*>(osip_list_get(&m->c_connections, 0));
        // A section's own connection wins over the session-level one; sections whose address type
        // is not IP4 are skipped.
        if (c == nullptr) c = sdp->c_connection;
        if (c == nullptr || c->c_addrtype == nullptr || c->c_addr == nullptr ||
            strcasecmp(c->c_addrtype, "IP4") != 0)
            continue;
        const int port = std::atoi(m->m_port);
        // Only ports 1..65534 count, so a port-0 section is passed over.
        if (port >= 1 && port <= 65534) return m;
    }
    return nullptr;
}

// The formats of a section as the offer listed them, for its refusal.
std::string formats_of(sdp_media_t* media) {
    std::string formats;
    for (int i = 0; i < osip_list_size(&media->m_payloads); ++i) {
        auto* pt = static_cast<const char*>(osip_list_get(&media->m_payloads, i));
        if (pt != nullptr) formats += (formats.empty() ? "" : " ") + std::string(pt);
    }
    // An m= line needs at least one format, so an empty list becomes "0".
    return formats.empty() ? "0" : formats;
}

}  // namespace

std::string sdp_initial_offer(int session_id, const std::string& address,
                              const std::string& port_text) {
    // The version starts at the session id plus one, as in the answers.
    if (!valid_port_text(port_text)) return {};
    return bounded(head(session_id, session_id + 1, address, address) + "m=audio " + port_text +
                   " RTP/AVP " + offered_payloads() + kTelephoneEvent);
}

std::string sdp_hold_offer(const call& rec, const std::string& address) {
    return in_dialog_offer(rec, address, true);
}

std::string sdp_resume_offer(const call& rec, const std::string& address) {
    return in_dialog_offer(rec, address, false);
}

// Appends the attribute as an a= line only when it is an rtpmap whose encoding name matches codec
// in any case. Anything else, null included, gives -1.
int sdp_copy_rtpmap(const sdp_attribute_t* attr, const char* codec, std::string& rtpmaps) {
    if (attr == nullptr || attr->a_att_field == nullptr || attr->a_att_value == nullptr ||
        std::strcmp(attr->a_att_field, "rtpmap") != 0 ||
        strcasecmp(encoding_name(attr->a_att_value).c_str(), codec) != 0)
        return -1;
    rtpmaps += "a=" + std::string(attr->a_att_field) + ":" + attr->a_att_value + "\r\n";
    return 0;
}

int sdp_select_payload(sdp_media_t* media, std::string& list, std::string& rtpmaps,
                       bool first_only) {
    if (media == nullptr) return -1;
    const int pref = codec_preference;
    // single: a preference of 1..4 stops at the first accepted payload.
    const bool single = pref >= 1 && pref <= 4;
    bool accepted = false;
    for (int i = 0; i < osip_list_size(&media->m_payloads); ++i) {
        auto* pt = static_cast<const char*>(osip_list_get(&media->m_payloads, i));
        if (pt == nullptr) continue;
        // A dynamic payload is known by its own rtpmap line, wherever that line stands.
        const sdp_attribute_t* map = rtpmap_of(media, pt);
        if (map != nullptr) {
            telvaro::log::Format(telvaro::log::Level::Debug, telvaro::log::Category::Sdp,
                                 "\ta=%s:%s", map->a_att_field ? map->a_att_field : "",
                                 map->a_att_value ? map->a_att_value : "");
        }
        // Static payloads 0, 8 and 3 match by number, but G726-32 has no static number, so only
        // its rtpmap name finds it. With preference 0 and offer "97 0 101", where 97 is G726-32,
        // the list is "97 0 " and rtpmaps holds the 97 line. With preference 1 the same offer
        // gives "0 ".
        bool ok = false;
        if (pref == 1) {
            ok = strcasecmp(pt, "0") == 0;
        } else if (pref == 2) {
            ok = strcasecmp(pt, "8") == 0;
        } else if (pref == 3) {
            ok = strcasecmp(pt, "3") == 0;
        } else if (pref == 4) {
            ok = sdp_copy_rtpmap(map, "G726-32", rtpmaps) == 0;
        } else if (strcasecmp(pt, "0") == 0 || strcasecmp(pt, "8") == 0 ||
                   strcasecmp(pt, "3") == 0) {
            ok = true;
        } else {
            ok = sdp_copy_rtpmap(map, "G726-32", rtpmaps) == 0;
        }
        if (!ok) continue;
        list += pt;
        // first_only gives one payload with no trailing space; otherwise each payload is followed
        // by a space.
        if (!first_only) list += ' ';
        accepted = true;
        if (single || first_only) break;
    }
    return accepted ? 0 : -1;
}

int sdp_audio_direction(sdp_message_t* sdp) {
    if (sdp == nullptr) return SDP_INACTIVE;
    // Finds the first audio section; when there is none, pos ends past the last section.
    int pos = 0;
    for (const char* m; (m = sdp_message_m_media_get(sdp, pos)) != nullptr; ++pos)
        if (strcasecmp(m, "audio") == 0) break;
    const bool audio = sdp_message_m_media_get(sdp, pos) != nullptr;
    // A media-level direction wins over the session-level one; with neither, the result is
    // sendrecv.
    int dir = audio ? direction_attribute(sdp, pos) : -1;
    if (dir < 0) dir = direction_attribute(sdp, -1);
    if (dir < 0) dir = SDP_SENDRECV;
    const char* addr = audio ? sdp_message_c_addr_get(sdp, pos, 0) : nullptr;
    if (addr == nullptr) addr = sdp_message_c_addr_get(sdp, -1, 0);
    if (addr != nullptr && std::strcmp(addr, "0.0.0.0") == 0) dir &= ~SDP_RECVONLY;
    return dir;
}

int sdp_stream_direction(sdp_message_t* local, sdp_message_t* peer) {
    const int mine = sdp_audio_direction(local);
    const int theirs = sdp_audio_direction(peer);
    int dir = SDP_INACTIVE;
    // We send only when we send and they receive, and we receive only when we receive and they
    // send. For example, our sendrecv against their recvonly gives sendonly.
    if ((mine & SDP_SENDONLY) && (theirs & SDP_RECVONLY)) dir |= SDP_SENDONLY;
    if ((mine & SDP_RECVONLY) && (theirs & SDP_SENDONLY)) dir |= SDP_RECVONLY;
    return dir;
}

int sdp_answer_text(const call& rec, sdp_message_t* offer, const std::string& address,
                    int session_id, int version, std::string& body) {
    // On our own hold we neither listen nor give an address to send to.
    const bool held = rec.hold_mark == HOLD_BY_US;
    const std::string addr = held ? "0.0.0.0" : address;
    body = head(session_id, version, addr, addr);
    // The head is already in body when this check or any later one fails.
    if (offer == nullptr || !valid_port_text(local_rtp_port_text)) return -1;
    // The one stream we carry; every other section is refused in its own m= line (RFC 3264 6).
    sdp_media_t* carried = carried_audio(offer);
    bool audio = false;
    for (int pos = 0; pos < osip_list_size(&offer->m_medias); ++pos) {
        auto* media = static_cast<sdp_media_t*>(osip_list_get(&offer->m_medias, pos));
        if (media == nullptr) return -1;
        std::string name = str(media->m_media);
        if (strcasecmp(name.c_str(), "audio") != 0) {
            // Non-audio sections are refused with port 0 and keep their protocol.
            body += "m=" + name + " 0 " + str(media->m_proto) + " 101\r\n";
            if (body.size() > SDP_MAX_BODY) return -1;
            continue;
        }
        // Audio sections other than the carried stream are refused with the formats they
        // themselves offered.
        if (media != carried || audio) {
            body += "m=" + name + " 0 " + str(media->m_proto) + " " + formats_of(media) + "\r\n";
            if (body.size() > SDP_MAX_BODY) return -1;
            continue;
        }
        std::string list, rtpmaps;
        if (sdp_select_payload(media, list, rtpmaps, false) != 0 || list.empty()) {
            // With no acceptable codec, a refusal line is added but the whole answer fails.
            body += "m=" + name + " 0 RTP/AVP \r\n";
            return -1;
        }
        // The peer's own number for telephone-event (RFC 3264 6.1); 101 when it offered none and
        // does not use 101 for a codec.
        std::string tev = telephone_event_payload(media);
        if (tev.empty() && !has_token(list, "101")) tev = "101";
        std::string formats = list + tev;
        // The list ends in a space, so when tev is empty the trailing space is trimmed: "0 8 "
        // becomes "0 8".
        if (!formats.empty() && formats.back() == ' ') formats.pop_back();
        body += "m=" + name + " " + local_rtp_port_text + " RTP/AVP " + formats + "\r\n";
        // Static codecs get their rtpmap lines here; G726-32 lines come from rtpmaps as the peer
        // wrote them.
        if (has_token(list, "0")) body += "a=rtpmap:0 PCMU/8000\r\n";
        if (has_token(list, "8")) body += "a=rtpmap:8 PCMA/8000\r\n";
        if (has_token(list, "3")) body += "a=rtpmap:3 GSM/8000\r\n";
        body += rtpmaps;
        // Attributes after an m= line belong to that section, so these stay with the audio.
        if (!tev.empty())
            body += "a=rtpmap:" + tev + " telephone-event/8000\r\na=fmtp:" + tev + " 0-11\r\n";
        // The peer's send is our receive and the other way round; a hold offer gets recvonly.
        const int theirs = sdp_audio_direction(offer);
        int dir = ((theirs & SDP_SENDONLY) ? SDP_RECVONLY : 0) |
                  ((theirs & SDP_RECVONLY) ? SDP_SENDONLY : 0);
        // On our own hold only sending may remain, so a peer's sendrecv gets sendonly.
        if (held) dir &= SDP_SENDONLY;
        static const char* const kLines[] = {"a=inactive\r\n", "a=sendonly\r\n", "a=recvonly\r\n",
                                             "a=sendrecv\r\n"};
        body += kLines[dir];
        audio = true;
    }
    // Fails when no audio section was carried, which includes an offer in which carried_audio
    // found nothing.
    if (!audio || body.size() > SDP_MAX_BODY) return -1;
    return 0;
}
