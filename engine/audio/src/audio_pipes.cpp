/*
 * Owns the two audio pipes. Opening makes both non-blocking, close-on-exec and sized, or leaves
 * none open; closing and draining act on whichever ends are open.
 */
#include "telvaro/engine/audio/audio_pipes.h"

#include <fcntl.h>
#include <unistd.h>
#include <initializer_list>

// -1 marks a closed end, and every function here checks for it or restores it.
int capture_pipe[2] = {-1, -1};
int playback_pipe[2] = {-1, -1};

namespace telvaro::audio {

namespace {

bool Prepare(int fds[2], int size) {
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
        // Both ends are set to -1 so that a later close skips them.
        fds[0] = fds[1] = -1;
        return false;
    }
    // A failure leaves the default size; the sound device still bounds what it keeps.
    (void)fcntl(fds[1], F_SETPIPE_SZ, size);
    return true;
}

void CloseBoth(int fds[2]) {
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) close(fds[i]);
        fds[i] = -1;
    }
}

}  // namespace

int OpenAudioPipes() {
    // Closing first lets a second open replace the pipes without leaking descriptors.
    CloseAudioPipes();
    // If the playback pipe fails, the capture pipe already made is closed too, which keeps the
    // all-or-none rule.
    if (!Prepare(capture_pipe, kCapturePipeKernelBytes) ||
        !Prepare(playback_pipe, kAudioPipeKernelBytes)) {
        CloseAudioPipes();
        return -1;
    }
    return 0;
}

void DrainAudioPipes() {
    char scratch[1024];
    for (int fd : {capture_pipe[0], playback_pipe[0]}) {
        // Reads until a read returns 0 or -1. On these non-blocking ends an empty pipe gives -1 at
        // once, so the loop never waits.
        while (fd >= 0 && read(fd, scratch, sizeof scratch) > 0) {
        }
    }
}

void CloseAudioPipes() {
    CloseBoth(capture_pipe);
    CloseBoth(playback_pipe);
}

}  // namespace telvaro::audio
