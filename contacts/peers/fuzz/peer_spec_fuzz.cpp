// Feeds arbitrary TXT strings to the peer-spec decoder; the corpus in tests/corpus seeds it.
#include <cstddef>
#include <cstdint>

#include "telvaro/contacts/peers/peer_spec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace telvaro::contacts::peers;
    const QString spec = DecodePeerSpec(reinterpret_cast<const char*>(data), size);
    // Whatever decodes is shown and maybe called: those paths must hold too.
    (void)SpecCellText(spec);
    (void)ContactFromSpec(spec);
    return 0;
}
