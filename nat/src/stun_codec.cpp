/*
 * Encodes and decodes classic STUN messages between network bytes and the StunMessage record.
 * Encoding writes the 20-byte header with a zero length, appends each present attribute in a fixed
 * order through a bounds-checked Writer, then patches the length. Any overflow or out-of-range
 * field makes the result 0. Parsing clears the record, requires the header length to match the
 * datagram exactly, then walks the attributes, filling the matching field and its has-flag. The
 * first malformed attribute, or an unknown comprehension-required type, rejects the whole message.
 */
#include "telvaro/nat/stun_codec.h"

#include <cstring>

#include "telvaro/nat/stun.h"
#include "telvaro/platform/log.h"

using telvaro::log::Category;
using telvaro::log::Level;

namespace {

// Reads big-endian fields one byte at a time: the buffer has no alignment to rely on.
uint16_t get16(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    // Big-endian: the bytes 0x0D 0x96 give 3478.
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t get32(const char* p) {
    auto b = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Appends to a fixed buffer; once something does not fit, every later write is refused too.
class Writer {
  public:
    Writer(char* buf, unsigned int len) : buf_(buf), len_(len) {}
    void put8(uint8_t v) { putBytes(&v, 1); }
    void put16(uint16_t v) {
        uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        putBytes(b, 2);
    }
    void put32(uint32_t v) {
        uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
        putBytes(b, 4);
    }
    void putBytes(const void* p, unsigned int n) {
        // Written as n > len_ - pos_ because pos_ never exceeds len_, so the subtraction cannot
        // wrap where pos_ + n could.
        if (!ok_ || n > len_ - pos_) {
            ok_ = false;
            return;
        }
        std::memcpy(buf_ + pos_, p, n);
        pos_ += n;
    }
    void fail() { ok_ = false; }
    bool ok() const { return ok_; }
    unsigned int pos() const { return pos_; }
    // Used only to patch bytes that were already written.
    char* at(unsigned int offset) { return buf_ + offset; }

  private:
    char* buf_;
    unsigned int len_;
    unsigned int pos_ = 0;
    bool ok_ = true;
};

void encodeAddress(Writer& w, uint16_t type, const StunAtrAddress4& atr) {
    w.put16(type);
    w.put16(8);
    w.put8(atr.pad);
    // The family byte is always written as IPv4; the stored family field is not used.
    w.put8(1);  // IPv4
    w.put16(atr.ipv4.port);
    w.put32(atr.ipv4.addr);
}

void encodeString(Writer& w, uint16_t type, const StunAtrString& atr) {
    // These are the same limits parseString enforces: a multiple of 4 and below 256, so 252 at
    // most.
    if (atr.sizeValue % 4 != 0 || atr.sizeValue >= STUN_MAX_STRING) return w.fail();
    w.put16(type);
    w.put16(atr.sizeValue);
    w.putBytes(atr.value, atr.sizeValue);
}

bool parseString(const char* body, unsigned int hdrLen, StunAtrString& result) {
    // Lengths below 256 leave room for the terminating NUL in value; 255 fails here, and 252 is
    // the largest length that also passes the next check.
    if (hdrLen >= STUN_MAX_STRING) {
        telvaro::log::Debug(Category::Nat, "String is too large");
        return false;
    }
    if (hdrLen % 4 != 0) {
        telvaro::log::Format(Level::Debug, Category::Nat, "Bad length string %u", hdrLen);
        return false;
    }
    // No NUL is searched for: all hdrLen bytes are copied as they are.
    std::memcpy(result.value, body, hdrLen);
    result.value[hdrLen] = '\0';
    result.sizeValue = static_cast<uint16_t>(hdrLen);
    return true;
}

bool parseChangeRequest(const char* body, unsigned int hdrLen, StunAtrChangeRequest& result) {
    // ChangeRequest is always a single 32-bit flag word.
    if (hdrLen != 4) {
        telvaro::log::Format(Level::Debug, Category::Nat, "hdr length = %u expecting 4", hdrLen);
        telvaro::log::Debug(Category::Nat, "Incorrect size for ChangeRequest");
        return false;
    }
    result.value = get32(body);
    return true;
}

bool parseError(const char* body, unsigned int hdrLen, StunAtrError& result) {
    // The value is four bytes of head (pad, class, number) plus up to 255 reason bytes, so the
    // reason and its NUL fit the 256-byte buffer.
    if (hdrLen > 4 + 255) {
        telvaro::log::Debug(Category::Nat, "head on Error too large");
        return false;
    }
    if (hdrLen < 4) return false;
    result.pad = get16(body);
    result.errorClass = static_cast<uint8_t>(body[2]);
    result.number = static_cast<uint8_t>(body[3]);
    result.sizeReason = static_cast<uint16_t>(hdrLen - 4);
    std::memcpy(result.reason, body + 4, result.sizeReason);
    result.reason[result.sizeReason] = '\0';
    return true;
}

bool parseUnknown(const char* body, unsigned int hdrLen, StunAtrUnknown& result) {
    // Each entry is two bytes, so at most 16 bytes fill all 8 slots; for example, 12 bytes give 6
    // types. Lengths that are not a multiple of 4 are refused.
    if (hdrLen > 4 * STUN_MAX_UNKNOWN_ATTRIBUTES / 2 || hdrLen % 4 != 0) return false;
    result.numAttributes = static_cast<uint16_t>(hdrLen / 2);
    for (unsigned int i = 0; i < result.numAttributes; ++i)
        result.attrType[i] = get16(body + 2 * i);
    return true;
}

}  // namespace

bool stunParseAtrAddress(const char* body, unsigned int hdrLen, StunAtrAddress4& result) {
    if (hdrLen != 8) {
        telvaro::log::Debug(Category::Nat, "hdrLen wrong for Address");
        return false;
    }
    result.pad = static_cast<uint8_t>(body[0]);
    result.family = static_cast<uint8_t>(body[1]);
    // Only family 1 (IPv4) is accepted; anything else fails the attribute and so the message.
    if (result.family == 1) {
        result.ipv4.port = get16(body + 2);
        // Port and address are stored in host byte order in the record.
        result.ipv4.addr = get32(body + 4);
        return true;
    }
    if (result.family == 2) {
        telvaro::log::Debug(Category::Nat, "ipv6 not supported");
    } else {
        telvaro::log::Format(Level::Debug, Category::Nat, "bad address family: %d",
                             int{result.family});
    }
    return false;
}

void stunBuildReqSimple(StunMessage* msg, const StunAtrString& username, bool changePort,
                        bool changeIp, unsigned int id) {
    *msg = StunMessage{};
    msg->msgHdr.msgType = BindRequestMsg;
    for (int i = 0; i < 16; i += 4) {
        uint32_t r = static_cast<uint32_t>(stunRand());
        // Each 31-bit random value fills four id bytes, low byte first.
        for (int b = 0; b < 4; ++b) msg->msgHdr.id[i + b] = static_cast<uint8_t>(r >> (8 * b));
    }
    // Only the low byte of id is kept; for example, test 10 sets id[0] to 10 in place of the
    // random byte.
    if (id != 0) msg->msgHdr.id[0] = static_cast<uint8_t>(id);

    msg->hasChangeRequest = true;
    // Always present: with neither flag it carries 0, and with both it carries 0x6.
    msg->changeRequest.value = (changeIp ? ChangeIpFlag : 0) | (changePort ? ChangePortFlag : 0);

    if (username.sizeValue > 0) {
        msg->hasUsername = true;
        msg->username = username;
    }
}

unsigned int stunEncodeMessage(const StunMessage& msg, char* buf, unsigned int bufLen) {
    if (buf == nullptr) return 0;
    // A bufLen below 20 needs no separate check: the Writer then fails, and 0 is returned before
    // the length is patched.
    Writer w(buf, bufLen);
    w.put16(msg.msgHdr.msgType);
    w.put16(0);  // length, patched below
    w.putBytes(msg.msgHdr.id, sizeof msg.msgHdr.id);

    // Attributes go out in this order, whatever order they arrived in.
    if (msg.hasMappedAddress) encodeAddress(w, MappedAddress, msg.mappedAddress);
    if (msg.hasResponseAddress) encodeAddress(w, ResponseAddress, msg.responseAddress);
    if (msg.hasChangeRequest) {
        w.put16(ChangeRequest);
        w.put16(4);
        w.put32(msg.changeRequest.value);
    }
    if (msg.hasSourceAddress) encodeAddress(w, SourceAddress, msg.sourceAddress);
    if (msg.hasChangedAddress) encodeAddress(w, ChangedAddress, msg.changedAddress);
    if (msg.hasUsername) encodeString(w, Username, msg.username);
    if (msg.hasPassword) encodeString(w, Password, msg.password);
    if (msg.hasErrorCode) {
        const StunAtrError& e = msg.errorCode;
        // Larger reasons would read past the 256-byte reason buffer, so the whole message is
        // refused with 0.
        if (e.sizeReason > 255) return 0;
        w.put16(ErrorCode);
        w.put16(static_cast<uint16_t>(4 + e.sizeReason));
        w.put16(e.pad);
        w.put8(e.errorClass);
        w.put8(e.number);
        w.putBytes(e.reason, e.sizeReason);
    }
    if (msg.hasUnknownAttributes) {
        const StunAtrUnknown& u = msg.unknownAttributes;
        // For the same reason, attrType holds only 8 entries.
        if (u.numAttributes > STUN_MAX_UNKNOWN_ATTRIBUTES) return 0;
        w.put16(UnknownAttribute);
        w.put16(static_cast<uint16_t>(2 * u.numAttributes));
        for (unsigned int i = 0; i < u.numAttributes; ++i) w.put16(u.attrType[i]);
    }
    if (msg.hasReflectedFrom) encodeAddress(w, ReflectedFrom, msg.reflectedFrom);
    if (msg.hasXorMappedAddress) encodeAddress(w, XorMappedAddress, msg.xorMappedAddress);
    // XorOnly is a flag with an empty value.
    if (msg.xorOnly) {
        w.put16(XorOnly);
        w.put16(0);
    }
    if (msg.hasServerName) encodeString(w, ServerName, msg.serverName);
    if (msg.hasSecondaryAddress) encodeAddress(w, SecondaryAddress, msg.secondaryAddress);

    if (!w.ok()) return 0;
    // The header's length counts attribute bytes only; for example, a header plus one
    // ChangeRequest is 28 bytes, so 8 is written and 28 is returned.
    unsigned int length = w.pos() - 20;
    char* lengthField = w.at(2);
    lengthField[0] = static_cast<char>(length >> 8);
    lengthField[1] = static_cast<char>(length);
    return w.pos();
}

bool stunParseMessage(const char* buf, unsigned int bufLen, StunMessage& msg) {
    // Cleared first, so a failed parse never leaves fields from an earlier message.
    msg = StunMessage{};
    if (buf == nullptr || bufLen < 20) {
        telvaro::log::Debug(Category::Nat, "Bad message");
        return false;
    }
    // Header fields are stored even if the length check below then fails.
    msg.msgHdr.msgType = get16(buf);
    msg.msgHdr.msgLength = get16(buf + 2);
    std::memcpy(msg.msgHdr.id, buf + 4, sizeof msg.msgHdr.id);

    // The datagram must be exactly the header plus the declared length: a 28-byte datagram needs a
    // length field of 8, and trailing bytes also fail.
    if (msg.msgHdr.msgLength + 20u != bufLen) {
        telvaro::log::Format(Level::Debug, Category::Nat,
                             "Message header length doesn't match message size: %d - %u",
                             int{msg.msgHdr.msgLength}, bufLen);
        return false;
    }

    const char* body = buf + 20;
    unsigned int size = msg.msgHdr.msgLength;
    while (size > 0) {
        // A remainder under 4 bytes cannot hold an attribute header; the log reports type 0
        // because no type was read.
        if (size < 4) {
            telvaro::log::Debug(
                Category::Nat,
                "claims attribute is larger than size of message (attribute type=0)");
            return false;
        }
        uint16_t atrType = get16(body);
        unsigned int atrLen = get16(body + 2);
        // size is at least 4 here, so size - 4 cannot wrap.
        if (size - 4 < atrLen) {
            telvaro::log::Format(
                Level::Debug, Category::Nat,
                "claims attribute is larger than size of message (attribute type=%d)",
                int{atrType});
            return false;
        }
        body += 4;
        size -= 4;

        // Both helpers set the has-flag and then parse; a repeated attribute overwrites the
        // earlier value.
        auto address = [&](bool& has, StunAtrAddress4& atr, const char* name) {
            has = true;
            if (stunParseAtrAddress(body, atrLen, atr)) return true;
            telvaro::log::Format(Level::Debug, Category::Nat, "problem parsing %s", name);
            return false;
        };
        auto string = [&](bool& has, StunAtrString& atr, const char* name) {
            has = true;
            if (parseString(body, atrLen, atr)) return true;
            telvaro::log::Format(Level::Debug, Category::Nat, "problem parsing %s", name);
            return false;
        };

        bool ok = true;
        switch (atrType) {
            case MappedAddress:
                ok = address(msg.hasMappedAddress, msg.mappedAddress, "MappedAddress");
                break;
            case ResponseAddress:
                ok = address(msg.hasResponseAddress, msg.responseAddress, "ResponseAddress");
                break;
            case ChangeRequest:
                msg.hasChangeRequest = true;
                ok = parseChangeRequest(body, atrLen, msg.changeRequest);
                if (!ok) telvaro::log::Debug(Category::Nat, "problem parsing ChangeRequest");
                break;
            case SourceAddress:
                ok = address(msg.hasSourceAddress, msg.sourceAddress, "SourceAddress");
                break;
            case ChangedAddress:
                ok = address(msg.hasChangedAddress, msg.changedAddress, "ChangedAddress");
                break;
            case Username:
                ok = string(msg.hasUsername, msg.username, "Username");
                break;
            case Password:
                ok = string(msg.hasPassword, msg.password, "Password");
                break;
            case MessageIntegrity:
                msg.hasMessageIntegrity = true;
                // The 20-byte hash is copied, not checked.
                if (atrLen != 20) {
                    telvaro::log::Debug(Category::Nat, "MessageIntegrity must be 20 bytes");
                    telvaro::log::Debug(Category::Nat, "problem parsing MessageIntegrity");
                    ok = false;
                } else {
                    std::memcpy(msg.messageIntegrity.hash, body, 20);
                }
                break;
            case ErrorCode:
                msg.hasErrorCode = true;
                ok = parseError(body, atrLen, msg.errorCode);
                if (!ok) telvaro::log::Debug(Category::Nat, "problem parsing ErrorCode");
                break;
            case UnknownAttribute:
                msg.hasUnknownAttributes = true;
                ok = parseUnknown(body, atrLen, msg.unknownAttributes);
                if (!ok) telvaro::log::Debug(Category::Nat, "problem parsing UnknownAttribute");
                break;
            case ReflectedFrom:
                ok = address(msg.hasReflectedFrom, msg.reflectedFrom, "ReflectedFrom");
                break;
            case XorMappedAddress:
                ok = address(msg.hasXorMappedAddress, msg.xorMappedAddress, "XorMappedAddress");
                break;
            case XorOnly:
                // Its value, of any length, is ignored and skipped below.
                msg.xorOnly = true;
                break;
            case XorMappedAddressRfc5389:
                break;  // known, and not needed: MappedAddress carries the same address
            case ServerName:
                ok = string(msg.hasServerName, msg.serverName, "ServerName");
                break;
            case SecondaryAddress:
                ok = address(msg.hasSecondaryAddress, msg.secondaryAddress, "secondaryAddress");
                break;
            default:
                // Comprehension-required attributes that we do not know make the message invalid.
                if (atrType < 0x8000) return false;
                // Optional types from 0x8000 up are skipped by their length.
                break;
        }
        if (!ok) return false;
        // Attributes follow one another with no padding beyond their declared length.
        body += atrLen;
        size -= atrLen;
    }
    // Reached only when the declared length was used up exactly.
    return true;
}
