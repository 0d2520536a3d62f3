/*
 * Tests the STUN codec: request building for each discovery test, encoding with a username, an
 * encode and parse round trip of every attribute, a table of good and malformed messages checked
 * against the parse result and the Nat log, field byte order, and a replay of the fuzz corpus.
 * Messages are assembled by hand from big-endian helpers. Parse captures the Nat log so each case
 * can assert which error was reported.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "telvaro/nat/stun.h"
#include "telvaro/platform/log.h"

namespace {

using Bytes = std::string;

// Big-endian byte builders; be32 is two be16 halves, so 0x0A141E28 gives bytes 0A 14 1E 28.
Bytes be16(unsigned v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
Bytes be32(uint32_t v) {
    return be16(v >> 16) + be16(v & 0xFFFF);
}

// A type, length and value attribute whose length is the value size; for example, a 4-byte value
// gives 00 04.
Bytes Attr(unsigned type, const Bytes& value) {
    return be16(type) + be16(value.size()) + value;
}
// An 8-byte address value: zero pad, family byte, port, then IPv4 address.
Bytes Addr(unsigned family, unsigned port, uint32_t ip) {
    return Bytes(1, '\0') + Bytes(1, static_cast<char>(family)) + be16(port) + be32(ip);
}
const Bytes kId = "0123456789abcdef";
// A 20-byte header of type, attribute length and the fixed kId transaction id, followed by the
// attributes.
Bytes Msg(const Bytes& attrs, unsigned type = BindResponseMsg) {
    return be16(type) + be16(attrs.size()) + kId + attrs;
}

// Runs the parser with the log stream captured.
struct Parsed {
    bool ok;
    StunMessage msg;
    std::string log;
};
// The capture covers only the parse call; lines are joined with newlines so a case can expect
// several consecutive messages.
Parsed Parse(const Bytes& bytes) {
    Parsed p;
    telvaro::log::Capture capture;
    p.ok = stunParseMessage(bytes.data(), static_cast<unsigned>(bytes.size()), p.msg);
    for (const std::string& line : capture.Lines(telvaro::log::Category::Nat)) p.log += line + "\n";
    return p;
}

TEST(StunRequest, EachTestEncodesToTwentyEightBytesWithItsChangeFlags) {
    // Test 4 expects the same single flag as test 2.
    struct Case {
        int test;
        uint32_t flags;
    } cases[] = {{1, 0}, {2, ChangeIpFlag}, {3, ChangePortFlag}, {4, ChangeIpFlag}, {10, 0},
                 {11, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.test);
        StunMessage req;
        stunBuildTest(&req, StunAtrString{}, c.test);
        char buf[2048];
        // 28 bytes is the 20-byte header plus one ChangeRequest attribute, 4 bytes of type and
        // length and 4 of flags, hence the header length of 8.
        ASSERT_EQ(stunEncodeMessage(req, buf, sizeof buf), 28u);
        Bytes wire(buf, 28);
        EXPECT_EQ(wire.substr(0, 4), be16(BindRequestMsg) + be16(8));
        // The test number is carried in the first transaction-id byte.
        EXPECT_EQ(static_cast<uint8_t>(wire[4]), c.test);
        EXPECT_EQ(wire.substr(20), Attr(ChangeRequest, be32(c.flags)));
    }
    // Fresh transaction ids: a reply is matched on all sixteen bytes.
    StunMessage a, b;
    stunBuildTest(&a, StunAtrString{}, 1);
    stunBuildTest(&b, StunAtrString{}, 1);
    EXPECT_NE(std::memcmp(a.msgHdr.id, b.msgHdr.id, 16), 0);
}

TEST(StunRequest, UsernameIsCarriedAndNoIntegrityIsInvented) {
    StunAtrString user;
    std::strcpy(user.value, "abcdefgh");
    user.sizeValue = 8;
    StunMessage req;
    // Both change flags give the value 6. The 40 bytes are the header, the 8-byte ChangeRequest
    // and a 12-byte Username of 4 header bytes and 8 characters.
    stunBuildReqSimple(&req, user, true, true, 0);
    req.hasMessageIntegrity = true;  // nothing to key it with: it must not go out
    char buf[2048];
    unsigned n = stunEncodeMessage(req, buf, sizeof buf);
    ASSERT_EQ(n, 40u);
    EXPECT_EQ(Bytes(buf + 20, 20), Attr(ChangeRequest, be32(6)) + Attr(Username, "abcdefgh"));
}

TEST(StunCodec, EveryAttributeSurvivesEncodeAndParse) {
    StunMessage m;
    m.msgHdr.msgType = BindErrorResponseMsg;
    std::memcpy(m.msgHdr.id, kId.data(), 16);
    // Family 1 is IPv4; each address gets its own port and last octet, so a value read into the
    // wrong attribute shows up.
    auto addr = [](uint16_t port, uint32_t ip) {
        StunAtrAddress4 a;
        a.family = 1;
        a.ipv4 = {port, ip};
        return a;
    };
    m.hasMappedAddress = true, m.mappedAddress = addr(1, 0x0A000001);
    m.hasResponseAddress = true, m.responseAddress = addr(2, 0x0A000002);
    m.hasChangeRequest = true, m.changeRequest.value = 6;
    m.hasSourceAddress = true, m.sourceAddress = addr(4, 0x0A000004);
    m.hasChangedAddress = true, m.changedAddress = addr(5, 0x0A000005);
    m.hasUsername = true, std::strcpy(m.username.value, "user"), m.username.sizeValue = 4;
    m.hasPassword = true, std::strcpy(m.password.value, "pass1234"), m.password.sizeValue = 8;
    m.hasErrorCode = true, m.errorCode.errorClass = 4, m.errorCode.number = 20;
    std::strcpy(m.errorCode.reason, "Unknown Attribute"), m.errorCode.sizeReason = 17;
    m.hasUnknownAttributes = true, m.unknownAttributes.numAttributes = 2;
    m.unknownAttributes.attrType[0] = 0x0030, m.unknownAttributes.attrType[1] = 0x0031;
    m.hasReflectedFrom = true, m.reflectedFrom = addr(11, 0x0A00000B);
    m.hasXorMappedAddress = true, m.xorMappedAddress = addr(0x20, 0x0A000020);
    m.xorOnly = true;
    m.hasServerName = true, std::strcpy(m.serverName.value, "srv1"), m.serverName.sizeValue = 4;
    m.hasSecondaryAddress = true, m.secondaryAddress = addr(0x50, 0x0A000050);

    char buf[2048];
    unsigned n = stunEncodeMessage(m, buf, sizeof buf);
    ASSERT_GT(n, 20u);
    Parsed p = Parse(Bytes(buf, n));
    ASSERT_TRUE(p.ok) << p.log;
    const StunMessage& r = p.msg;
    EXPECT_EQ(r.msgHdr.msgType, BindErrorResponseMsg);
    // The header length counts only the attributes after the 20-byte header.
    EXPECT_EQ(r.msgHdr.msgLength, n - 20);
    // Each tuple checks one address attribute for presence, port and address.
    for (auto [has, got, want] :
         {std::tuple{r.hasMappedAddress, r.mappedAddress, m.mappedAddress},
          {r.hasResponseAddress, r.responseAddress, m.responseAddress},
          {r.hasSourceAddress, r.sourceAddress, m.sourceAddress},
          {r.hasChangedAddress, r.changedAddress, m.changedAddress},
          {r.hasReflectedFrom, r.reflectedFrom, m.reflectedFrom},
          {r.hasXorMappedAddress, r.xorMappedAddress, m.xorMappedAddress},
          {r.hasSecondaryAddress, r.secondaryAddress, m.secondaryAddress}}) {
        EXPECT_TRUE(has);
        EXPECT_EQ(got.ipv4.port, want.ipv4.port);
        EXPECT_EQ(got.ipv4.addr, want.ipv4.addr);
    }
    EXPECT_EQ(r.changeRequest.value, 6u);
    EXPECT_STREQ(r.username.value, "user");
    EXPECT_STREQ(r.password.value, "pass1234");
    EXPECT_EQ(r.errorCode.errorClass, 4);
    EXPECT_EQ(r.errorCode.number, 20);
    EXPECT_STREQ(r.errorCode.reason, "Unknown Attribute");
    EXPECT_EQ(r.unknownAttributes.numAttributes, 2);
    EXPECT_EQ(r.unknownAttributes.attrType[1], 0x0031);
    EXPECT_TRUE(r.xorOnly);
    EXPECT_STREQ(r.serverName.value, "srv1");
    // Not set in m, so it must not appear after parsing.
    EXPECT_FALSE(r.hasMessageIntegrity);

    // Every shorter buffer is refused without a byte written past its end.
    for (unsigned len = 0; len < n; ++len) {
        // For len 0 the data pointer of an empty vector may be null; the expected result is still
        // 0.
        std::vector<char> exact(len);
        EXPECT_EQ(stunEncodeMessage(m, exact.data(), len), 0u) << len;
    }
    // Strings the format cannot carry are refused, not written with a wrong length.
    m.username.sizeValue = 5;
    EXPECT_EQ(stunEncodeMessage(m, buf, sizeof buf), 0u);
}

TEST(StunParse, TableOfMessages) {
    const Bytes addr = Addr(1, 0x1234, 0x0A141E28);
    // ErrorCode value: two zero bytes, a class byte of 4, a number byte of 20, then the reason
    // text.
    const Bytes error = Bytes(2, '\0') + "\x04\x14" + "Nope";
    // Cases cover size checks (19 bytes, a header claiming one byte more than arrives, an
    // attribute running past the end), unknown type 0x8001 skipped while 0x0030 is refused, and
    // string, address, integrity, error-code and unknown-list lengths at and beyond their limits.
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
        const char* log;  // expected in the log stream ("" = nothing in particular)
    } cases[] = {
        {"19 bytes", Msg("").substr(0, 19), false, "Bad message"},
        {"header claims one byte more", be16(0x0101) + be16(1) + kId, false,
         "Message header length doesn't match message size: 1 - 20"},
        {"empty", Msg(""), true, ""},
        {"optional unknown skipped", Msg(Attr(0x8001, "abcd") + Attr(MappedAddress, addr)), true,
         ""},
        {"required unknown refused", Msg(Attr(0x0030, "abcd")), false, ""},
        {"rfc5389 xor-mapped known", Msg(Attr(MappedAddress, addr) + Attr(0x0020, addr)), true, ""},
        {"ipv6 mapped", Msg(Attr(MappedAddress, Addr(2, 1, 1))), false,
         "ipv6 not supported\nproblem parsing MappedAddress"},
        {"bad family", Msg(Attr(ChangedAddress, Addr(7, 1, 1))), false,
         "bad address family: 7\nproblem parsing ChangedAddress"},
        {"short address", Msg(Attr(SourceAddress, "abcd")), false, "hdrLen wrong for Address"},
        {"attribute past the end",
         be16(0x0101) + be16(8) + kId + be16(MappedAddress) + be16(8) + "abcd", false,
         "claims attribute is larger than size of message (attribute type=1)"},
        {"length past 64k", Msg(be16(ServerName) + be16(0xFFFF) + "abcd"), false,
         "attribute type=32802"},
        {"two stray bytes", Msg(Attr(MappedAddress, addr) + "xy"), false,
         "larger than size of message"},
        {"username 252", Msg(Attr(Username, Bytes(252, 'u'))), true, ""},
        {"username 256", Msg(Attr(Username, Bytes(256, 'u'))), false,
         "String is too large\nproblem parsing Username"},
        {"password length 6", Msg(Attr(Password, "abcdef")), false,
         "Bad length string 6\nproblem parsing Password"},
        {"change request of 8", Msg(Attr(ChangeRequest, "abcdefgh")), false,
         "hdr length = 8 expecting 4\nIncorrect size for ChangeRequest\nproblem parsing "
         "ChangeRequest"},
        {"integrity of 16", Msg(Attr(MessageIntegrity, Bytes(16, 'i'))), false,
         "MessageIntegrity must be 20 bytes"},
        {"integrity of 20", Msg(Attr(MessageIntegrity, Bytes(20, 'i'))), true, ""},
        {"error code", Msg(Attr(ErrorCode, error)), true, ""},
        {"error code of 3", Msg(Attr(ErrorCode, "abc")), false, "problem parsing ErrorCode"},
        {"error reason of 256", Msg(Attr(ErrorCode, error.substr(0, 4) + Bytes(256, 'r'))), false,
         "head on Error too large"},
        {"unknown list of 20", Msg(Attr(UnknownAttribute, Bytes(20, 'a'))), false,
         "problem parsing UnknownAttribute"},
        {"unknown list of 6", Msg(Attr(UnknownAttribute, Bytes(6, 'a'))), false,
         "problem parsing UnknownAttribute"},
        {"xor only with a value", Msg(Attr(XorOnly, "abcd")), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = Parse(c.bytes);
        EXPECT_EQ(p.ok, c.ok) << p.log;
        // HasSubstr with an empty expectation always passes, so those cases check only the result.
        EXPECT_THAT(p.log, testing::HasSubstr(c.log));
    }
}

// The ErrorCode bytes 6 and 2 must read back as 602, and the 8-byte UnknownAttribute value as four
// 16-bit types.
TEST(StunParse, FieldsAreReadInNetworkOrder) {
    Parsed p = Parse(Msg(Attr(MappedAddress, Addr(1, 0x1234, 0x0A141E28)) +
                         Attr(UnknownAttribute, be16(1) + be16(2) + be16(3) + be16(0x8004)) +
                         Attr(ErrorCode, Bytes(2, '\0') + "\x06\x02" + "Nope")));
    ASSERT_TRUE(p.ok) << p.log;
    EXPECT_EQ(p.msg.msgHdr.msgType, BindResponseMsg);
    EXPECT_EQ(std::memcmp(p.msg.msgHdr.id, kId.data(), 16), 0);
    EXPECT_EQ(p.msg.mappedAddress.ipv4.port, 0x1234);
    EXPECT_EQ(p.msg.mappedAddress.ipv4.addr, 0x0A141E28u);
    ASSERT_EQ(p.msg.unknownAttributes.numAttributes, 4);
    EXPECT_EQ(p.msg.unknownAttributes.attrType[3], 0x8004);
    EXPECT_EQ(p.msg.errorCode.errorClass * 100 + p.msg.errorCode.number, 602);
    EXPECT_STREQ(p.msg.errorCode.reason, "Nope");
}

// The fuzz corpus, replayed under the sanitizers: files named ok-* must parse, bad-* must not.
TEST(StunParse, CorpusReplay) {
    namespace fs = std::filesystem;
    // The corpus is read from the source tree under TELVARO_SOURCE_DIR.
    fs::path dir = fs::path(TELVARO_SOURCE_DIR) / "nat/tests/corpus";
    int files = 0;
    // directory_iterator throws if the directory cannot be opened, failing the test.
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        Bytes bytes{std::istreambuf_iterator<char>(in), {}};
        std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        Parsed p = Parse(bytes);
        // Files with neither prefix are still parsed, so the sanitizers see them, but their result
        // is not checked.
        if (name.rfind("ok-", 0) == 0) {
            EXPECT_TRUE(p.ok) << p.log;
        } else if (name.rfind("bad-", 0) == 0) {
            EXPECT_FALSE(p.ok);
        }
        ++files;
    }
    // Keeps an empty or wrong corpus directory from passing with nothing replayed.
    EXPECT_GT(files, 10);
}

}  // namespace
