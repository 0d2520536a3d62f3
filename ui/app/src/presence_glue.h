// Presence of the address book's contacts: the engine's presence events mark the rows, and their
// subscriptions are renewed while the address book is on screen.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>

namespace telvaro::contacts {
class NAddrBook;
struct NABRow;
}  // namespace telvaro::contacts

namespace telvaro::engine {
class Engine;
class Session;
}  // namespace telvaro::engine

namespace telvaro::app {

class PresenceOwner : public QObject {
  public:
    PresenceOwner(engine::Session& session, engine::Engine& engine, contacts::NAddrBook& book,
                  QObject* parent = nullptr);
    ~PresenceOwner() override;

    // The SIP event thread's pass (every 40 s): every row with a number, while the address book
    // is visible. True when it ran.
    bool ManualRefresh();
    // One row: with `renew` its subscription is dropped and taken up at once; without, one older
    // than half an hour is dropped and taken up on the next pass.
    void RefreshRow(const std::shared_ptr<contacts::NABRow>& row, bool renew);
    // Seconds since 1970; replaceable for tests.
    void SetClock(std::function<std::int64_t()> now) { now_ = std::move(now); }

  private:
    void OnPresence(int sid);

    engine::Session& session_;
    engine::Engine& engine_;
    contacts::NAddrBook& book_;
    std::function<std::int64_t()> now_;
};

}  // namespace telvaro::app
