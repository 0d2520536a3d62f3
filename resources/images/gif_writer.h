// A small GIF89a writer for the animated pictures: opaque frames sharing one palette.
#pragma once

#include <QImage>
#include <QString>

#include <vector>

struct GifFrame {
    QImage image;  // every frame the same size; alpha is ignored
    int delayMs;   // shown this long
};

// Writes a looping animation; false when the file cannot be written.
bool WriteGif(const QString& path, const std::vector<GifFrame>& frames);
