#include "identity.h"

namespace presence_detail {

// Pointed at the identity list once it is part of the engine.
bool FirstIdentity(std::string* from, std::string* domain) {
    from->clear();
    domain->clear();
    return false;
}

}  // namespace presence_detail
