// What tests reach beyond the public interface.
#pragma once

#include "clock.h"

namespace sipua {

// The UDP port the stack listens on, 0 when it does not listen.
int ListenPort();

}  // namespace sipua
