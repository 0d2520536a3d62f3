// Presence over SUBSCRIBE/NOTIFY with the "presence" event package, in both directions.
//
// Outgoing subscriptions live in a table of 100 records. Callers know a subscription by its
// record index (0..99), the "subscription id": subscribe_presence returns it, the NOTIFY event
// carries it in its rid when it reaches the main thread, and every function below takes it. The
// stack's own subscription and dialog ids stay inside.
//
// Incoming subscriptions (watchers) live in a second table of 100 records.
//
// Both tables are changed on the SIP event thread and read on the main thread: each has a lock,
// and readers get copies. Where both are taken, the stack lock (eXosip_lock) comes first. The
// functions take the stack lock themselves: call them without holding it.
#pragma once

#include <eXosip2/eXosip.h>

#include <optional>
#include <vector>

#include "telvaro/engine/sip/presence/pidf.h"

constexpr int PRESENCE_TABLE_SIZE = 100;

// States of a subscription (ss_status), as its NOTIFY's Subscription-State tells them.
enum {
    SUBSCRIPTION_STATE_PENDING = 1,
    SUBSCRIPTION_STATE_ACTIVE = 2,
    SUBSCRIPTION_STATE_TERMINATED = 3,
};

struct presence_subscription {
    int sid;               // the stack's subscription id
    int did;               // dialog id, 0 until the first answer or NOTIFY with a dialog
    char reason[50];       // reason phrase of the last response
    int status_code;       // code of the last response
    char text[256];        // text info of the last event
    char remote_uri[256];  // the contact: To of our SUBSCRIBE, From of its NOTIFY
    int presence_status;   // PRESENCE_*
    int ss_status;         // SUBSCRIPTION_STATE_*
    int ss_reason;
    int state;  // type of the last event that updated the record, 0 before any
};

struct presence_insubscription {
    int nid;  // the stack's id of the incoming subscription
    int did;
    int tid;  // transaction of the last SUBSCRIBE
    char text[256];
    int presence_status;  // last status published to this watcher
    int ss_status;
    int ss_reason;
    int state;  // 45 while in use
};

// ---- main thread -----------------------------------------------------------------------------

// Subscribes to "sip:<user>@<domain of the first identity>" from that identity's From value.
// A contact that already has a record keeps it: its subscription is refreshed (or, once ended,
// started again) in place. Returns the subscription id, or -1 with nothing sent (no identity, a
// URI that does not parse, a full table, or the stack refused).
int subscribe_presence(const char* user);

// A copy of the record in use with that subscription id.
std::optional<presence_subscription> find_subscription_by_sid(int id);

// Ends the subscription in the stack (an unsubscribing SUBSCRIBE when it has a dialog) and frees
// its record. 0, or -1 when no record is in use with that id.
int free_subscription(int id);

// Ends the subscription (SUBSCRIBE with Expires 0) and frees the record once that was sent; a
// record with no dialog to end (never answered, or ended by the notifier) is freed at once. A
// negative or unknown id does nothing.
void presence_unsubscribe(int id);

// Sends `status` (2..8) to every live watcher; the records are not changed. 1, or -1 for a
// status out of range.
int publish_presence_status(int status);

// Copies of the watcher records in use.
std::vector<presence_insubscription> presence_watchers();

// Empties both tables (engine start).
void presence_reset();

// ---- SIP event thread ------------------------------------------------------------------------
// Each returns 0 on success and -1 when no record was found or could be taken; for a NOTIFY the
// event's rid is set to the subscription id.

int presence_subscription_proceeding(eXosip_event_t* event);      // 37
int presence_subscription_answered(eXosip_event_t* event);        // 38
int presence_subscription_redirected(eXosip_event_t* event);      // 39
int presence_subscription_requestfailure(eXosip_event_t* event);  // 40
int presence_subscription_serverfailure(eXosip_event_t* event);   // 41
int presence_subscription_globalfailure(eXosip_event_t* event);   // 42
int presence_subscription_notify(eXosip_event_t* event);          // 43

// 45: answers 202 and notifies a new watcher, 200 and notifies a refresh; a SUBSCRIBE with
// Expires 0 ends the watcher's subscription and frees its record; a new watcher that finds the
// table full is answered 503.
int presence_insubscription_new(eXosip_event_t* event);
// 46: the stack let the incoming subscription go; its record is freed.
int presence_insubscription_released(eXosip_event_t* event);

// Sends a NOTIFY in the watcher's dialog: with the PIDF of `presence_status` when the
// subscription is active (2), without a body otherwise. The stack's result.
int presence_send_notify(int did, int ss_status, int ss_reason, int presence_status);
