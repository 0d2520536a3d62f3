// How fast the SIP event thread works through a burst: 100 presence NOTIFYs (answered by the
// thread itself) and 100 MESSAGEs (each handed to the main thread), sent by sipp through kamailio
// to an engine registered there. Run inside a private network namespace:
//   unshare --net bash -c 'ip link set lo up; build/test/bin/engine_event_burst'
#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdio>
#include <string>

#include "telvaro/engine/phone.h"
#include "telvaro/engine/sip/identity.h"
#include "telvaro/engine/sip/requests.h"
#include "telvaro/testkit/testkit_sip.h"

namespace {

using namespace std::chrono_literals;
using telvaro::testkit::Sipp;

constexpr int kBurst = 100;

class Counter : public NMainLooperDelegate {
  public:
    void MLHandler(const QByteArray& data) override {
        eXosip_event_t ev;
        std::memcpy(&ev, data.constData(), sizeof ev);
        if (ev.type == EXOSIP_REGISTRATION_SUCCESS) {
            sip_account_set_state_by_reg_id(ev.rid, 1);
            registered = true;
        } else if (ev.type == EXOSIP_MESSAGE_NEW) {
            if (messages++ == 0) first.start();
            last_ms = first.elapsed();
        }
    }
    void ManualRefresh(QByteArray&) override {}
    bool registered = false;
    int messages = 0;
    QElapsedTimer first;
    qint64 last_ms = 0;
};

template <typename F>
bool Spin(F done, std::chrono::milliseconds timeout) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeout.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// Runs sipp to its end while the main thread keeps handling events; its wall time in ms.
qint64 Burst(const std::string& scenario, const std::string& proxy) {
    QElapsedTimer t;
    t.start();
    Sipp sipp(
        scenario, proxy,
        {"-s", "alice", "-m", std::to_string(kBurst), "-r", "1000", "-l", std::to_string(kBurst)},
        60);
    int rc = -1;
    Spin([&] { return (rc = sipp.wait(0ms)) >= 0; }, 60s);
    if (rc != 0) std::fprintf(stderr, "sipp failed (%d):\n%s\n", rc, sipp.log().c_str());
    return t.elapsed();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    telvaro::testkit::Kamailio proxy(telvaro::testkit::FreeUdpPort());
    if (!proxy.ready()) {
        std::fprintf(stderr, "kamailio did not start\n");
        return 1;
    }
    const std::string server = "127.0.0.1:" + std::to_string(proxy.port());
    Counter counter;
    NPhone phone;
    phone.StartCommunication(&counter);
    sip_account a;
    a.auth_user = a.user = "alice";
    a.password = a.user_password = "secret";
    a.domain = server;
    a.identity = "sip:alice@" + server;
    a.registrar = "sip:" + server;
    register_account(sip_account_add(a), SIP_ACCOUNT_BY_ID);
    if (!Spin([&] { return counter.registered; }, 10s)) {
        std::fprintf(stderr, "no registration\n");
        return 1;
    }
    const qint64 notify_ms =
        Burst(std::string(telvaro::testkit::SipFixture("notify_uac.xml")), server);
    std::printf("%d NOTIFYs answered by the event thread: %lld ms (sipp wall time)\n", kBurst,
                static_cast<long long>(notify_ms));
    const qint64 message_ms =
        Burst(std::string(telvaro::testkit::SipFixture("message_uac.xml")), server);
    std::printf(
        "%d MESSAGEs handed to the main thread: %lld ms (sipp wall time), %d seen, "
        "first to last %lld ms\n",
        kBurst, static_cast<long long>(message_ms), counter.messages,
        static_cast<long long>(counter.last_ms));
    return 0;
}
