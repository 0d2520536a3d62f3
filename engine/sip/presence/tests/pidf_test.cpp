/*
 * Checks how presence bodies are read and written. A table of bodies goes through
 * presence_status_of_body together with its content type and subtype; each row names the status it
 * should give, 0 when a well-formed document decides nothing, and -1 when it must not parse. The
 * build tests compare presence_pidf_body output with exact text for each status and read it back
 * with presence_status_of_pidf, so the numbering on the two sides has to stay the same.
 */
#include "telvaro/engine/sip/presence/pidf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One table row. name becomes the test name suffix, so it must be unique and use only letters,
// digits and underscores.
struct BodyCase {
    const char* name;
    const char* type;
    const char* subtype;
    std::string body;
    int expected;
};

// The XML declaration put before each generated PIDF document.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Wraps inner in a presence root with the PIDF default namespace; extra_ns adds the prefix
// declarations that make the rows' activity and person elements well-formed.
std::string Pidf(const std::string& inner, const std::string& extra_ns = "") {
    return kDecl + "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"" + extra_ns +
           " entity=\"sip:bob@example.com\">" + inner + "</presence>";
}

// status_inner goes inside status; after follows status within the tuple, which is where notes and
// stray activities are placed.
std::string Tuple(const std::string& status_inner, const std::string& after = "") {
    return "<tuple id=\"t1\"><status>" + status_inner + "</status>" + after + "</tuple>";
}

// Prefixes for the person-activity form, the status-activity form and the person element; a prefix
// used without its declaration gives -1, as undefined_prefix shows.
const std::string kRpid = " xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\"";
const std::string kEs = " xmlns:es=\"urn:ietf:params:xml:ns:pidf:status:rpid-status\"";
const std::string kDm = " xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\"";

// An XPIDF document whose address is open; the optional substatus element comes after its status,
// and the rows expect that element alone to decide.
std::string Xpidf(const std::string& substatus_element) {
    return "<?xml version=\"1.0\"?>\n"
           "<!DOCTYPE presence PUBLIC \"-//IETF//DTD RFCxxxx XPIDF 1.0//EN\" \"xpidf.dtd\">\n"
           "<presence>\n<presentity uri=\"sip:online@example.com;method=SUBSCRIBE\" />\n"
           "<atom id=\"1000\">\n<address uri=\"sip:bob@example.com;user=ip\" priority=\"0.8\">\n"
           "<status status=\"open\" />\n" +
           substatus_element + "\n</address>\n</atom>\n</presence>";
}

// Appends depth nested x elements after the tuple; 5000 levels must be refused with -1, while the
// same document without them reads as open.
std::string Nested(int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<x>";
        close += "</x>";
    }
    return Pidf(Tuple("<basic>open</basic>") + open + close);
}

// Expected values follow the numbering presence_pidf_body writes: 2 open, 3 busy, 4 in transit or
// be right back, 5 away, 6 on the phone, 7 meal or out to lunch, 8 closed. An activity inside
// status or a person element refines an open status; one after status in the tuple does not, and
// on a closed contact it is ignored. Notes count only as a whole phrase, trimmed and case-blind,
// so "not away any more" stays 2. The first tuple decides, and an activity wins over a note.
const BodyCase kBodies[] = {
    // Basic status, namespaces and prefixes.
    {"open", "application", "pidf+xml", Pidf(Tuple("<basic>open</basic>")), 2},
    {"closed_upper_case", "application", "pidf+xml", Pidf(Tuple("<basic>CLOSED</basic>")), 8},
    {"prefixed_namespace", "application", "pidf+xml",
     kDecl +
         "<p:presence xmlns:p=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:b@h\">"
         "<p:tuple id=\"a\"><p:status><p:basic> Open </p:basic></p:status></p:tuple></p:presence>",
     2},
    {"cpim_namespace", "application", "pidf+xml",
     kDecl + "<presence xmlns=\"urn:ietf:params:xml:ns:cpim-pidf\" entity=\"pres:b@h\">"
             "<tuple id=\"a\"><status><basic>closed</basic></status></tuple></presence>",
     8},
    {"no_basic", "application", "pidf+xml", Pidf(Tuple("")), 0},
    {"unknown_basic", "application", "pidf+xml", Pidf(Tuple("<basic>maybe</basic>")), 0},
    {"not_pidf_namespace", "application", "pidf+xml",
     kDecl + "<presence xmlns=\"urn:example\"><tuple><status><basic>open</basic></status>"
             "</tuple></presence>",
     0},
    {"first_tuple_decides", "application", "pidf+xml",
     Pidf(Tuple("<basic>closed</basic>") + "<tuple id=\"t2\"><status><basic>open</basic>"
                                           "</status></tuple>"),
     8},
    // Free text never decides the basic status.
    {"note_saying_open_on_closed_contact", "application", "pidf+xml",
     Pidf("<note>open for calls after 5</note>" + Tuple("<basic>closed</basic>")), 8},
    {"note_saying_closed_on_open_contact", "application", "pidf+xml",
     Pidf("<note>closed on Mondays</note>" + Tuple("<basic>open</basic>")), 2},
    {"entity_containing_busy", "application", "pidf+xml",
     kDecl + "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" entity=\"sip:busy@away.example\">" +
         Tuple("<basic>open</basic>") + "</presence>",
     2},
    // Activities: the early form inside the status, the published form in a person element.
    {"status_activity_meal", "application", "pidf+xml",
     Pidf(Tuple("<basic>open</basic><es:activities><es:activity>meal</es:activity>"
                "</es:activities>"),
          kEs),
     7},
    {"status_activity_in_transit", "application", "pidf+xml",
     Pidf(Tuple("<basic>open</basic><es:activities><es:activity>in-transit</es:activity>"
                "</es:activities>"),
          kEs),
     4},
    {"person_activity_on_the_phone", "application", "pidf+xml",
     Pidf(Tuple("<basic>open</basic>") +
              "<dm:person id=\"p1\"><rpid:activities><rpid:on-the-phone/></rpid:activities>"
              "</dm:person>",
          kDm + kRpid),
     6},
    {"person_activity_unmapped_then_busy", "application", "pidf+xml",
     Pidf(Tuple("<basic>open</basic>") +
              "<dm:person id=\"p1\"><rpid:activities><rpid:sleeping/><rpid:busy/>"
              "</rpid:activities></dm:person>",
          kDm + kRpid),
     3},
    {"activity_outside_status_and_person", "application", "pidf+xml",
     Pidf(Tuple("<basic>open</basic>",
                "<es:activities><es:activity>away</es:activity></es:activities>"),
          kEs),
     2},
    {"activity_of_closed_contact", "application", "pidf+xml",
     Pidf(Tuple("<basic>closed</basic><es:activities><es:activity>away</es:activity>"
                "</es:activities>"),
          kEs),
     8},
    // Notes map only as whole phrases.
    {"tuple_note_busy", "application", "pidf+xml",
     Pidf(Tuple("<basic>open</basic>", "<note>Busy</note>")), 3},
    {"presence_note_be_right_back", "application", "pidf+xml",
     Pidf(Tuple("<basic>open</basic>") + "<note> be right back </note>"), 4},
    {"person_note_out_to_lunch", "application", "pidf+xml",
     Pidf(Tuple("<basic>open</basic>") + "<dm:person id=\"p\"><dm:note>Out to lunch</dm:note>"
                                         "</dm:person>",
          kDm),
     7},
    {"note_mentioning_away", "application", "pidf+xml",
     Pidf(Tuple("<basic>open</basic>", "<note>not away any more</note>")), 2},
    {"activity_before_note", "application", "pidf+xml",
     Pidf(Tuple("<basic>open</basic><es:activities><es:activity>away</es:activity>"
                "</es:activities>",
                "<note>busy</note>"),
          kEs),
     5},
    // Malformed and hostile documents do not parse.
    {"empty", "application", "pidf+xml", "", -1},
    {"truncated", "application", "pidf+xml", Pidf(Tuple("<basic>open</basic>")).substr(0, 120), -1},
    {"plain_text", "application", "pidf+xml", "open", -1},
    {"undefined_prefix", "application", "pidf+xml",
     Pidf(Tuple("<basic>open</basic><x:activities/>")), -1},
    {"entity_expansion", "application", "pidf+xml",
     kDecl +
         "<!DOCTYPE presence [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;\">]>" +
         "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"><tuple id=\"t\"><status>"
         "<basic>open</basic></status><note>&c;</note></tuple></presence>",
     -1},
    {"external_entity", "application", "pidf+xml",
     kDecl + "<!DOCTYPE presence [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>" +
         "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"><tuple id=\"t\"><status>"
         "<basic>&x;</basic></status></tuple></presence>",
     -1},
    {"oversized", "application", "pidf+xml",
     Pidf(Tuple("<basic>open</basic>", "<note>" + std::string(70000, 'a') + "</note>")), -1},
    {"deep_nesting", "application", "pidf+xml", Nested(5000), -1},
    // XPIDF: the substatus decides, compared with case.
    {"xpidf_busy", "application", "xpidf+xml", Xpidf("<msnsubstatus substatus=\"busy\" />"), 3},
    {"xpidf_on_the_phone", "Application", "XPIDF+XML",
     Xpidf("<msnsubstatus substatus=\"onthephone\" />"), 6},
    {"xpidf_online", "application", "xpidf+xml", Xpidf("<msnsubstatus substatus=\"online\" />"), 2},
    {"xpidf_wrong_case", "application", "xpidf+xml", Xpidf("<msnsubstatus substatus=\"Online\" />"),
     0},
    {"xpidf_no_substatus", "application", "xpidf+xml", Xpidf(""), 0},
    {"xpidf_malformed", "application", "xpidf+xml", "<presence><atom>", -1},
    // Content types.
    {"type_case_ignored", "APPLICATION", "Pidf+Xml", Pidf(Tuple("<basic>closed</basic>")), 8},
    {"other_type", "text", "plain", Pidf(Tuple("<basic>open</basic>")), 0},
    {"other_subtype", "application", "xml", Pidf(Tuple("<basic>open</basic>")), 0},
};

// Parameterised over kBodies; each row runs as a separate test.
class PidfBody : public testing::TestWithParam<BodyCase> {};

// Content type and subtype are passed apart from the body. Their case is ignored, text/plain or
// application/xml give 0 even for a valid PIDF body, and XPIDF substatus values compare
// case-sensitively.
TEST_P(PidfBody, GivesStatus) {
    const BodyCase& c = GetParam();
    EXPECT_EQ(presence_status_of_body(c.type, c.subtype, c.body), c.expected);
}

// Names each instance after its row, so a failure names the body.
INSTANTIATE_TEST_SUITE_P(Bodies, PidfBody, testing::ValuesIn(kBodies),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Status 2 builds the plain open document: no activity block and no es namespace, a contact with
// priority 0.8 and the note online. The tuple id is the same fixed string in every built document.
TEST(PidfBuild, OnlineDocument) {
    EXPECT_EQ(presence_pidf_body(2, "sip:me@example.com"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"\n"
              "          entity=\"sip:me@example.com\">\n"
              "<tuple id=\"sg89ae\">\n"
              "<status>\n"
              "<basic>open</basic>\n"
              "</status>\n"
              "<contact priority=\"0.8\">sip:me@example.com</contact>\n"
              "<note>online</note>\n"
              "</tuple>\n"
              "</presence>");
}

// Statuses 3 to 7 give an open document with the es namespace declared, one activity inside status
// and a matching note; each pair is listed here.
TEST(PidfBuild, ActivityDocuments) {
    const struct {
        int status;
        const char* activity;
        const char* note;
    } kCases[] = {{3, "busy", "busy"},
                  {4, "in-transit", "be right back"},
                  {5, "away", "away"},
                  {6, "on-the-phone", "on the phone"},
                  {7, "meal", "out to lunch"}};
    for (const auto& c : kCases) {
        // Puts the status into any failure message, since every pass of the loop shares one
        // expectation.
        SCOPED_TRACE(c.status);
        EXPECT_EQ(
            presence_pidf_body(c.status, "sip:me@h:5062"),
            std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                        "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"\n"
                        "          xmlns:es=\"urn:ietf:params:xml:ns:pidf:status:rpid-status\"\n"
                        "          entity=\"sip:me@h:5062\">\n"
                        "<tuple id=\"sg89ae\">\n"
                        "<status>\n"
                        "<basic>open</basic>\n"
                        "<es:activities>\n"
                        "  <es:activity>") +
                c.activity +
                "</es:activity>\n"
                "</es:activities>\n"
                "</status>\n"
                "<contact priority=\"0.8\">sip:me@h:5062</contact>\n"
                "<note>" +
                c.note +
                "</note>\n"
                "</tuple>\n"
                "</presence>");
    }
}

// Status 8, and the other values tried here (0, 1, 9 and -1), give the same closed document: a
// permanent-absence activity, no contact and no note. Unlike the open documents, it has unindented
// namespace lines, an empty line before the end and a final newline.
TEST(PidfBuild, ClosedDocumentForEveryOtherStatus) {
    const std::string closed =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"\n"
        "xmlns:es=\"urn:ietf:params:xml:ns:pidf:status:rpid-status\"\n"
        "entity=\"sip:me@h\">\n"
        "<tuple id=\"sg89ae\">\n"
        "<status>\n"
        "<basic>closed</basic>\n"
        "<es:activities>\n"
        "  <es:activity>permanent-absence</es:activity>\n"
        "</es:activities>\n"
        "</status>\n"
        "</tuple>\n"
        "\n"
        "</presence>\n";
    for (int status : {8, 0, 1, 9, -1}) EXPECT_EQ(presence_pidf_body(status, "sip:me@h"), closed);
}

// Every status from 2 to 8 reads back as itself, so writer and reader agree on the numbering.
TEST(PidfBuild, ReadsBackAsItsOwnStatus) {
    for (int status = 2; status <= 8; ++status)
        EXPECT_EQ(presence_status_of_pidf(presence_pidf_body(status, "sip:me@h")), status);
}

// The entity URI goes into an attribute, so &, quotes and angle brackets are escaped as entities,
// and the result still reads as open.
TEST(PidfBuild, EntityIsEscaped) {
    std::string body = presence_pidf_body(2, "sip:me@h?subject=a&b=\"<x>\"");
    EXPECT_NE(body.find("entity=\"sip:me@h?subject=a&amp;b=&quot;&lt;x&gt;&quot;\""),
              std::string::npos);
    EXPECT_EQ(presence_status_of_pidf(body), 2);
}

}  // namespace
