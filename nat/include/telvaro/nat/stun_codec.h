// Classic STUN (RFC 3489) messages: a 20-byte header with a 16-byte transaction id and no magic
// cookie, then type-length-value attributes. All record fields are in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int STUN_MAX_STRING = 256;
inline constexpr int STUN_MAX_UNKNOWN_ATTRIBUTES = 8;

// Message types.
inline constexpr uint16_t BindRequestMsg = 0x0001;
inline constexpr uint16_t BindResponseMsg = 0x0101;
inline constexpr uint16_t BindErrorResponseMsg = 0x0111;

// Attribute types.
inline constexpr uint16_t MappedAddress = 0x0001;
inline constexpr uint16_t ResponseAddress = 0x0002;
inline constexpr uint16_t ChangeRequest = 0x0003;
inline constexpr uint16_t SourceAddress = 0x0004;
inline constexpr uint16_t ChangedAddress = 0x0005;
inline constexpr uint16_t Username = 0x0006;
inline constexpr uint16_t Password = 0x0007;
inline constexpr uint16_t MessageIntegrity = 0x0008;
inline constexpr uint16_t ErrorCode = 0x0009;
inline constexpr uint16_t UnknownAttribute = 0x000A;
inline constexpr uint16_t ReflectedFrom = 0x000B;
// RFC 5389's XOR-MAPPED-ADDRESS: current servers add it even to classic answers.
inline constexpr uint16_t XorMappedAddressRfc5389 = 0x0020;
inline constexpr uint16_t XorOnly = 0x0021;
inline constexpr uint16_t XorMappedAddress = 0x8020;
inline constexpr uint16_t ServerName = 0x8022;
inline constexpr uint16_t SecondaryAddress = 0x8050;

inline constexpr uint32_t ChangeIpFlag = 0x4;
inline constexpr uint32_t ChangePortFlag = 0x2;

struct StunAddress4 {
    uint16_t port = 0;
    uint32_t addr = 0;  // host byte order
};

struct StunMsgHdr {
    uint16_t msgType = 0;
    uint16_t msgLength = 0;
    uint8_t id[16] = {};
};

struct StunAtrAddress4 {
    uint8_t pad = 0;
    uint8_t family = 0;
    StunAddress4 ipv4;
};

struct StunAtrChangeRequest {
    uint32_t value = 0;
};

struct StunAtrString {
    char value[STUN_MAX_STRING] = {};  // kept NUL-terminated
    uint16_t sizeValue = 0;
};

struct StunAtrIntegrity {
    uint8_t hash[20] = {};
};

struct StunAtrError {
    uint16_t pad = 0;
    uint8_t errorClass = 0;
    uint8_t number = 0;
    char reason[STUN_MAX_STRING] = {};  // kept NUL-terminated
    uint16_t sizeReason = 0;
};

struct StunAtrUnknown {
    uint16_t attrType[STUN_MAX_UNKNOWN_ATTRIBUTES] = {};
    uint16_t numAttributes = 0;
};

struct StunMessage {
    StunMsgHdr msgHdr;

    bool hasMappedAddress = false;
    StunAtrAddress4 mappedAddress;
    bool hasResponseAddress = false;
    StunAtrAddress4 responseAddress;
    bool hasChangeRequest = false;
    StunAtrChangeRequest changeRequest;
    bool hasSourceAddress = false;
    StunAtrAddress4 sourceAddress;
    bool hasChangedAddress = false;
    StunAtrAddress4 changedAddress;
    bool hasUsername = false;
    StunAtrString username;
    bool hasPassword = false;
    StunAtrString password;
    bool hasMessageIntegrity = false;
    StunAtrIntegrity messageIntegrity;
    bool hasErrorCode = false;
    StunAtrError errorCode;
    bool hasUnknownAttributes = false;
    StunAtrUnknown unknownAttributes;
    bool hasReflectedFrom = false;
    StunAtrAddress4 reflectedFrom;
    bool hasXorMappedAddress = false;
    StunAtrAddress4 xorMappedAddress;
    bool xorOnly = false;
    bool hasServerName = false;
    StunAtrString serverName;
    bool hasSecondaryAddress = false;
    StunAtrAddress4 secondaryAddress;
};

// Fills `msg` with a Binding Request carrying a ChangeRequest; a non-zero test number goes into
// the first byte of the transaction id. The username is carried only when it is not empty.
void stunBuildReqSimple(StunMessage* msg, const StunAtrString& username, bool changePort,
                        bool changeIp, unsigned int id = 0);

// Writes `msg` into `buf`; the number of bytes written, or 0 when the message does not fit or a
// field breaks the format's limits.
unsigned int stunEncodeMessage(const StunMessage& msg, char* buf, unsigned int bufLen);

// Clears `msg` and fills it from the bytes; true when the whole message is well formed. The first
// malformation is written to the log stream.
bool stunParseMessage(const char* buf, unsigned int bufLen, StunMessage& msg);

// One address value (8 bytes, IPv4 only).
bool stunParseAtrAddress(const char* body, unsigned int hdrLen, StunAtrAddress4& result);
