/*
 * Tests FullNameFrom: the GECOS text before the first comma is kept, non-ASCII names pass through,
 * and an empty name gives the login.
 */
#include "telvaro/platform/user_info.h"

#include <gtest/gtest.h>

using telvaro::userinfo::FullNameFrom;

TEST(UserInfo, FullNameFromGecos) {
    struct Case {
        const char* gecos;
        const char* want;
    } cases[] = {
        {"Anna Berg,Room 12,555-1234,,", "Anna Berg"},
        {"Anna Berg", "Anna Berg"},
        {"Zoë Ångström", "Zoë Ångström"},
        {"", "anna"},
        {",Room 12", "anna"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gecos);
        // ",Room 12" has an empty name before its comma, so the login "anna" is returned.
        EXPECT_EQ(FullNameFrom(c.gecos, "anna"), c.want);
    }
}
