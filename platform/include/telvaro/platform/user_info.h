// Who and where the program runs: the user's full name and the computer's name, as shown to other
// people (sign-up forms, chat, local-network peers).
#pragma once

#include <string>
#include <string_view>

namespace telvaro::userinfo {

// The full name in a passwd GECOS field: its first comma-separated field, else `login`.
std::string FullNameFrom(std::string_view gecos, std::string_view login);

// The full name of the user running the program (GECOS, else the login name); "" when the user
// has no passwd entry.
std::string FullUserName();

// The computer's host name; "" when it has none.
std::string MachineName();

}  // namespace telvaro::userinfo
