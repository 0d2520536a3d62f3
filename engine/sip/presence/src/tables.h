// The two presence tables and their lock, shared by the event handlers and the stack side.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "telvaro/engine/sip/presence/presence.h"

namespace presence_detail {

using Clock = std::chrono::steady_clock;

struct OutRecord {
    presence_subscription rec;
    bool in_use;
    // The URI subscribed to. Kept after the record is freed, so that subscribing to the same
    // contact again takes the same record.
    std::string target;
    Clock::time_point sent_at;  // when the subscription was last started
};

struct InRecord {
    presence_insubscription rec;
    bool in_use;
    Clock::time_point expires_at;
};

struct Tables {
    std::mutex mutex;
    OutRecord out[PRESENCE_TABLE_SIZE] = {};
    InRecord in[PRESENCE_TABLE_SIZE] = {};
    // Free records are taken in turn, so that an id a caller still holds after its record was
    // freed is not handed to another contact soon after.
    int next_out = 0;
};

Tables& tables();

// With the table lock held.
void FreeOut(OutRecord& record);
int FindOut(int id);  // the index of the record in use with that id, or -1
bool Live(const InRecord& record, Clock::time_point now);

// Copies at most size - 1 characters and terminates.
void CopyText(char* dst, size_t size, const char* src);

}  // namespace presence_detail
