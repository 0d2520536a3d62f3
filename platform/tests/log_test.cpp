/*
 * Tests the log. By default, records go to standard error as "<level letter> <category>: text",
 * one line each, and records below the threshold are dropped. A Capture collects records instead
 * of writing them, nests, and restores the previous threshold when it ends.
 */
#include "telvaro/platform/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace telvaro::log {
namespace {

TEST(Log, DefaultGoesToStandardErrorOneLineEach) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The format's trailing newline is not doubled. The record still ends in exactly one newline.
    Format(Level::Warning, Category::Audio, "SetupAudioDevices, line: %d, err:%d\n", 1, -6);
    // Each CR and LF inside a message becomes a blank, so "\r\n" gives two blanks and the text
    // cannot start a line of its own.
    Error(Category::Media, "No codec\r\nE engine: forged");
    // Debug is below the default Info threshold, so nothing is written.
    Debug(Category::Sdp, "below the threshold");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err,
              "W audio: SetupAudioDevices, line: 1, err:-6\n"
              "E media: No codec  E engine: forged\n");
}

TEST(Log, CaptureTakesLinesAndGivesThemBack) {
    testing::internal::CaptureStderr();
    {
        Capture outer;
        {
            Capture inner(Level::Info);
            Debug(Category::Sip, "dropped by the threshold");
            Info(Category::Sip, "kept");
            // A text with conversions in it is written as it stands.
            Write(Level::Warning, Category::Nat, "%s%n%d");
            EXPECT_THAT(inner.Lines(Category::Sip), testing::ElementsAre("kept"));
            EXPECT_THAT(inner.Lines(Category::Nat), testing::ElementsAre("%s%n%d"));
            ASSERT_EQ(inner.Records().size(), 2u);
            EXPECT_EQ(inner.Records()[1].level, Level::Warning);
        }
        // The inner capture's Info threshold is undone, giving back the outer capture's Debug.
        EXPECT_EQ(Threshold(), Level::Debug);
        Debug(Category::Sdp, "\ta=rtpmap:0 PCMU/8000");
        EXPECT_THAT(outer.Lines(Category::Sdp), testing::ElementsAre("\ta=rtpmap:0 PCMU/8000"));
        outer.Clear();
        EXPECT_TRUE(outer.Records().empty());
    }
    EXPECT_EQ(Threshold(), Level::Info);
    // Captured records are not also written to standard error.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace telvaro::log
