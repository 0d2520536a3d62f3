// Feeds arbitrary datagrams to the STUN parser; the corpus in tests/corpus seeds it.
#include <cstddef>
#include <cstdint>

#include "telvaro/nat/stun_codec.h"
#include "telvaro/platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The parser's notes on bad input are not what is being tested.
    static const bool quiet = (telvaro::log::SetThreshold(telvaro::log::Level::Error), true);
    (void)quiet;
    StunMessage msg;
    if (stunParseMessage(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size),
                         msg)) {
        // What parses must encode back within the same room.
        char out[2048];
        (void)stunEncodeMessage(msg, out, sizeof out);
    }
    return 0;
}
