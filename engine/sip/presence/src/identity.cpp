/*
 * Reads the From value and domain of the identity at position 0, succeeding only when both are
 * non-empty.
 */
#include "identity.h"

#include "telvaro/engine/sip/identity.h"

namespace presence_detail {

bool FirstIdentity(std::string* from, std::string* domain) {
    *from = sip_account_get_identity(0, SIP_ACCOUNT_BY_POSITION);
    *domain = sip_account_get_domain(0, SIP_ACCOUNT_BY_POSITION);
    return !from->empty() && !domain->empty();
}

}  // namespace presence_detail
