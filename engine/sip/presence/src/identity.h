// Where the presence layer takes its own address from: the first SIP identity.
#pragma once

#include <string>

namespace presence_detail {

// The From value and the domain of the first identity; false when there is none.
bool FirstIdentity(std::string* from, std::string* domain);

}  // namespace presence_detail
