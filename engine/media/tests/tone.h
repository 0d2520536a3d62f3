// Test tones and their measures: SNR against a reference, and the strength of one frequency.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace telvaro::media::test {

inline std::vector<int16_t> Tone(double hz, int samples, double amplitude = 8000, int phase0 = 0) {
    std::vector<int16_t> out(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        out[static_cast<size_t>(i)] = static_cast<int16_t>(
            std::lround(amplitude * std::sin(2 * M_PI * hz * (i + phase0) / 8000.0)));
    }
    return out;
}

// SNR in dB of `got` against `ref`, at the best delay of `got` up to `max_delay` samples and
// the least-squares gain (so a codec's delay and level change do not count as noise).
inline double SnrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& got,
                    int max_delay = 80) {
    double best = -1e9;
    for (int d = 0; d <= max_delay; ++d) {
        double rr = 0, rg = 0, gg = 0;
        for (size_t i = 0; i + static_cast<size_t>(d) < got.size() && i < ref.size(); ++i) {
            double r = ref[i], g = got[i + static_cast<size_t>(d)];
            rr += r * r, rg += r * g, gg += g * g;
        }
        if (rr <= 0 || gg <= 0) continue;
        double gain = rg / gg;
        double noise = rr - 2 * gain * rg + gain * gain * gg;
        best = std::max(best, 10 * std::log10(rr / std::max(noise, 1e-9)));
    }
    return best;
}

// Goertzel power of `hz` over the samples, normalised so a full sine of amplitude A gives A.
inline double ToneLevel(const int16_t* pcm, size_t n, double hz) {
    double k = 2 * std::cos(2 * M_PI * hz / 8000.0), s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        double s0 = pcm[i] + k * s1 - s2;
        s2 = s1, s1 = s0;
    }
    double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

inline double Rms(const int16_t* pcm, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(pcm[i]) * pcm[i];
    return n ? std::sqrt(sum / static_cast<double>(n)) : 0;
}

// The frequency with the strongest Goertzel level among 50 Hz steps from 100 to 3900 Hz.
inline double DominantHz(const int16_t* pcm, size_t n) {
    double best_hz = 0, best = -1;
    for (double hz = 100; hz < 4000; hz += 50) {
        double level = ToneLevel(pcm, n, hz);
        if (level > best) best = level, best_hz = hz;
    }
    return best_hz;
}

}  // namespace telvaro::media::test
