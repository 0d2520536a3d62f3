// oRTP and the libraries it brings are mapped by the first call, not by a phone that only idles.
// A program of its own, so that nothing else has loaded them first.
#include <gtest/gtest.h>

#include <string>

#include "telvaro/engine/media/media_session.h"
#include "telvaro/testkit/testkit.h"

namespace {

using telvaro::testkit::Mapped;

TEST(MediaLoading, RtpLibrariesComeWithTheFirstCall) {
    const std::string libraries[] = {"telvaro-media.so", "libortp.so", "libbctoolbox.so"};
    for (const auto& file : libraries) EXPECT_FALSE(Mapped(file)) << file << " before any call";
    media_session* none = nullptr;
    stop_media_session(&none);
    EXPECT_FALSE(media_session_running(none));
    EXPECT_FALSE(Mapped("libortp.so")) << "loaded for a stream that does not exist";
    prepare_media_sessions();
    for (const auto& file : libraries) EXPECT_TRUE(Mapped(file)) << file << " once a call rings";
}

}  // namespace
