/*
 * Implements Avahi's AvahiPoll table on the Qt event loop. watch_new gives a descriptor a pair of
 * QSocketNotifiers, and timeout_new gives a single-shot QTimer; each is wired to a lambda that
 * calls back into Avahi. Each object counts how deep it is inside its own callback. A free from
 * Avahi marks it dead and disables it, and the delete happens at once or when the outermost
 * callback returns. Every live object is tracked in its NAvahiPoll, so Destroy first forgets it
 * there, and the poll's destructor deletes whatever Avahi never freed.
 */
#include "NAvahiPoll.h"

#include <sys/time.h>

#include <QSocketNotifier>
#include <QTimer>

#include <climits>
#include <memory>

using telvaro::contacts::peers::NAvahiPoll;

// Avahi may free a watch or timeout from inside its own callback; the object then only goes dead
// and is deleted once that callback has returned.
struct AvahiWatch {
    NAvahiPoll* poll = nullptr;
    int fd = -1;
    AvahiWatchEvent events = static_cast<AvahiWatchEvent>(0);
    // The event being dispatched, returned by watch_get_events only while the callback runs; zero
    // at all other times.
    AvahiWatchEvent happened = static_cast<AvahiWatchEvent>(0);
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    std::unique_ptr<QSocketNotifier> read, write;
    // Number of callbacks of this object currently running; deletion waits until it is back to
    // zero.
    int depth = 0;
    bool dead = false;

    // Both notifiers are set from events on every call, so an update that drops AVAHI_WATCH_OUT
    // turns the write notifier off; a dead watch keeps both off so no further activation reaches
    // Dispatch.
    void Arm() {
        read->setEnabled(!dead && (events & AVAHI_WATCH_IN));
        write->setEnabled(!dead && (events & AVAHI_WATCH_OUT));
    }
    void Dispatch(AvahiWatchEvent event) {
        if (dead) return;
        ++depth;
        happened = event;
        callback(this, fd, event, userdata);
        happened = static_cast<AvahiWatchEvent>(0);
        // Destroy is the last step, so nothing touches the members after the object is deleted.
        if (--depth == 0 && dead) Destroy(this);
    }
    static void Destroy(AvahiWatch* w) {
        w->poll->Forget(w);
        delete w;
    }
};

struct AvahiTimeout {
    NAvahiPoll* poll = nullptr;
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    QTimer timer;
    int depth = 0;
    bool dead = false;

    void Set(const struct timeval* tv) {
        timer.stop();
        // A null deadline leaves the timer stopped, which is how Avahi disables a timeout without
        // freeing it.
        if (!tv || dead) return;
        timeval now{};
        ::gettimeofday(&now, nullptr);
        // Avahi gives wall-clock deadlines; round up so a timeout never fires early.
        long long us = (static_cast<long long>(tv->tv_sec) - now.tv_sec) * 1000000LL +
                       (static_cast<long long>(tv->tv_usec) - now.tv_usec);
        // Example: a deadline 1500 microseconds away gives (1500 + 999) / 1000 = 2 ms; a deadline
        // already past gives 0, so the timer fires on a following event-loop turn.
        long long ms = us <= 0 ? 0 : (us + 999) / 1000;
        // QTimer takes int milliseconds, so a deadline further away than INT_MAX ms is clamped to
        // it.
        timer.start(static_cast<int>(ms > INT_MAX ? INT_MAX : ms));
    }
    void Fire() {
        if (dead) return;
        ++depth;
        callback(this, userdata);
        if (--depth == 0 && dead) Destroy(this);
    }
    static void Destroy(AvahiTimeout* t) {
        t->poll->Forget(t);
        delete t;
    }
};

namespace telvaro::contacts::peers {

namespace {

// The constructor sets the table's userdata to the owning NAvahiPoll, which is how each new watch
// or timeout finds the poll that tracks it.
NAvahiPoll* PollOf(const AvahiPoll* api) {
    return static_cast<NAvahiPoll*>(api->userdata);
}

AvahiWatch* WatchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events,
                     AvahiWatchCallback callback, void* userdata) {
    auto* w = new AvahiWatch;
    w->poll = PollOf(api);
    w->fd = fd;
    w->events = events;
    w->callback = callback;
    w->userdata = userdata;
    // Both notifiers live as long as the watch; Arm only enables or disables them.
    w->read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    w->write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    QObject::connect(w->read.get(), &QSocketNotifier::activated,
                     [w] { w->Dispatch(AVAHI_WATCH_IN); });
    QObject::connect(w->write.get(), &QSocketNotifier::activated,
                     [w] { w->Dispatch(AVAHI_WATCH_OUT); });
    w->Arm();
    w->poll->Track(w);
    return w;
}

void WatchUpdate(AvahiWatch* w, AvahiWatchEvent events) {
    w->events = events;
    w->Arm();
}

AvahiWatchEvent WatchGetEvents(AvahiWatch* w) {
    return w->happened;
}

void WatchFree(AvahiWatch* w) {
    w->dead = true;
    w->Arm();
    // When Avahi frees the watch from inside its own callback, depth is 1, so only dead is set and
    // Dispatch deletes it once that callback returns.
    if (w->depth == 0) AvahiWatch::Destroy(w);
}

AvahiTimeout* TimeoutNew(const AvahiPoll* api, const struct timeval* tv,
                         AvahiTimeoutCallback callback, void* userdata) {
    auto* t = new AvahiTimeout;
    t->poll = PollOf(api);
    t->callback = callback;
    t->userdata = userdata;
    t->timer.setSingleShot(true);
    t->timer.setTimerType(Qt::PreciseTimer);
    // The raw pointer in the lambda stays valid because the timer is a member of t and is
    // destroyed with it.
    QObject::connect(&t->timer, &QTimer::timeout, [t] { t->Fire(); });
    t->Set(tv);
    t->poll->Track(t);
    return t;
}

void TimeoutUpdate(AvahiTimeout* t, const struct timeval* tv) {
    t->Set(tv);
}

void TimeoutFree(AvahiTimeout* t) {
    t->dead = true;
    t->timer.stop();
    if (t->depth == 0) AvahiTimeout::Destroy(t);
}

}  // namespace

// Copying is deleted, so api_.userdata keeps pointing at this object for as long as Avahi holds
// the table.
NAvahiPoll::NAvahiPoll() {
    api_.userdata = this;
    api_.watch_new = WatchNew;
    api_.watch_update = WatchUpdate;
    api_.watch_get_events = WatchGetEvents;
    api_.watch_free = WatchFree;
    api_.timeout_new = TimeoutNew;
    api_.timeout_update = TimeoutUpdate;
    api_.timeout_free = TimeoutFree;
}

NAvahiPoll::~NAvahiPoll() {
    // Deletes directly rather than through Destroy, because Destroy would erase from the set being
    // iterated.
    for (AvahiWatch* w : watches_) delete w;
    for (AvahiTimeout* t : timeouts_) delete t;
}

}  // namespace telvaro::contacts::peers
