#include "telvaro/maintenance/upgrade/rtf_text.h"

#include <QHash>

#include <vector>

namespace telvaro::maintenance {

namespace {

// Braces nested deeper than this end the scan, and the text gathered so far is returned.
constexpr int kMaxDepth = 200;

// Windows-1252 0x80..0x9F; the rest of the code page is Latin-1.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

QChar FromCp1252(unsigned char byte) {
    // Only the 32 bytes from 0x80 to 0x9F differ from Latin-1; every other byte maps to the code
    // point of the same number.
    return byte >= 0x80 && byte < 0xA0 ? QChar(kCp1252High[byte - 0x80]) : QChar(byte);
}

// Groups whose text is not part of the document.
bool IsSkippedDestination(const QByteArray& word) {
    static const char* const kWords[] = {"fonttbl",
                                         "colortbl",
                                         "stylesheet",
                                         "info",
                                         "pict",
                                         "object",
                                         "header",
                                         "headerl",
                                         "headerr",
                                         "headerf",
                                         "footer",
                                         "footerl",
                                         "footerr",
                                         "footerf",
                                         "footnote",
                                         "fldinst",
                                         "listtable",
                                         "listoverridetable",
                                         "rsidtbl",
                                         "generator",
                                         "xmlnstbl",
                                         "themedata",
                                         "colorschememapping",
                                         "latentstyles",
                                         "datastore",
                                         "filetbl",
                                         "revtbl",
                                         "pgdsctbl",
                                         "private"};
    for (const char* w : kWords)
        if (word == w) return true;
    return false;
}

const QHash<QByteArray, QString>& Symbols() {
    // Control words that stand for text; a word that is neither here nor handled in Word adds
    // nothing.
    static const QHash<QByteArray, QString> symbols = {{"par", "\n"},
                                                       {"line", "\n"},
                                                       {"sect", "\n"},
                                                       {"page", "\n"},
                                                       {"row", "\n"},
                                                       {"cell", "\t"},
                                                       {"tab", "\t"},
                                                       {"emdash", u"\u2014"_qs},
                                                       {"endash", u"\u2013"_qs},
                                                       {"bullet", u"\u2022"_qs},
                                                       {"lquote", u"\u2018"_qs},
                                                       {"rquote", u"\u2019"_qs},
                                                       {"ldblquote", u"\u201C"_qs},
                                                       {"rdblquote", u"\u201D"_qs},
                                                       {"emspace", " "},
                                                       {"enspace", " "},
                                                       {"qmspace", " "}};
    return symbols;
}

struct Group {
    // skip is inherited by nested groups, so everything inside a skipped destination stays out of
    // the output.
    bool skip = false;
    int uc = 1;  // characters that stand in for each \uN
};

class Reader {
  public:
    explicit Reader(const QByteArray& in) : in_(in) {}

    QString Run() {
        // The outermost state is never popped, so groups_.back() stays valid even after unbalanced
        // closing braces.
        groups_.push_back({});
        while (pos_ < in_.size()) {
            const char c = in_[pos_++];
            switch (c) {
                case '{':
                    if (groups_.size() >= kMaxDepth) return out_;
                    groups_.push_back(groups_.back());
                    // continue bypasses the reset below, so only the token right after the brace
                    // sees groupStart_ as true.
                    groupStart_ = true;
                    continue;
                case '}':
                    if (groups_.size() > 1) groups_.pop_back();
                    break;
                case '\\':
                    Control();
                    break;
                case '\r':
                case '\n':
                    break;
                default:
                    Text(FromCp1252(static_cast<unsigned char>(c)));
            }
            groupStart_ = false;
        }
        return out_;
    }

  private:
    void Text(QChar c) {
        if (pendingSkip_ > 0) {
            --pendingSkip_;
            return;
        }
        if (!groups_.back().skip) out_ += c;
    }

    void Control() {
        if (pos_ >= in_.size()) return;
        const char c = in_[pos_];
        // A control symbol: a backslash followed by one non-letter.
        if (!IsAlpha(c)) {
            ++pos_;
            switch (c) {
                case '\'': {
                    bool ok = false;
                    // Two hex digits give one code-page byte; for example, \'e9 appends U+00E9.
                    // Invalid digits drop the character but still consume two bytes.
                    const int byte = in_.mid(pos_, 2).toInt(&ok, 16);
                    pos_ += 2;
                    if (ok) Text(FromCp1252(static_cast<unsigned char>(byte)));
                    break;
                }
                case '*':
                    // After \* the rest of the current group is dropped, whatever destination word
                    // follows.
                    groups_.back().skip = true;
                    break;
                case '~':
                    Text(QChar(0x00A0));
                    break;
                case '_':
                    Text(u'-');
                    break;
                case '-':
                    break;
                case '\r':
                case '\n':
                    Text(u'\n');
                    break;
                default:  // \\ \{ \} and other symbols stand for themselves
                    Text(QChar::fromLatin1(c));
            }
            return;
        }
        // Captured before reading on, because the destination test in Word needs to know whether
        // this word came first in its group.
        const bool atGroupStart = groupStart_;
        QByteArray word;
        while (pos_ < in_.size() && IsAlpha(in_[pos_]) && word.size() < 32) word += in_[pos_++];
        bool hasParam = false;
        bool negative = false;
        long long param = 0;
        if (pos_ < in_.size() && in_[pos_] == '-') {
            negative = true;
            ++pos_;
        }
        while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
            // Digits beyond about ten are still consumed but no longer added, so the value stays
            // bounded.
            if (param < 1000000000) param = param * 10 + (in_[pos_] - '0');
            hasParam = true;
            ++pos_;
        }
        if (negative) param = -param;
        // One space after a control word is its delimiter, not text.
        if (pos_ < in_.size() && in_[pos_] == ' ') ++pos_;
        Word(word, hasParam, param, atGroupStart);
    }

    void Word(const QByteArray& word, bool hasParam, long long param, bool atGroupStart) {
        if (atGroupStart && IsSkippedDestination(word)) {
            groups_.back().skip = true;
            return;
        }
        if (word == "u" && hasParam) {
            const long long unit = param < 0 ? param + 65536 : param;
            pendingSkip_ = 0;
            if (unit >= 0 && unit <= 0xFFFF) Text(QChar(static_cast<char16_t>(unit)));
            pendingSkip_ = groups_.back().uc;
            return;
        }
        if (word == "uc" && hasParam) {
            // Clamped to 0..10 and kept per group, so it reverts when the group closes.
            groups_.back().uc = static_cast<int>(qBound(0LL, param, 10LL));
            return;
        }
        if (word == "bin" && hasParam && param > 0) {
            // Skips the binary payload, but never past the end of the input.
            pos_ += qMin<qsizetype>(param, in_.size() - pos_);
            return;
        }
        const auto symbol = Symbols().constFind(word);
        if (symbol != Symbols().constEnd() && !groups_.back().skip) {
            // A symbol also ends any pending fallback skip.
            pendingSkip_ = 0;
            out_ += *symbol;
        }
    }

    static bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

    // Refers to the caller's array, so the Reader must not outlive it.
    const QByteArray& in_;
    qsizetype pos_ = 0;
    std::vector<Group> groups_;
    bool groupStart_ = false;
    int pendingSkip_ = 0;
    QString out_;
};

}  // namespace

QString RtfToText(const QByteArray& rtf) {
    // Input without the RTF header is taken as UTF-8 text.
    if (!rtf.startsWith("{\\rtf")) return QString::fromUtf8(rtf);
    return Reader(rtf).Run();
}

}  // namespace telvaro::maintenance
