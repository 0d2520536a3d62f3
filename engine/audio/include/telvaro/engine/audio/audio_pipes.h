// The two pipes between the sound device and the media streams: 16-bit signed samples, 8000 Hz,
// mono, host byte order, no framing. All four ends are non-blocking: a write to a full pipe is
// lost, a read from an empty one yields nothing. A closed end is -1.
#pragma once

extern int capture_pipe[2];   // sound device writes [1], media stream reads [0]
extern int playback_pipe[2];  // media stream writes [1], sound device reads [0]

namespace telvaro::audio {

// The most audio the playback pipe holds for the sound device: 256 ms, so a backlog drops audio
// instead of growing delay; the playback side skips the oldest audio beyond it.
inline constexpr int kAudioPipeBytes = 4096;
// The kernel's pipe size: twice the bound, because a pipe of one page refuses writes until it is
// read empty, which would cut audio whenever a single frame is queued.
inline constexpr int kAudioPipeKernelBytes = 2 * kAudioPipeBytes;
// Capture: some sound servers hand out seconds of audio at once, which the media stream then
// sends 20 ms at a time. What the server delivers is kept whole while no more than about a second
// waits unsent; beyond that it is lost, so a stalled reader adds no lasting delay.
inline constexpr int kCaptureBacklogBytes = 16000;
// Room for that backlog and one large delivery (4 s).
inline constexpr int kCapturePipeKernelBytes = 65536;

// Creates both pipes, non-blocking and sized to kCapturePipeKernelBytes and kAudioPipeKernelBytes;
// 0, or -1 with none open.
int OpenAudioPipes();
// Closes whichever ends are open and marks them -1.
void CloseAudioPipes();
// Empties both pipes.
void DrainAudioPipes();

}  // namespace telvaro::audio
