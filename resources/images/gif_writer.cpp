/*
 * Encodes same-sized images as a looping GIF89a file with one 256-colour table shared by all
 * frames. WriteGif writes the header, the global table built by Palette, a loop-count application
 * block, and for each frame a graphic control block, an image descriptor and pixel data. Each
 * pixel becomes its Nearest palette index, and Lzw packs those indices as 9-bit codes in 255-byte
 * sub-blocks. The whole file is built in memory and written in one go.
 */
#include "gif_writer.h"

#include <QFile>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// The palette: the 256 most used colours at 4 bits a channel (each the average of the pixels it
// stands for); every pixel then takes the nearest of them.
std::vector<QRgb> Palette(const std::vector<GifFrame>& frames) {
    struct Bin {
        long count = 0, r = 0, g = 0, b = 0;
    };
    std::vector<Bin> bins(4096);
    for (const GifFrame& f : frames) {
        const QImage img = f.image.convertToFormat(QImage::Format_RGB32);
        for (int y = 0; y < img.height(); ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            for (int x = 0; x < img.width(); ++x) {
                const QRgb c = line[x];
                // The top 4 bits of each channel make a 12-bit bin index: colour (0x3b, 0x8b,
                // 0xf5) falls in bin 3<<8 | 8<<4 | 15 = 911.
                Bin& bin = bins[(qRed(c) >> 4) << 8 | (qGreen(c) >> 4) << 4 | qBlue(c) >> 4];
                ++bin.count;
                bin.r += qRed(c);
                bin.g += qGreen(c);
                bin.b += qBlue(c);
            }
        }
    }
    std::sort(bins.begin(), bins.end(),
              [](const Bin& a, const Bin& b) { return a.count > b.count; });
    std::vector<QRgb> palette;
    for (const Bin& bin : bins) {
        if (bin.count == 0 || palette.size() == 256) break;
        palette.push_back(
            qRgb(int(bin.r / bin.count), int(bin.g / bin.count), int(bin.b / bin.count)));
    }
    // Padding with black keeps exactly 256 entries, as the 0xF7 header flag and Nearest's fixed
    // loop both need.
    palette.resize(256, qRgb(0, 0, 0));
    return palette;
}

uint8_t Nearest(const std::vector<QRgb>& palette, QRgb c) {
    int best = 0;
    long best_d = -1;
    for (int i = 0; i < 256; ++i) {
        const long dr = qRed(c) - qRed(palette[i]), dg = qGreen(c) - qGreen(palette[i]),
                   db = qBlue(c) - qBlue(palette[i]);
        // Squared channel differences are weighted 3, 4 and 2. On a tie the lower index wins,
        // because only a strictly smaller distance replaces the best.
        const long d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
        if (best_d < 0 || d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return static_cast<uint8_t>(best);
}

// GIF fields are little-endian: 254 is written as 0xFE 0x00.
void Put16(QByteArray& out, int v) {
    out.append(static_cast<char>(v & 0xff));
    out.append(static_cast<char>((v >> 8) & 0xff));
}

// LZW with 9-bit codes only: a clear code every 250 symbols keeps the table from growing, so
// each pixel is one code. Larger than real LZW, but small pictures stay small.
QByteArray Lzw(const std::vector<uint8_t>& pixels) {
    QByteArray bytes;
    uint32_t acc = 0;
    int bits = 0;
    // Codes are packed from the low bit up. Whole bytes leave as soon as 8 bits are ready, so
    // fewer than 8 bits stay in acc between codes.
    auto put = [&](int code) {
        acc |= static_cast<uint32_t>(code) << bits;
        bits += 9;
        while (bits >= 8) {
            bytes.append(static_cast<char>(acc & 0xff));
            acc >>= 8;
            bits -= 8;
        }
    };
    constexpr int kClear = 256, kEnd = 257;
    int run = 0;
    put(kClear);
    for (uint8_t p : pixels) {
        if (run == 250) {
            put(kClear);
            run = 0;
        }
        put(p);
        ++run;
    }
    put(kEnd);
    // Example: 600 pixels make 604 codes (three clears and an end code), or 5436 bits: 679 full
    // bytes plus this last half-filled one.
    if (bits > 0) bytes.append(static_cast<char>(acc & 0xff));
    QByteArray blocks;
    // Each sub-block is a length byte and at most 255 bytes; the zero byte after the loop ends the
    // image data.
    for (qsizetype i = 0; i < bytes.size(); i += 255) {
        const QByteArray part = bytes.mid(i, 255);
        blocks.append(static_cast<char>(part.size()));
        blocks.append(part);
    }
    blocks.append('\0');
    return blocks;
}

}  // namespace

bool WriteGif(const QString& path, const std::vector<GifFrame>& frames) {
    if (frames.empty()) return false;
    // Every frame is read with the first frame's width and height, so later frames must be at
    // least that large.
    const int w = frames[0].image.width(), h = frames[0].image.height();
    QByteArray out("GIF89a");
    Put16(out, w);
    Put16(out, h);
    out.append(static_cast<char>(0xF7));  // global table of 256 entries
    out.append('\0');
    out.append('\0');
    const std::vector<QRgb> palette = Palette(frames);
    for (QRgb c : palette) {
        out.append(static_cast<char>(qRed(c)));
        out.append(static_cast<char>(qGreen(c)));
        out.append(static_cast<char>(qBlue(c)));
    }
    // Introducer, label, block length 11, the 11-byte identifier, then a 3-byte sub-block whose
    // 16-bit loop count follows.
    out.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01", 16);
    Put16(out, 0);  // loop for ever
    out.append('\0');
    for (const GifFrame& f : frames) {
        const QImage img = f.image.convertToFormat(QImage::Format_RGB32);
        out.append("\x21\xF9\x04\x04", 4);  // graphic control: keep the frame, no transparency
        // Delay is in hundredths of a second: 300 ms becomes 30.
        Put16(out, f.delayMs / 10);
        out.append('\0');
        out.append('\0');
        // The image descriptor covers the whole canvas from 0,0, with no local table and no
        // interlace; the 8 after it is the LZW minimum code size.
        out.append(',');
        Put16(out, 0);
        Put16(out, 0);
        Put16(out, w);
        Put16(out, h);
        out.append('\0');
        out.append('\x08');
        std::vector<uint8_t> pixels;
        pixels.reserve(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            for (int x = 0; x < w; ++x) pixels.push_back(Nearest(palette, line[x]));
        }
        out.append(Lzw(pixels));
    }
    out.append(';');
    QFile file(path);
    // False when opening fails or fewer bytes were written than were built.
    return file.open(QIODevice::WriteOnly) && file.write(out) == out.size();
}
