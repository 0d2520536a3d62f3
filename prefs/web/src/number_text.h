// Numbers at the start of a reply's text, read the same way whatever the locale.
#pragma once

#include <QByteArray>

#include <algorithm>
#include <limits>
#include <optional>

namespace telvaro::prefs {

// The decimal integer that opens `text` (after blanks, with an optional sign); nullopt when none.
inline std::optional<int> LeadingInt(const QByteArray& text) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'),
                                    std::numeric_limits<int>::max() + 1LL);
    value = negative ? -value : value;
    value = std::max<long long>(value, std::numeric_limits<int>::min());
    return static_cast<int>(std::min<long long>(value, std::numeric_limits<int>::max()));
}

// The decimal number (digits, an optional fraction) that opens `text`; 0 when none.
inline double LeadingNumber(const QByteArray& text) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const qsizetype start = i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i < text.size() && text[i] == '.') ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    bool ok = false;
    const double value = text.mid(start, i - start).toDouble(&ok);
    return ok ? value : 0.0;
}

}  // namespace telvaro::prefs
