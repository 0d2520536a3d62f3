/*
 * Turns presence documents into PRESENCE_* values and builds the PIDF sent to watchers, using
 * libxml2. Both readers go through Parse, which returns an owned tree or nothing, and they answer
 * -1 only when it returns nothing; a parsed tree of the wrong shape gives PRESENCE_NONE. The PIDF
 * reader takes the first basic status in document order; for an open one it tries rich-presence
 * activities before notes and otherwise falls back to online. presence_status_of_body picks the
 * reader by content type, and the writer fills fixed templates with the entity escaped for XML.
 */
#include "telvaro/engine/sip/presence/pidf.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <strings.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace {

// A NOTIFY travels in one UDP datagram; anything larger is not a presence document of ours.
constexpr size_t kMaxBody = 65536;

// An element counts as PIDF in either of the first two namespaces; notes also count in the
// data-model namespace, and person elements count only there.
constexpr const char* kPidfNs = "urn:ietf:params:xml:ns:pidf";
constexpr const char* kCpimPidfNs = "urn:ietf:params:xml:ns:cpim-pidf";
constexpr const char* kDataModelNs = "urn:ietf:params:xml:ns:pidf:data-model";

// Lets Doc release the tree with xmlFreeDoc on every return path, so callers never free it
// themselves.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Parses without network access, DTD loading or entity substitution, and refuses documents
// that declare anything in an internal subset: a NOTIFY has no business defining entities.
Doc Parse(std::string_view body) {
    // libxml2 is initialised once per process, even when two threads parse their first bodies at
    // the same time.
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
    // An empty body is refused, and the size cap also keeps the length within the int that
    // xmlCtxtReadMemory takes.
    if (body.empty() || body.size() > kMaxBody) return nullptr;
    xmlParserCtxt* ctxt = xmlNewParserCtxt();
    if (!ctxt) return nullptr;
    // XML_PARSE_NOENT is not passed, so entity references stay unexpanded; NOERROR and NOWARNING
    // stop libxml2 from reporting a bad body.
    Doc doc(xmlCtxtReadMemory(ctxt, body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    // libxml2 hands back a tree for an undeclared prefix too; such a document is not ours.
    bool well_formed = ctxt->wellFormed && ctxt->nsWellFormed;
    xmlFreeParserCtxt(ctxt);
    if (!doc || !well_formed) return nullptr;
    const xmlDtd* dtd = xmlGetIntSubset(doc.get());
    // An internal subset that has any child, such as an entity or element declaration, rejects the
    // whole document.
    if (dtd && dtd->children) return nullptr;
    if (!xmlDocGetRootElement(doc.get())) return nullptr;
    return doc;
}

// Compares the local name only, because libxml2 keeps the prefix out of node->name, so es:activity
// matches "activity". Nodes that are not elements never match.
bool NameIs(const xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

const char* NsOf(const xmlNode* node) {
    return node->ns && node->ns->href ? reinterpret_cast<const char*>(node->ns->href) : "";
}

bool InPidf(const xmlNode* node, const char* name) {
    if (!NameIs(node, name)) return false;
    const char* ns = NsOf(node);
    return std::strcmp(ns, kPidfNs) == 0 || std::strcmp(ns, kCpimPidfNs) == 0;
}

// Rich presence has come under several namespace names over its drafts.
bool InRpid(const xmlNode* node) {
    // Any namespace whose name contains "rpid" counts, including the rpid-status namespace this
    // file's own writer uses; the match is case-sensitive.
    return node->type == XML_ELEMENT_NODE && std::strstr(NsOf(node), "rpid") != nullptr;
}

// Takes the concatenated text of the node and all its descendants, then strips spaces, tabs, CR
// and LF at both ends: "  open\n" gives "open", and text that is all whitespace gives "".
std::string Trimmed(const xmlNode* node) {
    std::string text;
    if (xmlChar* content = xmlNodeGetContent(node)) {
        text = reinterpret_cast<const char*>(content);
        xmlFree(content);
    }
    const char* ws = " \t\r\n";
    size_t first = text.find_first_not_of(ws);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(ws) - first + 1);
}

bool Equals(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

// Walks element children depth-first in document order and never tests `node` itself; the first
// match wins, so the earliest basic element decides.
const xmlNode* FirstDescendant(const xmlNode* node, bool (*match)(const xmlNode*)) {
    for (const xmlNode* child = node->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (match(child)) return child;
        if (const xmlNode* found = FirstDescendant(child, match)) return found;
    }
    return nullptr;
}

struct Word {
    const char* word;
    int status;
};

// The status of the first word equal to `text`, PRESENCE_NONE when none is.
template <size_t N>
int Lookup(const Word (&words)[N], const std::string& text, bool ignore_case) {
    for (const Word& w : words)
        if (ignore_case ? Equals(text, w.word) : text == w.word) return w.status;
    return PRESENCE_NONE;
}

// Activity tokens that map to a status; any token not listed is skipped, so a later activity can
// still decide.
const Word kActivities[] = {{"away", PRESENCE_AWAY},
                            {"meal", PRESENCE_OUT_TO_LUNCH},
                            {"in-transit", PRESENCE_BE_RIGHT_BACK},
                            {"busy", PRESENCE_BUSY},
                            {"on-the-phone", PRESENCE_ON_THE_PHONE}};
// These are the phrases this file's writer puts in its notes. "online" is absent, so an online
// note falls through to PRESENCE_ONLINE anyway.
const Word kNotes[] = {{"busy", PRESENCE_BUSY},
                       {"be right back", PRESENCE_BE_RIGHT_BACK},
                       {"away", PRESENCE_AWAY},
                       {"on the phone", PRESENCE_ON_THE_PHONE},
                       {"out to lunch", PRESENCE_OUT_TO_LUNCH}};
// Unlike the other two tables, these values are matched with case: "berightback" gives 4,
// "BeRightBack" gives 0.
const Word kSubstatus[] = {{"away", PRESENCE_AWAY},
                           {"busy", PRESENCE_BUSY},
                           {"berightback", PRESENCE_BE_RIGHT_BACK},
                           {"online", PRESENCE_ONLINE},
                           {"onthephone", PRESENCE_ON_THE_PHONE},
                           {"outtolunch", PRESENCE_OUT_TO_LUNCH}};

// Activities come as <activity>away</activity> (early drafts) or as <away/> (the published form).
int ActivitiesStatus(const xmlNode* activities) {
    // Only direct children in an rpid namespace are examined, and the first that maps wins, so an
    // away element followed by a busy element gives PRESENCE_AWAY.
    for (const xmlNode* a = activities->children; a; a = a->next) {
        if (!InRpid(a)) continue;
        std::string token = NameIs(a, "activity")
                                ? Trimmed(a)
                                : std::string(reinterpret_cast<const char*>(a->name));
        int status = Lookup(kActivities, token, true);
        if (status != PRESENCE_NONE) return status;
    }
    return PRESENCE_NONE;
}

// Searches the subtree for rpid activities elements. One that yields nothing is not descended
// into, and the search goes on with its siblings.
int ActivitiesUnder(const xmlNode* node) {
    for (const xmlNode* child = node->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (InRpid(child) && NameIs(child, "activities")) {
            if (int status = ActivitiesStatus(child)) return status;
        } else if (int status = ActivitiesUnder(child)) {
            return status;
        }
    }
    return PRESENCE_NONE;
}

int NoteStatus(const xmlNode* note) {
    return Lookup(kNotes, Trimmed(note), true);
}

bool IsNote(const xmlNode* node) {
    return NameIs(node, "note") &&
           (InPidf(node, "note") || std::strcmp(NsOf(node), kDataModelNs) == 0);
}

// Only notes that are direct children of `parent` count; a note nested deeper inside another
// element is ignored.
int NotesOf(const xmlNode* parent) {
    for (const xmlNode* child = parent->children; child; child = child->next)
        if (IsNote(child))
            if (int status = NoteStatus(child)) return status;
    return PRESENCE_NONE;
}

bool IsPerson(const xmlNode* node) {
    return NameIs(node, "person") && std::strcmp(NsOf(node), kDataModelNs) == 0;
}

}  // namespace

int presence_status_of_pidf(std::string_view body) {
    Doc doc = Parse(body);
    if (!doc) return -1;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    // A root outside the PIDF namespaces parsed fine but is not PIDF, so it gives 0 rather than
    // -1.
    if (!InPidf(root, "presence")) return PRESENCE_NONE;

    // The first basic status of the document decides between open and closed.
    const xmlNode* basic =
        FirstDescendant(root, [](const xmlNode* n) { return InPidf(n, "basic"); });
    if (!basic) return PRESENCE_NONE;
    std::string value = Trimmed(basic);
    if (Equals(value, "closed")) return PRESENCE_CLOSED;
    // Both values are compared without regard to case; any other value, such as "unknown", gives
    // PRESENCE_NONE.
    if (!Equals(value, "open")) return PRESENCE_NONE;

    // Open: the activities of its status element or of a person element say more, then a note of
    // its tuple, of the document or of a person. Free text elsewhere never counts.
    const xmlNode* status = basic->parent;
    const xmlNode* tuple = status ? status->parent : nullptr;
    if (status)
        if (int s = ActivitiesUnder(status)) return s;
    for (const xmlNode* child = root->children; child; child = child->next)
        if (IsPerson(child))
            if (int s = ActivitiesUnder(child)) return s;
    // When the status element sits directly in the root, tuple is the root and this pass is
    // skipped, because the root's notes are read next anyway. Example: open, no activities and a
    // tuple note "Away" gives 5.
    if (tuple && tuple != root)
        if (int s = NotesOf(tuple)) return s;
    if (int s = NotesOf(root)) return s;
    for (const xmlNode* child = root->children; child; child = child->next)
        if (IsPerson(child))
            if (int s = NotesOf(child)) return s;
    return PRESENCE_ONLINE;
}

int presence_status_of_xpidf(std::string_view body) {
    Doc doc = Parse(body);
    if (!doc) return -1;
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!NameIs(root, "presence")) return PRESENCE_NONE;
    const xmlNode* sub =
        FirstDescendant(root, [](const xmlNode* n) { return NameIs(n, "msnsubstatus"); });
    if (!sub) return PRESENCE_NONE;
    // Only the first msnsubstatus element in document order is used; if it has no substatus
    // attribute, the result is 0.
    xmlChar* attr = xmlGetProp(sub, reinterpret_cast<const xmlChar*>("substatus"));
    if (!attr) return PRESENCE_NONE;
    std::string value(reinterpret_cast<const char*>(attr));
    xmlFree(attr);
    return Lookup(kSubstatus, value, false);
}

int presence_status_of_body(std::string_view type, std::string_view subtype,
                            std::string_view body) {
    auto same = [](std::string_view a, const char* b) {
        // The length is checked first because a string_view is not null-terminated; "Application"
        // and "PIDF+XML" still match.
        return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
    };
    if (!same(type, "application")) return PRESENCE_NONE;
    if (same(subtype, "pidf+xml")) return presence_status_of_pidf(body);
    if (same(subtype, "xpidf+xml")) return presence_status_of_xpidf(body);
    return PRESENCE_NONE;
}

namespace {

// A URI may carry '&' in its headers part; the document must stay well-formed.
std::string Escaped(std::string_view text) {
    // The URI goes into both an attribute and element text, so both kinds of quoting are covered:
    // "sip:a@b?x=1&y=2" gives "sip:a@b?x=1&amp;y=2".
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string presence_pidf_body(int status, std::string_view entity) {
    // Rows follow the status values 3 to 7 and are indexed by status minus PRESENCE_BUSY. Each
    // row's activity and note are words the readers above map back to that same status.
    static const struct {
        const char* activity;
        const char* note;
    } kOpen[] = {{"busy", "busy"},
                 {"in-transit", "be right back"},
                 {"away", "away"},
                 {"on-the-phone", "on the phone"},
                 {"meal", "out to lunch"}};
    const std::string uri = Escaped(entity);
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"\n";
    // Online carries no activities, only a note that the readers do not map, so it reads back as
    // PRESENCE_ONLINE.
    if (status == PRESENCE_ONLINE) {
        body += "          entity=\"" + uri +
                "\">\n"
                "<tuple id=\"sg89ae\">\n<status>\n<basic>open</basic>\n</status>\n"
                "<contact priority=\"0.8\">" +
                uri +
                "</contact>\n"
                "<note>online</note>\n</tuple>\n</presence>";
    } else if (status >= PRESENCE_BUSY && status <= PRESENCE_OUT_TO_LUNCH) {
        // For example, status 5 picks row 2: activity "away", note "away".
        const auto& open = kOpen[status - PRESENCE_BUSY];
        body +=
            "          xmlns:es=\"urn:ietf:params:xml:ns:pidf:status:rpid-status\"\n"
            "          entity=\"" +
            uri +
            "\">\n"
            "<tuple id=\"sg89ae\">\n<status>\n<basic>open</basic>\n<es:activities>\n"
            "  <es:activity>" +
            std::string(open.activity) +
            "</es:activity>\n"
            "</es:activities>\n</status>\n"
            "<contact priority=\"0.8\">" +
            uri +
            "</contact>\n"
            "<note>" +
            std::string(open.note) + "</note>\n</tuple>\n</presence>";
    } else {
        // Every other value, 8 included, gives a closed basic status with no contact or note.
        body +=
            "xmlns:es=\"urn:ietf:params:xml:ns:pidf:status:rpid-status\"\n"
            "entity=\"" +
            uri +
            "\">\n"
            "<tuple id=\"sg89ae\">\n<status>\n<basic>closed</basic>\n<es:activities>\n"
            "  <es:activity>permanent-absence</es:activity>\n"
            "</es:activities>\n</status>\n</tuple>\n\n</presence>\n";
    }
    return body;
}
