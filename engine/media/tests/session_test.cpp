// Media streams on loopback against a hand-made RTP peer and against a second stream in another
// process (streams in one process stop each other: they share the port and the pipes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "media_testkit.h"
#include "telvaro/engine/media/g711.h"
#include "telvaro/engine/media/media_session.h"
#include "telvaro/platform/log.h"
#include "telvaro/testkit/testkit.h"
#include "tone.h"

namespace {

using namespace std::chrono_literals;
using namespace telvaro::media::test;
using telvaro::testkit::Process;
using telvaro::testkit::TempDir;

struct Payload {
    const char* name;
    int type;
    const char* rtpmap;
    size_t packet_bytes;
};

const Payload kPayloads[] = {
    {"PCMU", 0, "", 160},
    {"PCMA", 8, "", 160},
    {"GSM", 3, "", 33},
    {"G726-32", 97, "a=rtpmap:97 G726-32/8000\r\n", 80},
};

media_params Params(const Payload& payload, int remote_port, const AudioPipes& pipes) {
    return LoopbackParams(payload.type, payload.rtpmap, remote_port, pipes);
}

Process::Options PeerOptions(const std::filesystem::path& log) {
    Process::Options o;
    o.logFile = log;
    return o;
}

// Stops the stream even when an assertion returns early.
struct Stream {
    media_session* s = nullptr;
    ~Stream() { stop_media_session(&s); }
};

TEST(MediaSession, SendsOneWholeFramePerTickWithTickTimestamps) {
    for (const Payload& payload : kPayloads) {
        SCOPED_TRACE(payload.name);
        RtpPeer peer(FreeRtpPort());
        AudioPipes pipes;
        // Captured before the call: must not be sent.
        pipes.Capture(Tone(440, 4000));
        Stream stream;
        ASSERT_EQ(start_media_session(&stream.s, Params(payload, peer.port(), pipes),
                                      static_cast<uint16_t>(FreeRtpPort())),
                  0);
        ASSERT_TRUE(media_session_running(stream.s));

        // Three and a half frames at once: one packet per tick, the half frame waits.
        pipes.Capture(Tone(1000, 560));
        std::vector<RtpPacket> got;
        while (got.size() < 3) {
            auto p = peer.ReceiveRtp(2000ms);
            ASSERT_TRUE(p) << got.size() << " packets";
            got.push_back(*p);
        }
        EXPECT_FALSE(peer.ReceiveRtp(300ms)) << "the half frame was sent";
        // The stream's first tick may pass before the capture is written: the first packet
        // carries the timestamp of the tick that sent it.
        EXPECT_EQ(got[0].timestamp % 160, 0u);
        EXPECT_GE(got[0].timestamp, 160u);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].payload_type, payload.type);
            EXPECT_FALSE(got[i].marker);
            EXPECT_EQ(got[i].payload.size(), payload.packet_bytes);
            EXPECT_EQ(got[i].timestamp, got[0].timestamp + 160u * i);
            EXPECT_EQ(got[i].seq, static_cast<uint16_t>(got[0].seq + i));
            EXPECT_EQ(got[i].ssrc, got[0].ssrc);
        }

        // The rest of the fourth frame completes it; the clock ran on meanwhile.
        pipes.Capture(Tone(1000, 80));
        auto fourth = peer.ReceiveRtp(300ms);
        ASSERT_TRUE(fourth);
        EXPECT_EQ(fourth->seq, static_cast<uint16_t>(got[0].seq + 3));
        EXPECT_EQ(fourth->timestamp % 160, 0u);
        EXPECT_GE(fourth->timestamp, got[0].timestamp + 160u * 9)
            << "the timestamp advances on silent ticks";
        EXPECT_FALSE(peer.ReceiveRtp(100ms));
    }
}

// A stream whose sound device is only starting sends silence at once; captured audio replaces it
// as soon as it comes, and a device that never delivers gets only the bounded lead-in.
TEST(MediaSession, LeadInSendsSilenceUntilTheFirstCapturedFrame) {
    const std::vector<uint8_t> silence(160, linear_to_ulaw(0));
    for (bool capture : {false, true}) {
        SCOPED_TRACE(capture ? "the device delivers" : "the device never delivers");
        RtpPeer peer(FreeRtpPort());
        AudioPipes pipes;
        media_params params = Params(kPayloads[0], peer.port(), pipes);
        params.lead_in = true;
        Stream stream;
        ASSERT_EQ(start_media_session(&stream.s, params, static_cast<uint16_t>(FreeRtpPort())), 0);
        std::vector<RtpPacket> got;
        auto first = peer.ReceiveRtp(2000ms);
        ASSERT_TRUE(first) << "nothing before the first captured frame";
        got.push_back(*first);
        if (capture) pipes.Capture(Tone(1000, 480));
        while (auto p = peer.ReceiveRtp(300ms)) got.push_back(*p);

        size_t silent = 0;
        while (silent < got.size() && got[silent].payload == silence) ++silent;
        EXPECT_GE(silent, 1u);
        EXPECT_LE(silent, static_cast<size_t>(kLeadInTicks));
        EXPECT_EQ(got.size() - silent, capture ? 3u : 0u) << "silence after the captured audio";
        if (!capture) {
            EXPECT_EQ(silent, static_cast<size_t>(kLeadInTicks));
        }
        for (size_t i = 1; i < got.size(); ++i) {
            EXPECT_EQ(got[i].seq, static_cast<uint16_t>(got[0].seq + i));
            EXPECT_GE(got[i].timestamp, got[i - 1].timestamp + 160u);
        }
    }
}

TEST(MediaSession, MutedLineSendsNoRtpButPlaysAndReportsAndSaysBye) {
    RtpPeer peer(FreeRtpPort());
    AudioPipes pipes;
    pipes.StartRecording();
    const int local = FreeRtpPort();
    Stream stream;
    start_media_session(&stream.s, Params(kPayloads[0], peer.port(), pipes),
                        static_cast<uint16_t>(local));
    ASSERT_TRUE(media_session_running(stream.s));

    // The peer talks, nothing is captured here. Receiver reports come within a few seconds
    // (RFC 3550 timing).
    RtpPacket talk;
    talk.payload_type = 0;
    talk.ssrc = 0xCAFE;
    talk.payload.assign(160, 0x20);
    std::vector<int> reports;
    for (int i = 0; i < 400 && reports.empty(); ++i) {
        talk.seq = static_cast<uint16_t>(i);
        talk.timestamp = 160u * static_cast<uint32_t>(i);
        peer.SendRtp(local, talk);
        reports = RtcpTypes(peer.ReceiveRtcp(20ms));
    }
    ASSERT_FALSE(reports.empty()) << "no RTCP within 8 s";
    EXPECT_EQ(reports[0], 201) << "a receiver report";
    EXPECT_FALSE(peer.ReceiveRtp(10ms)) << "a muted line sent RTP";
    EXPECT_GT(pipes.RecordedCount(), 0u) << "the peer was not heard";

    stop_media_session(&stream.s);
    EXPECT_EQ(stream.s, nullptr);
    bool bye = false;
    for (int i = 0; i < 5 && !bye; ++i) {
        auto types = RtcpTypes(peer.ReceiveRtcp(200ms));
        bye = std::find(types.begin(), types.end(), 203) != types.end();
    }
    EXPECT_TRUE(bye) << "no RTCP BYE at stop";
}

// A stream held by the peer captures but sends nothing, and still plays what the peer sends; one
// that may not receive drops what comes in.
TEST(MediaSession, DirectionDecidesWhatIsSentAndPlayed) {
    const struct { bool send, receive; } cases[] = {{false, true}, {true, false}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "send " << c.send << " receive " << c.receive);
        RtpPeer peer(FreeRtpPort());
        AudioPipes pipes;
        pipes.StartRecording();
        const int local = FreeRtpPort();
        media_params params = Params(kPayloads[0], peer.port(), pipes);
        params.send = c.send;
        params.receive = c.receive;
        Stream stream;
        start_media_session(&stream.s, params, static_cast<uint16_t>(local));
        ASSERT_TRUE(media_session_running(stream.s));
        RtpPacket talk;
        talk.payload_type = 0;
        talk.ssrc = 0xCAFE;
        talk.payload.assign(160, 0x20);
        int sent = 0;
        for (int i = 0; i < 15; ++i) {
            pipes.Capture(Tone(440, 160));
            talk.seq = static_cast<uint16_t>(i);
            talk.timestamp = 160u * static_cast<uint32_t>(i);
            peer.SendRtp(local, talk);
            if (peer.ReceiveRtp(20ms)) ++sent;
        }
        while (peer.ReceiveRtp(100ms)) ++sent;
        EXPECT_EQ(sent > 0, c.send) << sent << " packets";
        EXPECT_EQ(pipes.RecordedCount() > 0, c.receive);
    }
}

TEST(MediaSession, PlaysOnlyTheNegotiatedPayload) {
    struct Case {
        Payload payload;
        size_t audio_bytes;  // one packet of the negotiated payload
        size_t samples;      // what it plays
    };
    const Case cases[] = {
        {kPayloads[3], 80, 160},
        {kPayloads[0], 160, 160},
        {kPayloads[2], 66, 320},  // two GSM frames in one packet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.name);
        RtpPeer peer(FreeRtpPort());
        AudioPipes pipes;
        pipes.StartRecording();
        int local = FreeRtpPort();
        Stream stream;
        start_media_session(&stream.s, Params(c.payload, peer.port(), pipes),
                            static_cast<uint16_t>(local));
        ASSERT_TRUE(media_session_running(stream.s));

        // DTMF events, comfort noise and another codec's audio from the peer.
        RtpPacket p;
        p.ssrc = 0x1234;
        for (int i = 0; i < 20; ++i) {
            p.seq = static_cast<uint16_t>(i);
            p.timestamp = 160u * static_cast<uint32_t>(i);
            const int type = i % 4 == 0 ? 13 : i % 4 == 1 ? 18 : 101;
            p.payload_type = c.payload.type == 0 && type == 18 ? 8 : type;
            p.payload.assign(type == 101 ? 4 : type == 13 ? 1 : 20, 0x55);
            peer.SendRtp(local, p);
        }
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(pipes.RecordedCount(), 0u) << "played a packet of another payload type";

        // A GSM frame needs its signature nibble to decode.
        std::vector<uint8_t> audio(c.audio_bytes, 0xD0);
        for (int i = 0; i < 5; ++i) {
            p.seq = static_cast<uint16_t>(20 + i);
            p.timestamp = 160u * static_cast<uint32_t>(20 + i);
            p.payload_type = c.payload.type;
            p.payload = audio;
            peer.SendRtp(local, p);
        }
        EXPECT_TRUE(telvaro::testkit::WaitFor(
            [&] { return pipes.RecordedCount() >= 5 * c.samples; }, 2000ms));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(pipes.RecordedCount(), 5 * c.samples);
    }
}

// Only the call's peer is heard: its described address, or the source latched from its first
// packets when it sends from elsewhere (NAT). Packets of anyone else are dropped and counted.
TEST(MediaSession, PlaysOnlyThePeersPackets) {
    struct Case {
        const char* name;
        bool peer_behind_nat;  // the peer sends from another port than it described
    };
    for (const Case& c : {Case{"described address", false}, Case{"latched source", true}}) {
        SCOPED_TRACE(c.name);
        RtpPeer described(FreeRtpPort());
        RtpPeer nat(FreeRtpPort());
        RtpPeer intruder(FreeRtpPort());
        RtpPeer& peer = c.peer_behind_nat ? nat : described;
        AudioPipes pipes;
        pipes.StartRecording();
        const int local = FreeRtpPort();
        Stream stream;
        start_media_session(&stream.s, Params(kPayloads[0], described.port(), pipes),
                            static_cast<uint16_t>(local));
        ASSERT_TRUE(media_session_running(stream.s));
        RtpPacket p;
        p.payload_type = 0;
        p.payload.assign(160, 0x55);
        auto send = [&](RtpPeer& from, uint32_t ssrc, int first) {
            p.ssrc = ssrc;
            for (int i = first; i < first + 5; ++i) {
                p.seq = static_cast<uint16_t>(i);
                p.timestamp = 160u * static_cast<uint32_t>(i);
                from.SendRtp(local, p);
            }
        };
        send(peer, 0x1111, 0);
        EXPECT_TRUE(
            telvaro::testkit::WaitFor([&] { return pipes.RecordedCount() >= 5 * 160; }, 2000ms));
        send(intruder, 0x2222, 100);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(pipes.RecordedCount(), 5u * 160);
        EXPECT_EQ(media_session_foreign_packets(stream.s), 5u);
        // The peer is still heard afterwards.
        send(peer, 0x1111, 5);
        EXPECT_TRUE(
            telvaro::testkit::WaitFor([&] { return pipes.RecordedCount() >= 10 * 160; }, 2000ms));
        EXPECT_LT(media_session_silent_ms(stream.s), 1000);
    }
}

// Hand-made PCMU packets whose one repeated byte says who sent them.
struct Sender {
    RtpPeer& from;
    uint8_t code;  // every payload byte
    uint32_t ssrc;
    uint16_t seq = 0;
    void Send(int to, int count) {
        RtpPacket p;
        p.payload_type = 0;
        p.ssrc = ssrc;
        p.payload.assign(160, code);
        for (int i = 0; i < count; ++i, ++seq) {
            p.seq = seq;
            p.timestamp = 160u * seq;
            from.SendRtp(to, p);
            // Paced, so that the stream reads them one by one in order.
            std::this_thread::sleep_for(2ms);
        }
    }
};

// Samples played that came from packets of `code`.
size_t PlayedFrom(AudioPipes& pipes, uint8_t code) {
    const int16_t value = ulaw_to_linear(code);
    const auto played = pipes.Recorded();
    return static_cast<size_t>(std::count(played.begin(), played.end(), value));
}

// A peer behind NAT describes an address it does not send from (127.0.0.9 here) and sends from
// another host (127.0.0.3); an attacker (127.0.0.4) injects packets of its own. Whoever comes
// first does not take the call: a new source needs several packets in a row while the latched
// one is quiet, a source on the described host is latched at once, and the described address
// itself always wins back.
TEST(MediaSession, LatchingResistsInjectedPackets) {
    struct Case {
        const char* name;
        std::function<void(Sender& peer, Sender& attacker, Sender& described, int to)> run;
        bool attacker_heard;  // some of the attacker's audio was played (then given up)
        uint8_t heard_last;   // whose audio the last played packet was
    };
    const Case cases[] = {
        {"a few packets before the peer's first",
         [](Sender& peer, Sender& attacker, Sender&, int to) {
             attacker.Send(to, 3);
             peer.Send(to, 10);
         },
         false, 0x55},
        {"packets between the latched peer's",
         [](Sender& peer, Sender& attacker, Sender&, int to) {
             peer.Send(to, 8);
             for (int i = 0; i < 8; ++i) {
                 attacker.Send(to, 2);
                 peer.Send(to, 1);
             }
         },
         false, 0x55},
        {"an attacker that came first and went quiet",
         [](Sender& peer, Sender& attacker, Sender&, int to) {
             attacker.Send(to, 8);
             std::this_thread::sleep_for(400ms);
             peer.Send(to, 10);
         },
         true, 0x55},
        {"the described address after the latched peer",
         [](Sender& peer, Sender&, Sender& described, int to) {
             peer.Send(to, 8);
             described.Send(to, 3);
             peer.Send(to, 8);
         },
         false, 0x77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtpPeer described_host(FreeRtpPort(), "127.0.0.9");
        RtpPeer nat(FreeRtpPort(), "127.0.0.3");
        RtpPeer intruder(FreeRtpPort(), "127.0.0.4");
        Sender peer{nat, 0x55, 0x1111};
        Sender attacker{intruder, 0x22, 0x2222};
        // oRTP queues by sequence number: the described address continues after the peer's.
        Sender described{described_host, 0x77, 0x4444, 100};
        AudioPipes pipes;
        pipes.StartRecording();
        media_params params = Params(kPayloads[0], described_host.port(), pipes);
        params.remote_rtp_ip = "127.0.0.9";
        const int local = FreeRtpPort();
        Stream stream;
        start_media_session(&stream.s, params, static_cast<uint16_t>(local));
        ASSERT_TRUE(media_session_running(stream.s));
        c.run(peer, attacker, described, local);
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(PlayedFrom(pipes, 0x22) > 0, c.attacker_heard);
        const auto played = pipes.Recorded();
        ASSERT_FALSE(played.empty());
        EXPECT_EQ(played.back(), ulaw_to_linear(c.heard_last));
    }
    // A source on the described host (another port, as a NAT that keeps the address) at once.
    RtpPeer same_host(FreeRtpPort(), "127.0.0.9");
    AudioPipes pipes;
    pipes.StartRecording();
    media_params params = Params(kPayloads[0], FreeRtpPort(), pipes);
    params.remote_rtp_ip = "127.0.0.9";
    const int local = FreeRtpPort();
    Stream stream;
    start_media_session(&stream.s, params, static_cast<uint16_t>(local));
    Sender{same_host, 0x55, 0x1111}.Send(local, 1);
    EXPECT_TRUE(telvaro::testkit::WaitFor([&] { return PlayedFrom(pipes, 0x55) == 160; }, 2000ms));
}

// Two calls share the local port; the stream that runs never takes the other call's peer, even
// when its own peer (behind NAT) has not sent yet, and counts that peer as heard for its call.
TEST(MediaSession, AnotherCallsPeerIsNeverLatched) {
    for (bool first_behind_nat : {false, true}) {
        SCOPED_TRACE(first_behind_nat ? "first peer behind NAT" : "first peer as described");
        RtpPeer first_described(FreeRtpPort(), "127.0.0.5");
        RtpPeer first_nat(FreeRtpPort(), "127.0.0.6");
        RtpPeer second_nat(FreeRtpPort(), "127.0.0.7");
        Sender first{first_behind_nat ? first_nat : first_described, 0x22, 0x1111};
        Sender second{second_nat, 0x55, 0x3333};
        AudioPipes pipes;
        pipes.StartRecording();
        const int local = FreeRtpPort();
        Stream one, two;
        media_params p1 = Params(kPayloads[0], first_described.port(), pipes);
        p1.remote_rtp_ip = "127.0.0.5";
        start_media_session(&one.s, p1, static_cast<uint16_t>(local));
        first.Send(local, 8);
        ASSERT_TRUE(telvaro::testkit::WaitFor([&] { return PlayedFrom(pipes, 0x22) > 0; }, 2000ms));

        media_params p2 = Params(kPayloads[0], FreeRtpPort(), pipes);
        p2.remote_rtp_ip = "127.0.0.8";
        start_media_session(&two.s, p2, static_cast<uint16_t>(local));
        ASSERT_FALSE(media_session_running(one.s));
        const size_t first_heard = PlayedFrom(pipes, 0x22);
        std::this_thread::sleep_for(500ms);
        first.Send(local, 10);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(PlayedFrom(pipes, 0x22), first_heard) << "the other call's peer was played";
        EXPECT_LT(media_session_silent_ms(one.s), 400) << "its peer not heard for its call";
        second.Send(local, 10);
        EXPECT_TRUE(telvaro::testkit::WaitFor([&] { return PlayedFrom(pipes, 0x55) > 0; }, 2000ms));
    }
}

// A call on hold keeps a yielding stream: it runs RTCP while no other stream does, parks behind a
// talking call and takes the port back when that one stops. Its peer's RTCP counts only from
// that peer's RTCP port, whichever stream receives it.
TEST(MediaSession, HeldStreamYieldsAndHearsOnlyItsPeersRtcp) {
    RtpPeer held_peer(FreeRtpPort());
    RtpPeer other_port(FreeRtpPort());
    RtpPeer talking_peer(FreeRtpPort(), "127.0.0.2");
    AudioPipes pipes;
    const int local = FreeRtpPort();
    Stream held, talking;
    media_params hp = Params(kPayloads[0], held_peer.port(), pipes);
    hp.send = hp.receive = false;
    hp.yields = true;
    start_media_session(&held.s, hp, static_cast<uint16_t>(local));
    ASSERT_TRUE(media_session_running(held.s));
    EXPECT_FALSE(media_session_peer_sends_rtcp(held.s));
    // Our RTCP goes on while held.
    EXPECT_FALSE(held_peer.ReceiveRtcp(8000ms).empty());
    held_peer.SendRtcp(local + 1, 0x1111);
    ASSERT_TRUE(
        telvaro::testkit::WaitFor([&] { return media_session_peer_sends_rtcp(held.s); }, 2000ms));

    // Another port of the peer's host keeps nothing alive.
    std::this_thread::sleep_for(600ms);
    other_port.SendRtcp(local + 1, 0x1111);
    std::this_thread::sleep_for(200ms);
    EXPECT_GE(media_session_silent_ms(held.s), 700);

    media_params tp = Params(kPayloads[0], talking_peer.port(), pipes);
    tp.remote_rtp_ip = "127.0.0.2";
    start_media_session(&talking.s, tp, static_cast<uint16_t>(local));
    EXPECT_FALSE(media_session_running(held.s));
    EXPECT_TRUE(media_session_running(talking.s));
    // A yielding stream started again while another runs parks itself.
    start_media_session(&held.s, hp, static_cast<uint16_t>(local));
    EXPECT_FALSE(media_session_running(held.s));
    EXPECT_TRUE(media_session_running(talking.s));
    EXPECT_TRUE(media_session_peer_sends_rtcp(held.s)) << "what was learnt of the peer is kept";
    held_peer.SendRtcp(local + 1, 0x1111);
    EXPECT_TRUE(
        telvaro::testkit::WaitFor([&] { return media_session_silent_ms(held.s) < 300; }, 2000ms));

    stop_media_session(&talking.s);
    EXPECT_TRUE(media_session_running(held.s));
}

// Silence is measured from the peer's last packet; an intruder does not reset it.
TEST(MediaSession, SilenceCountsOnlyThePeer) {
    RtpPeer peer(FreeRtpPort());
    RtpPeer intruder(FreeRtpPort());
    AudioPipes pipes;
    const int local = FreeRtpPort();
    Stream stream;
    start_media_session(&stream.s, Params(kPayloads[0], peer.port(), pipes),
                        static_cast<uint16_t>(local));
    RtpPacket p;
    p.payload_type = 0;
    p.ssrc = 0x1111;
    p.payload.assign(160, 0x55);
    peer.SendRtp(local, p);
    std::this_thread::sleep_for(600ms);
    p.ssrc = 0x2222;
    intruder.SendRtp(local, p);
    std::this_thread::sleep_for(200ms);
    EXPECT_GE(media_session_silent_ms(stream.s), 700);
    EXPECT_EQ(media_session_foreign_packets(stream.s), 1u);
}

TEST(MediaSession, StartingAStreamStopsTheRunningOne) {
    RtpPeer peer(FreeRtpPort());
    AudioPipes pipes;
    const int local = FreeRtpPort();
    Stream first, second;
    start_media_session(&first.s, Params(kPayloads[0], peer.port(), pipes),
                        static_cast<uint16_t>(local));
    ASSERT_TRUE(media_session_running(first.s));
    // The same local port binds again only when the first stream let go of it.
    start_media_session(&second.s, Params(kPayloads[1], peer.port(), pipes),
                        static_cast<uint16_t>(local));
    EXPECT_FALSE(media_session_running(first.s));
    EXPECT_TRUE(media_session_running(second.s));
    pipes.Capture(Tone(1000, 160));
    auto packet = peer.ReceiveRtp(500ms);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->payload_type, 8);
    // The stopped stream's owner still stops it: that frees it and leaves the other running.
    stop_media_session(&first.s);
    EXPECT_EQ(first.s, nullptr);
    EXPECT_TRUE(media_session_running(second.s));
    // Starting again on a record restarts it afresh.
    start_media_session(&second.s, Params(kPayloads[0], peer.port(), pipes),
                        static_cast<uint16_t>(local));
    EXPECT_TRUE(media_session_running(second.s));
}

TEST(MediaSession, StreamsThatCannotRunHaveNoThreadAndStopCleanly) {
    AudioPipes pipes;
    struct Case {
        const char* what;
        const char* ip;
        int port;
        int type;
        const char* rtpmap;
    };
    const Case cases[] = {
        {"address that is no IPv4", "example.invalid", 4000, 0, ""},
        {"port 0", "127.0.0.1", 0, 0, ""},
        {"unknown dynamic payload", "127.0.0.1", 4000, 97, ""},
        {"telephone events only", "127.0.0.1", 4000, 101, "a=rtpmap:101 telephone-event/8000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        media_params p;
        p.remote_rtp_ip = c.ip;
        p.remote_rtp_port = c.port;
        p.payload_type = c.type;
        p.payload_rtpmap = c.rtpmap;
        p.capture_fd = pipes.capture_read();
        media_session* s = nullptr;
        telvaro::log::Capture log(telvaro::log::Level::Info);
        EXPECT_EQ(start_media_session(&s, p, static_cast<uint16_t>(FreeRtpPort())), 0);
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(media_session_running(s));
        // The streams run in a module of their own; their lines reach the program's log.
        const auto lines = log.Lines(telvaro::log::Category::Media);
        EXPECT_EQ(lines.size(), 1u);
        if (!lines.empty()) {
            EXPECT_TRUE(lines[0].starts_with("Could not initialize session") ||
                        lines[0].starts_with("No codec"))
                << lines[0];
        }
        stop_media_session(&s);
        EXPECT_EQ(s, nullptr);
        stop_media_session(&s);
    }
    EXPECT_EQ(start_media_session(nullptr, media_params{}, 4000), -1);
}

// A 1 kHz tone one way and 600 Hz the other way arrive as such, for every codec.
TEST(MediaSession, TwoStreamsExchangeATone) {
    const std::string peer_tool = std::string(TELVARO_BINARY_DIR) + "/bin/media_peer";
    for (const Payload& payload : kPayloads) {
        SCOPED_TRACE(payload.name);
        TempDir dir("media-exchange");
        const int ours = FreeRtpPort(), theirs = FreeRtpPort();
        AudioPipes pipes;
        pipes.StartRecording();
        Stream stream;
        start_media_session(&stream.s, Params(payload, theirs, pipes), static_cast<uint16_t>(ours));
        ASSERT_TRUE(media_session_running(stream.s));
        pipes.FeedTone(1000);
        Process peer(
            {peer_tool, std::to_string(theirs), std::to_string(ours), std::to_string(payload.type),
             payload.rtpmap, "600", "2", (dir / "heard.raw").string()},
            PeerOptions(dir / "peer.log"));
        ASSERT_EQ(peer.wait(10000ms), 0) << telvaro::testkit::ReadFile(dir / "peer.log");
        pipes.StopFeeding();
        stop_media_session(&stream.s);

        std::ifstream in(dir / "heard.raw", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<int16_t> theirs_heard(bytes.size() / 2);
        std::memcpy(theirs_heard.data(), bytes.data(), theirs_heard.size() * 2);
        auto ours_heard = pipes.Recorded();
        for (auto* heard : {&theirs_heard, &ours_heard}) {
            const double hz = heard == &theirs_heard ? 1000 : 600;
            SCOPED_TRACE(hz);
            // At least 1.5 s of the 2 s call, measured over its middle second.
            ASSERT_GE(heard->size(), 12000u);
            const int16_t* mid = heard->data() + heard->size() / 2 - 4000;
            EXPECT_EQ(DominantHz(mid, 8000), hz);
            EXPECT_GT(ToneLevel(mid, 8000, hz), 4000) << "8000 sent";
            EXPECT_LT(ToneLevel(mid, 8000, hz), 12000);
        }
    }
}

}  // namespace
