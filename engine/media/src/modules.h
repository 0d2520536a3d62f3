// The media layer's own loadable modules.
#pragma once

namespace telvaro::media {

// Opens `file` next to the program in the build tree (bin/../lib/telvaro), else where it was
// installed; null when none opens (dlerror() says why).
void* OpenModule(const char* file);

}  // namespace telvaro::media
