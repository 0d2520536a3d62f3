// One sound server for a test program's whole run, when its kWantSoundServer says so: up before
// the application object, down after the last case.
#include <cstdio>
#include <memory>

#include "telvaro/testkit/sound_server.h"
#include "telvaro/testkit/test_main.h"

extern const bool kWantSoundServer;

namespace telvaro::audiotest {

namespace {

std::unique_ptr<SoundServer> gServer;

bool Start() {
    if (!kWantSoundServer) return true;
    gServer = std::make_unique<SoundServer>();
    if (gServer->ok()) return true;
    std::fprintf(stderr, "the test sound server did not start:\n%s\n",
                 testkit::ReadFile(gServer->dir() / "pulseaudio.log").c_str());
    return false;
}

const bool kHooks = testkit::AddAppHooks({.before = Start, .end = [] { gServer.reset(); }});

}  // namespace

SoundServer& Server() {
    return *gServer;
}

}  // namespace telvaro::audiotest
