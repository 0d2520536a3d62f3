/*
 * Gives the current user's full name from the password database and the machine's host name.
 * FullUserName looks up the real user ID and passes the GECOS and login fields to FullNameFrom,
 * which keeps the GECOS text before the first comma.
 */
#include "telvaro/platform/user_info.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace telvaro::userinfo {

std::string FullNameFrom(std::string_view gecos, std::string_view login) {
    // With no comma, find gives npos and substr keeps the whole field; ",Room 12" gives an empty
    // name, so the login is used.
    std::string_view name = gecos.substr(0, gecos.find(','));
    return std::string(name.empty() ? login : name);
}

std::string FullUserName() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it sets no size, and 4096 bytes are used instead.
    std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
    passwd pw{};
    passwd* found = nullptr;
    // ERANGE means the buffer was too small; it is doubled until it reaches 1 MiB. Any other
    // failure, or no entry, leaves found null.
    while (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    if (!found) return {};
    return FullNameFrom(found->pw_gecos ? found->pw_gecos : "",
                        found->pw_name ? found->pw_name : "");
}

std::string MachineName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte less than the zeroed array is passed, so the last byte stays NUL even when the name
    // is cut short.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace telvaro::userinfo
