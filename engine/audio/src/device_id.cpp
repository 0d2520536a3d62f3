#include "telvaro/engine/audio/audio_device_list.h"

uint32_t AudioDeviceId(std::string_view serverDeviceName) {
    // FNV-1a, folded into 31 bits so the id survives storage as a signed int.
    uint32_t h = 2166136261u;
    for (unsigned char c : serverDeviceName) {
        h ^= c;
        h *= 16777619u;
    }
    h &= 0x7fffffffu;
    return h == 0 ? 1 : h;
}
