// The program's own loadable modules (lib/telvaro): parts that bring large libraries are loaded
// when first needed, so an idle phone does not carry them.
#pragma once

namespace telvaro::modules {

// Opens `file` next to the program in the build tree (bin/../lib/telvaro), else where it was
// installed; null when none opens (dlerror() says why).
void* Open(const char* file);

}  // namespace telvaro::modules
