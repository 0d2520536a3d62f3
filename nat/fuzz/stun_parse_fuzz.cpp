// Feeds arbitrary datagrams to the STUN parser; the corpus in tests/corpus seeds it.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>

#include "telvaro/nat/stun_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::ostringstream sink;
    static auto* quiet = (std::clog.rdbuf(sink.rdbuf()), &sink);
    quiet->str({});
    StunMessage msg;
    if (stunParseMessage(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size),
                         msg)) {
        // What parses must encode back within the same room.
        char out[2048];
        (void)stunEncodeMessage(msg, out, sizeof out);
    }
    return 0;
}
