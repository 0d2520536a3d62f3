// Presence documents: reading the status out of a NOTIFY body (PIDF or the older XPIDF) and
// writing the PIDF this side publishes to its watchers.
#pragma once

#include <string>
#include <string_view>

// Presence status values shared by the presence tables and the address book.
enum {
    PRESENCE_NONE = 0,
    PRESENCE_PENDING = 1,
    PRESENCE_ONLINE = 2,
    PRESENCE_BUSY = 3,
    PRESENCE_BE_RIGHT_BACK = 4,
    PRESENCE_AWAY = 5,
    PRESENCE_ON_THE_PHONE = 6,
    PRESENCE_OUT_TO_LUNCH = 7,
    PRESENCE_CLOSED = 8,
};

// The status an "application/pidf+xml" body stands for: 8 for a closed basic status, 2 to 7 for
// an open one (by its activities, then its note), 0 when it carries no basic status. -1 when the
// body is not well-formed XML or declares entities.
int presence_status_of_pidf(std::string_view body);

// The status an "application/xpidf+xml" body stands for (by its substatus), 0 when none maps;
// -1 when it does not parse.
int presence_status_of_xpidf(std::string_view body);

// Dispatches on the content type (compared without regard to case): PIDF, XPIDF, or 0 for any
// other type; -1 as above.
int presence_status_of_body(std::string_view type, std::string_view subtype, std::string_view body);

// The PIDF document published for `status` (2 to 7; anything else gives the closed document),
// with `entity` as the entity and contact URI.
std::string presence_pidf_body(int status, std::string_view entity);
