#include "thulcara/log_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// fast_float (header only) where the build finds it; std::from_chars else.
#if defined(__has_include)
#if __has_include(<fast_float/fast_float.h>)
#include <fast_float/fast_float.h>
#define THULCARA_HSI_HAVE_FAST_FLOAT 1
#endif
#endif
#ifndef THULCARA_HSI_HAVE_FAST_FLOAT
#define THULCARA_HSI_HAVE_FAST_FLOAT 0
#endif

namespace thulcara {

namespace {

constexpr double kDegreesToRadians = 3.141592653589793 / 180.0;
constexpr double kLargest = std::numeric_limits<double>::max();  // finite bound
constexpr std::size_t kShownFieldLength = 40;   // longer fields are cut in messages
constexpr std::size_t kFoundColumnsShown = 24;  // header names listed in a message

// Output slots of one row: where each needed column's number goes.
enum Slot : int {
    kMagnetic = 0,  // 0..2
    kAttitude = 3,  // 3..5: yaw, pitch, roll or the accelerometer
    kGyro = 6,      // 6..8
    kTime = 9,
    kSlotCount = 10,
    kUnused = -1
};

// ---- names -------------------------------------------------------------------

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

/// A header name as it is compared: lower case, without separators, quotes
/// or a bracketed part; the bracketed part (a unit) is returned in unit.
std::string normalisedName(std::string_view name, std::string* unit = nullptr) {
    std::string out;
    int depth = 0;
    for (char c : name) {
        if (c == '(' || c == '[') {
            ++depth;
            continue;
        }
        if (c == ')' || c == ']') {
            depth = depth > 0 ? depth - 1 : 0;
            continue;
        }
        if (depth > 0) {
            if (unit != nullptr && !isBlank(c)) unit->push_back(lowerAscii(c));
            continue;
        }
        if (c == '_' || c == '-' || c == '.' || c == ' ' || c == '\t' || c == '"') continue;
        out.push_back(lowerAscii(c));
    }
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

/// Levenshtein distance of two short names.
std::size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Normalised aliases of each vector role's axis, and of time by scale.
struct AliasTable {
    std::array<std::vector<std::string>, kTime> names;  // per slot (attitude slots: yaw/pitch/roll)
    std::array<std::vector<std::string>, 3> accelerometer;
    std::vector<std::pair<std::string, double>> time;  // name, seconds per unit

    AliasTable() {
        const char axes[3] = {'x', 'y', 'z'};
        for (int k = 0; k < 3; ++k) {
            for (const char* stem : {"mag", "m", "magn", "magnetometer", "magnetic", "compass"}) {
                names[kMagnetic + k].push_back(std::string(stem) + axes[k]);
            }
            for (const char* stem : {"acc", "a", "accel", "accelerometer", "acceleration"}) {
                accelerometer[k].push_back(std::string(stem) + axes[k]);
            }
            for (const char* stem : {"gyro", "g", "gyr", "gyroscope", "omega"}) {
                names[kGyro + k].push_back(std::string(stem) + axes[k]);
            }
        }
        names[kAttitude + 0] = {"yaw", "psi"};
        names[kAttitude + 1] = {"pitch", "theta"};
        names[kAttitude + 2] = {"roll", "phi"};
        for (const char* n : {"time", "t", "timestamp", "seconds", "sec", "times", "timesec",
                              "timestamps"}) {
            time.emplace_back(n, 1.0);
        }
        for (const char* n : {"timems", "timestampms", "ms", "millis", "milliseconds"}) {
            time.emplace_back(n, 1e-3);
        }
        for (const char* n : {"timeus", "timestampus", "us", "micros", "microseconds"}) {
            time.emplace_back(n, 1e-6);
        }
        for (const char* n : {"timens", "timestampns", "ns", "nanos", "nanoseconds"}) {
            time.emplace_back(n, 1e-9);
        }
    }
};

/// Seconds per unit of a bracketed time unit ("ms", "s", "us", "µs"), or 0.
double secondsPerUnit(std::string_view unit) {
    if (unit == "s" || unit == "sec" || unit == "seconds") return 1.0;
    if (unit == "ms") return 1e-3;
    if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1e-6;
    if (unit == "ns") return 1e-9;
    return 0.0;
}

const char* kCanonical[kSlotCount] = {"mag_x", "mag_y", "mag_z", "yaw", "pitch",
                                      "roll",  "gyro_x", "gyro_y", "gyro_z", "time"};
const char* kAccelerometerCanonical[3] = {"acc_x", "acc_y", "acc_z"};

// ---- lines and fields ----------------------------------------------------------

std::string_view trimBlanks(std::string_view field, char delimiter) {
    const auto trimmed = [delimiter](char c) { return (c == ' ' || c == '\t') && c != delimiter; };
    while (!field.empty() && trimmed(field.front())) field.remove_prefix(1);
    while (!field.empty() && trimmed(field.back())) field.remove_suffix(1);
    return field;
}

/// Iterates over the lines of text, yielding each with its 1-based number and
/// offset. Lines end at LF (with any CRs before it stripped) or, when the
/// first line ends with a lone CR, at CR (an LF right after it is part of
/// the same line end).
class LineCursor {
public:
    LineCursor(std::string_view text, std::size_t start) : text_(text), position_(start) {
        const std::size_t first = text.find_first_of("\r\n", start);
        if (first != std::string_view::npos && text[first] == '\r') {
            std::size_t after = first;
            while (after < text.size() && text[after] == '\r') ++after;
            carriageReturnLines_ = after >= text.size() || text[after] != '\n';
        }
    }

    /// How many lines are left, for reserving the output once: counted
    /// exactly in a short text; in a long one estimated from the mean length
    /// of kProbes lines spread over it, with 1/8 to spare (a log whose lines
    /// vary more only makes its vectors grow as usual). Counting a long text
    /// would cost a tenth of its parse.
    [[nodiscard]] std::size_t linesLeft() const {
        constexpr std::size_t kExactBelow = 1 << 16;  // bytes
        constexpr std::size_t kProbes = 32;
        const char terminator = carriageReturnLines_ ? '\r' : '\n';
        // position_ is one past the end after the last line.
        const std::size_t from = std::min(position_, text_.size());
        const std::size_t remaining = text_.size() - from;
        if (remaining < kExactBelow) {
            return static_cast<std::size_t>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(from),
                                                       text_.end(), terminator)) + 1;
        }
        std::size_t sampled = 0;
        std::size_t lines = 0;
        for (std::size_t k = 0; k < kProbes; ++k) {
            // The line after the one the probe falls in.
            const std::size_t probe = from + k * (remaining / kProbes);
            const std::size_t start = text_.find(terminator, probe);
            if (start == std::string_view::npos) break;
            const std::size_t stop = text_.find(terminator, start + 1);
            if (stop == std::string_view::npos) break;
            sampled += stop - start;
            ++lines;
        }
        if (lines == 0 || sampled == 0) return remaining / 2 + 1;
        const std::size_t estimate = remaining / (sampled / lines > 0 ? sampled / lines : 1);
        return estimate + estimate / 8 + 16;
    }

    /// Next line without its line end; false at the end of the text.
    bool next(std::string_view& line, std::size_t& lineNumber, std::size_t& offset) {
        if (position_ >= text_.size()) return false;
        const char terminator = carriageReturnLines_ ? '\r' : '\n';
        const char* begin = text_.data() + position_;
        const void* found = std::memchr(begin, terminator, text_.size() - position_);
        const std::size_t stop =
            found == nullptr ? text_.size()
                             : static_cast<std::size_t>(static_cast<const char*>(found) - text_.data());
        offset = position_;
        line = text_.substr(position_, stop - position_);
        position_ = stop + 1;
        if (carriageReturnLines_) {
            if (position_ < text_.size() && text_[position_] == '\n') ++position_;
        } else {
            while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        lineNumber = ++number_;
        return true;
    }

    [[nodiscard]] std::size_t linesRead() const { return number_; }

private:
    std::string_view text_;
    std::size_t position_ = 0;
    std::size_t number_ = 0;
    bool carriageReturnLines_ = false;
};

bool isSkippedLine(std::string_view line) {
    if (line.empty() || line.front() == '#') return true;
    if (!isBlank(line.front())) return false;
    return std::all_of(line.begin(), line.end(), isBlank);
}

char separatorOf(Delimiter delimiter) {
    switch (delimiter) {
        case Delimiter::Semicolon: return ';';
        case Delimiter::Tab: return '\t';
        case Delimiter::Whitespace: return ' ';
        case Delimiter::Comma:
        case Delimiter::Detect: break;
    }
    return ',';
}

Delimiter detectDelimiter(std::string_view line) {
    const auto count = [line](char c) { return std::count(line.begin(), line.end(), c); };
    const std::ptrdiff_t commas = count(',');
    const std::ptrdiff_t semicolons = count(';');
    const std::ptrdiff_t tabs = count('\t');
    if (commas == 0 && semicolons == 0 && tabs == 0) {
        const std::string_view trimmed = trimBlanks(line, '\0');
        return trimmed.find(' ') != std::string_view::npos ? Delimiter::Whitespace
                                                           : Delimiter::Comma;
    }
    if (commas >= semicolons && commas >= tabs) return Delimiter::Comma;
    return semicolons >= tabs ? Delimiter::Semicolon : Delimiter::Tab;
}

/// Splits one line into trimmed fields (views into line).
std::vector<std::string_view> splitFields(std::string_view line, Delimiter delimiter) {
    std::vector<std::string_view> fields;
    if (delimiter == Delimiter::Whitespace) {
        std::size_t i = 0;
        while (true) {
            while (i < line.size() && isBlank(line[i])) ++i;
            if (i >= line.size()) return fields;
            const std::size_t start = i;
            while (i < line.size() && !isBlank(line[i])) ++i;
            fields.push_back(line.substr(start, i - start));
        }
    }
    const char separator = separatorOf(delimiter);
    std::size_t start = 0;
    while (true) {
        const std::size_t stop = line.find(separator, start);
        if (stop == std::string_view::npos) {
            fields.push_back(trimBlanks(line.substr(start), separator));
            return fields;
        }
        fields.push_back(trimBlanks(line.substr(start, stop - start), separator));
        start = stop + 1;
    }
}

std::string_view withoutQuotes(std::string_view name) {
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        name = name.substr(1, name.size() - 2);
    }
    return name;
}

std::string shownField(std::string_view field) {
    return field.size() > kShownFieldLength
               ? std::string(field.substr(0, kShownFieldLength)) + "..."
               : std::string(field);
}

/// Reads the longest number at [p, end) in from_chars's general format into
/// value; returns the end of it, or nullptr when there is none (or it is out
/// of the double range).
/// The number the first L decimal digits at p stand for (0 ≤ L ≤ 8), with L
/// the length of the run of digits at p, at most 8; p must have 8 bytes to
/// read. Eight bytes at a time (the first character in the lowest byte):
/// once '0' is taken from every byte, the digits before the first other
/// character are exact (no borrow reaches them), and the word shifted so
/// that they end at its top byte holds them with zeros before them, which
/// the pairwise multiply-adds combine into their value.
inline int readDigitRun(const char* p, std::uint64_t& number) {
    std::uint64_t x = 0;
    for (int k = 0; k < 8; ++k) {
        x |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[k])) << (8 * k);
    }
    const std::uint64_t d = x - 0x3030303030303030;
    // A byte above 9 (a character that is not a digit) sets its top bit
    // here; only bytes after the first such one can see a carry.
    const std::uint64_t other = ((d + 0x7676767676767676) | d) & 0x8080808080808080;
    const int length = other == 0 ? 8 : __builtin_ctzll(other) / 8;
    if (length == 0) {
        number = 0;
        return 0;
    }
    std::uint64_t v = length == 8 ? d : d << (8 * (8 - length));
    v = (v * 10) + (v >> 8);
    v = (((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
         (((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
        32;
    number = v;
    return length;
}

/// The common field of a log, an optional '-', at most 15 digits with at most
/// one '.' and no exponent, read by Clinger's fast path: its digits w < 10^15
/// < 2^53 and 10^f (f ≤ 15 fraction digits) are exact doubles, so w / 10^f,
/// one IEEE division, is the correctly rounded value, the number from_chars
/// reads (W. D. Clinger, "How to read floating point numbers accurately",
/// PLDI 1990). Returns the end of the number, or nullptr for any other text
/// (more digits, an exponent, no digit), which the general path reads.
inline const char* readShortDecimal(const char* p, const char* end, double& value) {
    static constexpr std::uint64_t kTens[9] = {1,      10,      100,      1000,     10000,
                                               100000, 1000000, 10000000, 100000000};
    static constexpr double kPowersOfTen[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* q = p;
    const bool negative = q < end && *q == '-';
    if (negative) ++q;
    std::uint64_t w = 0;
    int count = 0;
    // Reads a run of digits into w; false once there are more than 15.
    const auto run = [&](int& length) {
        length = 0;
        for (;;) {
            std::uint64_t number = 0;
            int l = 0;
            if (end - q >= 8) {
                l = readDigitRun(q, number);
            } else {
                while (l < 8 && q + l < end && static_cast<unsigned>(q[l]) - '0' <= 9) {
                    number = number * 10 + static_cast<unsigned>(q[l] - '0');
                    ++l;
                }
            }
            if (count + l > 15) return false;
            w = w * kTens[l] + number;
            count += l;
            length += l;
            q += l;
            if (l < 8) return true;
        }
    };
    int integer = 0;
    int fraction = 0;
    if (!run(integer)) return nullptr;
    if (q < end && *q == '.') {
        ++q;
        if (!run(fraction)) return nullptr;
    }
    if (count == 0 || (q < end && (*q == 'e' || *q == 'E'))) return nullptr;
    const double magnitude =
        fraction > 0 ? static_cast<double>(w) / kPowersOfTen[fraction] : static_cast<double>(w);
    value = negative ? -magnitude : magnitude;
    return q;
}

/// The digits of a short decimal in a sixteen-byte window, where the text
/// has at least seventeen bytes from p to its end (limit): an optional '-',
/// then digits with at most one '.', 1 to 15 digits in all, no exponent, and
/// the number ending within the window and not past end (the line end,
/// itself a non-digit byte where the text goes on). The same number as
/// readShortDecimal (the same digits w and one division w / 10^f), without
/// its loop over runs of digits: the sixteen bytes are classified at once
/// (SSE2 compares, or byte by byte in two words where no borrow crosses a
/// byte), the '.' is cut out by taking the bytes after it from the window
/// one byte further on, the digits are moved to the top of the window and
/// its two halves are combined eight digits at a time, independently. The
/// end of the number, on which the next field's start waits, comes from the
/// classification alone. Returns nullptr where readShortDecimal decides.
#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 Window;

inline Window windowAt(const char* q) {
    std::uint64_t word[2];
    std::memcpy(word, q, 16);
    return static_cast<Window>(word[0]) | (static_cast<Window>(word[1]) << 64);
}

/// Bit k set: byte k of the sixteen at q is not a decimal digit.
inline unsigned nonDigitMask(const char* q) {
#if defined(__SSE2__)
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const __m128i t = _mm_sub_epi8(x, _mm_set1_epi8('0'));
    const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t);
    return ~static_cast<unsigned>(_mm_movemask_epi8(digit)) & 0xFFFFU;
#else
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    std::uint64_t word[2];
    std::memcpy(word, q, 16);
    // A digit is ASCII, at least '0' and at most '9'; the high bit of each
    // byte is set (or cleared) first, so that no subtraction borrows from
    // its neighbour.
    const auto packed = [](std::uint64_t x) {
        const std::uint64_t atLeastZero = ((x | kHigh) - 0x30 * kOnes) & kHigh;
        const std::uint64_t atMostNine = ((0x39 * kOnes | kHigh) - (x & ~kHigh)) & kHigh;
        const std::uint64_t other = ~(atLeastZero & atMostNine & ~x) & kHigh;
        // Each byte's high bit moved to bit (byte index): the products'
        // bits never meet, so nothing carries into the top byte.
        return static_cast<unsigned>(((other >> 7) * 0x0102040810204080) >> 56);
    };
    return packed(word[0]) | (packed(word[1]) << 8);
#endif
}

inline const char* readWindowDecimal(const char* p, const char* end, const char* limit,
                                     double& value) {
    static constexpr double kPowersOfTen[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    if (limit - p < 18) return nullptr;
    const bool negative = *p == '-';
    const char* const q = p + (negative ? 1 : 0);
    const unsigned mask = nonDigitMask(q);
    if (mask == 0) return nullptr;  // sixteen digits or more
    const int first = __builtin_ctz(mask);
    int digits = first;
    int fraction = 0;
    int stop = first;
    Window joined = windowAt(q);
    if (q[first] == '.') {
        const unsigned rest = mask & (~1U << first);  // non-digits after the '.'
        if (rest == 0) return nullptr;
        stop = __builtin_ctz(rest);
        fraction = stop - first - 1;
        digits = stop - 1;
        // The bytes before the '.' from the window, those after it from the
        // window one byte on.
        const Window before = (static_cast<Window>(1) << (8 * first)) - 1;
        joined = (joined & before) | (windowAt(q + 1) & ~before);
    }
    if (digits == 0 || digits > 15 || q[stop] == 'e' || q[stop] == 'E' || q + stop > end) {
        return nullptr;
    }
    // The digits' values at the top of the window, zeros before them.
    constexpr std::uint64_t kLowNibbles = 0x0F0F0F0F0F0F0F0F;
    const Window values = (joined & ((static_cast<Window>(kLowNibbles) << 64) | kLowNibbles))
                          << (8 * (16 - digits));
    const auto eight = [](std::uint64_t v) {
        v = (v * 10) + (v >> 8);
        return (((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
                (((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
               32;
    };
    const std::uint64_t w = eight(static_cast<std::uint64_t>(values)) * 100000000 +
                            eight(static_cast<std::uint64_t>(values >> 64));
    const double magnitude =
        fraction > 0 ? static_cast<double>(w) / kPowersOfTen[fraction] : static_cast<double>(w);
    value = negative ? -magnitude : magnitude;
    return q + stop;
}
#endif

const char* readDouble(const char* p, const char* end, double& value) {
    if (const char* stop = readShortDecimal(p, end, value)) [[likely]] {
        return stop;
    }
#if THULCARA_HSI_HAVE_FAST_FLOAT
    // fast_float reads from_chars's grammar to the same correctly rounded
    // double, faster, except out of range: it gives ±infinity for an
    // overflow and 0 for an underflow where from_chars reports no number.
    // Those two results go to from_chars, so the reader takes the same
    // numbers (and refuses the same fields) with either.
    {
        const auto [stop, status] = fast_float::from_chars(p, end, value);
        if (status == std::errc() && value != 0.0 && std::fabs(value) <= kLargest) [[likely]] {
            return stop;
        }
    }
#endif
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    const auto [stop, status] = std::from_chars(p, end, value);
    return status == std::errc() ? stop : nullptr;
#else
    // Standard libraries without floating-point from_chars (the WebAssembly
    // build's): strtod, correctly rounded like from_chars, on a copy of the
    // token, held to from_chars's grammar (no leading white space or sign
    // handled here, no hexadecimal); the locale is the "C" one there.
    const char* stop = p;
    while (stop < end && *stop != ',' && *stop != ';' && !isBlank(*stop)) {
        if (*stop == 'x' || *stop == 'X' || *stop == '\n' || *stop == '\r' || *stop == '\v' ||
            *stop == '\f') {
            return nullptr;
        }
        ++stop;
    }
    if (stop == p || *p == '+') return nullptr;
    const std::string spelled(p, stop);
    char* parsed = nullptr;
    errno = 0;
    value = std::strtod(spelled.c_str(), &parsed);
    if (errno == ERANGE || parsed == spelled.c_str()) return nullptr;
    return p + (parsed - spelled.c_str());
#endif
}

/// Parses one number at p (before end), skipping the blanks around it.
/// Returns the position after the trailing blanks, or nullptr when the field
/// is not a finite number or does not end at a separator or the line end.
const char* readNumber(const char* p, const char* end, char separator, bool whitespace,
                       double& value) {
    const bool tabIsBlank = separator != '\t';
    while (p < end && (*p == ' ' || (tabIsBlank && *p == '\t'))) ++p;
    if (p < end && *p == '+') {
        ++p;  // from_chars rejects a leading '+'
        if (p < end && (*p == '+' || *p == '-')) return nullptr;
    }
    const char* const stop = readDouble(p, end, value);
    if (stop == nullptr || stop == p || !std::isfinite(value)) return nullptr;
    p = stop;
    if (whitespace) {
        return p == end || isBlank(*p) ? p : nullptr;
    }
    while (p < end && (*p == ' ' || (tabIsBlank && *p == '\t'))) ++p;
    return p == end || *p == separator ? p : nullptr;
}

/// The text of field `index` of line (for messages).
std::string_view fieldText(std::string_view line, Delimiter delimiter, std::size_t index) {
    const std::vector<std::string_view> fields = splitFields(line, delimiter);
    return index < fields.size() ? fields[index] : std::string_view{};
}

// ---- rows ----------------------------------------------------------------------

constexpr std::size_t kNoField = std::numeric_limits<std::size_t>::max();

/// What a row scan found: the number of fields, the first field that is
/// not a finite number (kNoField when none), and whether an optional time
/// field failed.
struct RowScan {
    std::size_t fields = 0;
    std::size_t badField = kNoField;
    bool timeBad = false;

    /// A field that does not read: the time column when it may be left
    /// empty, otherwise the row's first bad field.
    void unreadable(int slot, bool timeRequired, std::size_t field) {
        if (slot == kTime && !timeRequired) {
            timeBad = true;
        } else if (badField == kNoField) {
            badField = field;
        }
    }
};

/// The general path of one field: blanks, a '+', or text that is not a
/// number. Kept out of line so that the scan loop stays small.
[[gnu::noinline]] const char* readFieldSlowly(const char* p, const char* end, char separator,
                                              bool whitespace, double& value) {
    return readNumber(p, end, separator, whitespace, value);
}

/// Scans a separator-delimited row [p, end) of a text that ends at limit:
/// the planned fields' numbers go to values[slot]. The common field, a bare
/// number ending at the separator or the line end, is read in one go and no
/// search (the bytes up to limit may be read past end).
inline RowScan scanDelimitedRow(const char* p, const char* const end, const char* const limit,
                                char separator,
                                const int* slotOfField, std::size_t fieldCount, bool timeRequired,
                                double* values) {
    RowScan scan;
    std::size_t field = 0;
    while (true) {
        const int slot = field < fieldCount ? slotOfField[field] : kUnused;
        if (slot != kUnused) {
            double& value = values[slot];
#if defined(__SIZEOF_INT128__)
            // A short decimal is finite and starts with neither a blank nor
            // a '+': only where it ends is left to check.
            const char* after = readWindowDecimal(p, end, limit, value);
            if (after == nullptr || (after != end && *after != separator)) [[unlikely]] {
                after = readDouble(p, end, value);
                if (after == nullptr || after == p || !(std::fabs(value) <= kLargest) ||
                    (after != end && *after != separator) || *p == ' ' || *p == '+') {
                    after = readFieldSlowly(p, end, separator, false, value);
                }
            }
#else
            const char* after = readDouble(p, end, value);
            if (after == nullptr || after == p || !(std::fabs(value) <= kLargest) ||
                (after != end && *after != separator) || *p == ' ' || *p == '+') [[unlikely]] {
                after = readFieldSlowly(p, end, separator, false, value);
            }
#endif
            if (after == nullptr) [[unlikely]] {
                scan.unreadable(slot, timeRequired, field);
            } else {
                p = after;
            }
        }
        ++field;
        if (p == end) break;
        if (*p != separator) {
            const void* next = std::memchr(p, separator, static_cast<std::size_t>(end - p));
            if (next == nullptr) break;
            p = static_cast<const char*>(next);
        }
        ++p;
    }
    scan.fields = field;
    return scan;
}

/// Scans a row of fields separated by runs of blanks, as scanDelimitedRow.
RowScan scanWhitespaceRow(const char* p, const char* const end, const int* slotOfField,
                          std::size_t fieldCount, bool timeRequired, double* values) {
    RowScan scan;
    std::size_t field = 0;
    while (true) {
        while (p < end && isBlank(*p)) ++p;
        if (p == end) break;
        const int slot = field < fieldCount ? slotOfField[field] : kUnused;
        if (slot != kUnused) {
            const char* after = readNumber(p, end, ' ', true, values[slot]);
            if (after == nullptr) {
                scan.unreadable(slot, timeRequired, field);
            } else {
                p = after;
            }
        }
        while (p < end && !isBlank(*p)) ++p;
        ++field;
    }
    scan.fields = field;
    return scan;
}

// ---- columns -------------------------------------------------------------------

struct ColumnPlan {
    std::array<int, kSlotCount> field{};  // 0-based field of each slot, -1 when unused
    AttitudeColumns attitude = AttitudeColumns::None;
    bool timeRequired = false;
    double secondsPerTimeUnit = 1.0;
    std::string timeNote;
};

struct Resolver {
    const std::vector<std::string_view>& header;  // names (empty strings without a header)
    bool hasHeader;
    std::vector<std::string> normalised;
    std::vector<std::string> units;
    const AliasTable& aliases;
    std::size_t headerLine;
    std::string error;
    std::size_t errorColumn = 0;

    Resolver(const std::vector<std::string_view>& names, bool withHeader, const AliasTable& table,
             std::size_t line)
        : header(names), hasHeader(withHeader), aliases(table), headerLine(line) {
        for (std::string_view name : names) {
            std::string unit;
            normalised.push_back(normalisedName(withoutQuotes(name), &unit));
            units.push_back(unit);
        }
    }

    /// True when name (normalised) is a name or alias of some role.
    bool isKnownName(const std::string& name) const {
        const auto in = [&name](const std::vector<std::string>& list) {
            return std::find(list.begin(), list.end(), name) != list.end();
        };
        return std::any_of(aliases.names.begin(), aliases.names.end(), in) ||
               std::any_of(aliases.accelerometer.begin(), aliases.accelerometer.end(), in) ||
               std::any_of(aliases.time.begin(), aliases.time.end(),
                           [&name](const auto& alias) { return alias.first == name; });
    }

    std::string foundList() const {
        std::string list;
        for (std::size_t i = 0; i < header.size() && i < kFoundColumnsShown; ++i) {
            if (i > 0) list += ", ";
            list += std::string(withoutQuotes(header[i]));
        }
        if (header.size() > kFoundColumnsShown) list += ", ...";
        return list;
    }

    /// The header name closest to any of names (normalised), or "".
    std::string closest(const std::vector<std::string>& names) const {
        std::size_t best = std::numeric_limits<std::size_t>::max();
        std::string bestName;
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (isKnownName(normalised[i])) continue;  // it is another role's column
            for (const std::string& alias : names) {
                std::size_t distance = editDistance(normalised[i], alias);
                if (normalised[i].size() > alias.size() &&
                    normalised[i].find(alias) != std::string::npos) {
                    distance = 0;  // the name with a prefix or suffix ("mag_x_raw")
                }
                const std::size_t allowed = std::max<std::size_t>(2, alias.size() / 2);
                if (distance <= allowed && distance < best && !normalised[i].empty()) {
                    best = distance;
                    bestName = std::string(withoutQuotes(header[i]));
                }
            }
        }
        return bestName;
    }

    void missing(const char* canonical, const char* purpose, const std::vector<std::string>& names,
                 const char* role) {
        error = "missing column '" + std::string(canonical) + "' (" + purpose + ")";
        if (!hasHeader) {
            error += ": a log without a header needs its columns by index, " + std::string(role) +
                     "=COL,COL,COL";
            return;
        }
        error += "; found " + (header.empty() ? std::string("no columns") : foundList());
        const std::string suggestion = closest(names);
        if (!suggestion.empty()) error += "; did you mean '" + suggestion + "'?";
        error += " (or choose the columns: " + std::string(role) + "=COL,COL,COL)";
    }

    /// Finds a column by its names; -1 when absent, -2 after an error.
    int byAliases(const std::vector<std::string>& names, const char* canonical) {
        int found = -1;
        for (std::size_t i = 0; i < normalised.size(); ++i) {
            if (std::find(names.begin(), names.end(), normalised[i]) == names.end()) continue;
            if (found >= 0) {
                errorColumn = i + 1;
                const std::string first(withoutQuotes(header[static_cast<std::size_t>(found)]));
                const std::string second(withoutQuotes(header[i]));
                error = first == second
                            ? "column '" + first + "' appears twice"
                            : "columns '" + first + "' (" + std::to_string(found + 1) + ") and '" +
                                  second + "' (" + std::to_string(i + 1) + ") both read as '" +
                                  canonical + "': choose one explicitly";
                return -2;
            }
            found = static_cast<int>(i);
        }
        return found;
    }

    /// Finds a column the caller named (a name or a 1-based index); -2 on error.
    int byChoice(const std::string& choice, const char* canonical) {
        const bool digits = !choice.empty() &&
                            std::all_of(choice.begin(), choice.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
        if (digits) {
            std::size_t index = 0;
            const auto [end, status] =
                std::from_chars(choice.data(), choice.data() + choice.size(), index);
            if (status != std::errc() || end != choice.data() + choice.size() || index == 0 ||
                index > header.size()) {
                error = "column " + choice + " (given for '" + canonical + "') does not exist: " +
                        (hasHeader ? "the header has " : "the first row has ") +
                        std::to_string(header.size()) + " columns";
                return -2;
            }
            return static_cast<int>(index - 1);
        }
        if (!hasHeader) {
            error = "column '" + choice + "' (given for '" + canonical +
                    "'): a log without a header takes columns by 1-based index only";
            return -2;
        }
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (equalsIgnoringCase(withoutQuotes(header[i]), choice)) return static_cast<int>(i);
        }
        const std::string wanted = normalisedName(choice);
        for (std::size_t i = 0; i < header.size(); ++i) {
            if (!wanted.empty() && normalised[i] == wanted) return static_cast<int>(i);
        }
        error = "missing column '" + choice + "' (given for '" + canonical + "'); found " +
                foundList();
        const std::string suggestion = closest({wanted});
        if (!suggestion.empty()) error += "; did you mean '" + suggestion + "'?";
        return -2;
    }

    /// Resolves the three columns of a vector role. Returns false on error
    /// (error set). present reports whether any of the three was found.
    bool triple(const std::array<std::string, 3>& choice,
                const std::array<const std::vector<std::string>*, 3>& names,
                const std::array<const char*, 3>& canonical, std::array<int, 3>& fields,
                bool& present) {
        present = false;
        for (std::size_t k = 0; k < 3; ++k) {
            fields[k] = choice[k].empty() ? (hasHeader ? byAliases(*names[k], canonical[k]) : -1)
                                          : byChoice(choice[k], canonical[k]);
            if (fields[k] == -2) return false;
            present = present || fields[k] >= 0;
        }
        return true;
    }
};

bool anyGiven(const std::array<std::string, 3>& choice) {
    return std::any_of(choice.begin(), choice.end(), [](const std::string& s) { return !s.empty(); });
}

}  // namespace

// ---- public helpers ---------------------------------------------------------------

std::string LogError::describe() const {
    std::string text = source;
    text += ':';
    text += std::to_string(line);
    if (column != 0) {
        text += ':';
        text += std::to_string(column);
    }
    text += ": ";
    text += message;
    return text;
}

char delimiterCharacter(Delimiter delimiter) { return separatorOf(delimiter); }

bool parseDelimiterName(std::string_view text, Delimiter& delimiter) {
    std::string name;
    for (char c : text) name.push_back(lowerAscii(c));
    if (name == "auto" || name == "detect") delimiter = Delimiter::Detect;
    else if (name == "comma" || name == ",") delimiter = Delimiter::Comma;
    else if (name == "semicolon" || name == ";") delimiter = Delimiter::Semicolon;
    else if (name == "tab" || name == "\t" || name == "\\t") delimiter = Delimiter::Tab;
    else if (name == "space" || name == "whitespace" || name == " ") delimiter = Delimiter::Whitespace;
    else return false;
    return true;
}

bool parseColumnSelection(std::string_view assignments, ColumnSelection& selection, std::string& error) {
    std::size_t i = 0;
    bool any = false;
    while (true) {
        while (i < assignments.size() && isBlank(assignments[i])) ++i;
        if (i >= assignments.size()) break;
        std::size_t stop = i;
        while (stop < assignments.size() && !isBlank(assignments[stop])) ++stop;
        const std::string_view assignment = assignments.substr(i, stop - i);
        i = stop;
        any = true;
        const std::size_t equals = assignment.find('=');
        if (equals == std::string_view::npos) {
            error = "column assignment '" + std::string(assignment) +
                    "' needs ROLE=COL (roles: mag, acc, gyro, ypr, time)";
            return false;
        }
        std::string role;
        for (char c : assignment.substr(0, equals)) role.push_back(lowerAscii(c));
        std::vector<std::string> columns;
        std::string_view rest = assignment.substr(equals + 1);
        while (true) {
            const std::size_t comma = rest.find(',');
            columns.emplace_back(rest.substr(0, comma));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        for (const std::string& column : columns) {
            if (column.empty()) {
                error = "column assignment '" + std::string(assignment) + "' has an empty column";
                return false;
            }
            if (std::all_of(column.begin(), column.end(), [](char c) { return c == '0'; })) {
                error = "column assignment '" + std::string(assignment) +
                        "': column indices start at 1";
                return false;
            }
        }
        std::array<std::string, 3>* target = nullptr;
        if (role == "mag" || role == "magnetic") target = &selection.magnetic;
        else if (role == "acc" || role == "accelerometer") target = &selection.accelerometer;
        else if (role == "gyro") target = &selection.gyro;
        else if (role == "ypr" || role == "attitude") target = &selection.yawPitchRoll;
        else if (role == "time" || role == "t") {
            if (columns.size() != 1) {
                error = "column assignment '" + std::string(assignment) + "': time takes one column";
                return false;
            }
            selection.time = columns[0];
            continue;
        } else {
            error = "unknown column role '" + role + "' (roles: mag, acc, gyro, ypr, time)";
            return false;
        }
        if (columns.size() != 3) {
            error = "column assignment '" + std::string(assignment) + "': " + role +
                    " takes three columns, COL,COL,COL";
            return false;
        }
        for (std::size_t k = 0; k < 3; ++k) (*target)[k] = columns[k];
    }
    if (!any) {
        error = "empty column assignment (expected e.g. mag=4,5,6)";
        return false;
    }
    return true;
}

// ---- the reader -------------------------------------------------------------------

LogParseResult parseLog(std::string_view text, std::string_view sourceName,
                        const LogRequest& request) {
    LogParseResult result;
    const auto fail = [&](std::size_t line, std::size_t column, std::string message) {
        result.ok = false;
        result.log = MeasurementLog{};
        result.error = LogError{std::string(sourceName), line, column, std::move(message)};
        return result;
    };

    std::size_t start = 0;
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        start = 3;  // UTF-8 byte-order mark
    } else if (text.size() >= 2 && (text.substr(0, 2) == "\xFF\xFE" || text.substr(0, 2) == "\xFE\xFF")) {
        return fail(1, 0, "the log is UTF-16 text: save it as UTF-8 (or ASCII)");
    }

    LineCursor cursor(text, start);
    std::string_view line;
    std::size_t lineNumber = 0;
    std::size_t lineOffset = 0;
    bool haveFirst = false;
    while (cursor.next(line, lineNumber, lineOffset)) {
        if (!isSkippedLine(line)) {
            haveFirst = true;
            break;
        }
    }
    if (!haveFirst) {
        return fail(std::max<std::size_t>(cursor.linesRead(), 1), 0,
                    request.hasHeader ? "empty file: no header row" : "empty file: no data rows");
    }

    const Delimiter delimiter =
        request.delimiter == Delimiter::Detect ? detectDelimiter(line) : request.delimiter;
    const bool whitespace = delimiter == Delimiter::Whitespace;
    const char separator = separatorOf(delimiter);
    const std::vector<std::string_view> firstFields = splitFields(line, delimiter);
    const std::size_t headerLine = lineNumber;
    const std::size_t fieldCount = firstFields.size();

    // ---- which field fills which slot
    static const AliasTable kAliases;
    std::vector<std::string_view> names = firstFields;
    Resolver resolver(names, request.hasHeader, kAliases, headerLine);
    const ColumnSelection& choice = request.columns;
    const auto resolveError = [&]() { return fail(headerLine, resolver.errorColumn, resolver.error); };

    ColumnPlan plan;
    plan.field.fill(kUnused);
    std::array<int, 3> fields{};
    bool present = false;
    const auto namesOf = [&](int slot) {
        return std::array<const std::vector<std::string>*, 3>{&kAliases.names[slot],
                                                              &kAliases.names[slot + 1],
                                                              &kAliases.names[slot + 2]};
    };
    const auto assign = [&](int slot, const std::array<int, 3>& found) {
        for (int k = 0; k < 3; ++k) plan.field[slot + k] = found[k];
    };
    // Requires all three of a vector role, reporting the first missing one.
    const auto requireTriple = [&](const std::array<int, 3>& found,
                                   const std::array<const char*, 3>& canonical,
                                   const std::array<const std::vector<std::string>*, 3>& aliasNames,
                                   const char* purpose, const char* role) {
        for (std::size_t k = 0; k < 3; ++k) {
            if (found[k] < 0) {
                resolver.missing(canonical[k], purpose, *aliasNames[k], role);
                return false;
            }
        }
        return true;
    };

    const std::array<const char*, 3> magNames{kCanonical[0], kCanonical[1], kCanonical[2]};
    const std::array<const char*, 3> yprNames{kCanonical[3], kCanonical[4], kCanonical[5]};
    const std::array<const char*, 3> gyroNames{kCanonical[6], kCanonical[7], kCanonical[8]};
    const std::array<const char*, 3> accNames{kAccelerometerCanonical[0], kAccelerometerCanonical[1],
                                              kAccelerometerCanonical[2]};
    const std::array<const std::vector<std::string>*, 3> accAliases{
        &kAliases.accelerometer[0], &kAliases.accelerometer[1], &kAliases.accelerometer[2]};

    if (!resolver.triple(choice.magnetic, namesOf(kMagnetic), magNames, fields, present)) {
        return resolveError();
    }
    if (!requireTriple(fields, magNames, namesOf(kMagnetic), "magnetic reading", "mag")) {
        return resolveError();
    }
    assign(kMagnetic, fields);

    const auto useYpr = [&](const std::array<int, 3>& found) {
        if (!requireTriple(found, yprNames, namesOf(kAttitude), "attitude", "ypr")) return false;
        assign(kAttitude, found);
        plan.attitude = AttitudeColumns::YawPitchRoll;
        return true;
    };
    const auto useAcc = [&](const char* purpose) {
        if (!resolver.triple(choice.accelerometer, accAliases, accNames, fields, present)) return false;
        if (!requireTriple(fields, accNames, accAliases, purpose, "acc")) return false;
        assign(kAttitude, fields);
        plan.attitude = AttitudeColumns::Accelerometer;
        return true;
    };
    switch (request.attitude) {
        case AttitudeColumns::None:
            break;
        case AttitudeColumns::YawPitchRoll:
            if (!resolver.triple(choice.yawPitchRoll, namesOf(kAttitude), yprNames, fields, present) ||
                !useYpr(fields)) {
                return resolveError();
            }
            break;
        case AttitudeColumns::Accelerometer:
            if (!useAcc("attitude from accelerometer")) return resolveError();
            break;
        case AttitudeColumns::Automatic: {
            // The yaw/pitch/roll columns win when any of them is present (or
            // given), unless only the accelerometer was chosen explicitly.
            if (!resolver.triple(choice.yawPitchRoll, namesOf(kAttitude), yprNames, fields, present)) {
                return resolveError();
            }
            const bool preferAcc = anyGiven(choice.accelerometer) && !anyGiven(choice.yawPitchRoll);
            if (present && !preferAcc) {
                if (!useYpr(fields)) return resolveError();
                break;
            }
            if (request.attitudeOptional && !anyGiven(choice.accelerometer)) {
                // No attitude at all is acceptable: read none when the
                // accelerometer is absent too (a partial one still fails).
                bool accPresent = false;
                std::array<int, 3> acc{};
                if (!resolver.triple(choice.accelerometer, accAliases, accNames, acc, accPresent)) {
                    return resolveError();
                }
                if (!accPresent) break;
            }
            if (!useAcc("attitude: give yaw, pitch, roll or acc_x, acc_y, acc_z")) {
                return resolveError();
            }
            break;
        }
    }
    if (request.needGyro) {
        if (!resolver.triple(choice.gyro, namesOf(kGyro), gyroNames, fields, present) ||
            !requireTriple(fields, gyroNames, namesOf(kGyro), "angular rate", "gyro")) {
            return resolveError();
        }
        assign(kGyro, fields);
    }

    // Time: required on request, else read when one column clearly is time.
    plan.timeRequired = request.needTime;
    {
        int timeField = -1;
        if (!choice.time.empty()) {
            timeField = resolver.byChoice(choice.time, "time");
            if (timeField == -2) return resolveError();
        } else if (request.hasHeader) {
            for (std::size_t i = 0; i < resolver.normalised.size(); ++i) {
                const auto match = std::find_if(
                    kAliases.time.begin(), kAliases.time.end(),
                    [&](const auto& alias) { return alias.first == resolver.normalised[i]; });
                if (match == kAliases.time.end()) continue;
                if (timeField >= 0) {
                    const std::string message =
                        "columns '" + std::string(withoutQuotes(names[static_cast<std::size_t>(timeField)])) +
                        "' and '" + std::string(withoutQuotes(names[i])) +
                        "' both read as time: choose one explicitly (time=COL)";
                    if (plan.timeRequired) {
                        resolver.errorColumn = i + 1;
                        resolver.error = message;
                        return resolveError();
                    }
                    plan.timeNote = "time not read: " + message;
                    timeField = -1;
                    break;
                }
                timeField = static_cast<int>(i);
                plan.secondsPerTimeUnit = match->second;
            }
        }
        if (timeField >= 0) {
            const double bracketed = secondsPerUnit(resolver.units[static_cast<std::size_t>(timeField)]);
            if (bracketed > 0.0) plan.secondsPerTimeUnit = bracketed;
        } else if (plan.timeRequired && plan.timeNote.empty()) {
            resolver.error = "missing column 'time' (sample time); found " +
                             (request.hasHeader ? resolver.foundList() : std::string("no header")) +
                             " (or choose the column: time=COL)";
            return resolveError();
        }
        plan.field[kTime] = timeField;
    }

    // ---- the row plan: slot of each field
    std::vector<int> slotOfField(fieldCount, kUnused);
    for (int slot = 0; slot < kSlotCount; ++slot) {
        if (plan.field[slot] >= 0) slotOfField[static_cast<std::size_t>(plan.field[slot])] = slot;
    }
    // A field chosen for two roles: the later slot wins above; refuse it.
    for (int slot = 0; slot < kSlotCount; ++slot) {
        const int f = plan.field[slot];
        if (f >= 0 && slotOfField[static_cast<std::size_t>(f)] != slot) {
            return fail(headerLine, static_cast<std::size_t>(f) + 1,
                        "column " + std::to_string(f + 1) + " is chosen for both '" +
                            kCanonical[slotOfField[static_cast<std::size_t>(f)]] + "' and '" +
                            kCanonical[slot] + "'");
        }
    }
    bool readTime = plan.field[kTime] >= 0;

    MeasurementLog& log = result.log;
    log.attitudeSource = plan.attitude;
    log.delimiter = delimiter;
    if (request.hasHeader) log.header = std::string(line);
    {
        const auto columnName = [&](int slot) {
            const int f = plan.field[slot];
            return request.hasHeader ? std::string(withoutQuotes(names[static_cast<std::size_t>(f)]))
                                     : std::to_string(f + 1);
        };
        const auto describeTriple = [&](const char* role, int slot) {
            log.columnsUsed += std::string(log.columnsUsed.empty() ? "" : " ") + role + "=" +
                               columnName(slot) + "," + columnName(slot + 1) + "," +
                               columnName(slot + 2);
        };
        describeTriple("mag", kMagnetic);
        if (plan.attitude == AttitudeColumns::YawPitchRoll) describeTriple("ypr", kAttitude);
        if (plan.attitude == AttitudeColumns::Accelerometer) describeTriple("acc", kAttitude);
        if (request.needGyro) describeTriple("gyro", kGyro);
        if (readTime) {
            log.columnsUsed += " time=" + columnName(kTime);
            if (plan.secondsPerTimeUnit != 1.0) {
                log.columnsUsed += plan.secondsPerTimeUnit == 1e-3   ? " (ms)"
                                   : plan.secondsPerTimeUnit == 1e-6 ? " (us)"
                                                                     : " (ns)";
            }
        }
        if (!plan.timeNote.empty()) log.columnsUsed += "; " + plan.timeNote;
    }

    // ---- rows
    const std::size_t capacity = cursor.linesLeft();
    const bool attitudeWanted = plan.attitude != AttitudeColumns::None;
    const bool accelerationWanted =
        plan.attitude == AttitudeColumns::Accelerometer && request.keepAcceleration;
    log.magnetic.reserve(capacity);
    if (attitudeWanted) log.attitude.reserve(capacity);
    if (accelerationWanted) log.acceleration.reserve(capacity);
    if (request.needGyro) log.gyro.reserve(capacity);
    if (readTime) log.time.reserve(capacity);
    if (request.keepRows) {
        log.rows.reserve(capacity);
        log.lineNumbers.reserve(capacity);
    }
    const double angleScale = request.anglesInDegrees ? kDegreesToRadians : 1.0;
    const int timeField = plan.field[kTime];

    std::string rowError;
    std::size_t rowErrorColumn = 0;
    // Reads one data row into values; false with rowError set when it
    // cannot be read.
    std::array<double, kSlotCount> values{};
    // The row's problems (cold): false with rowError set when it cannot be
    // read; drops an optional time column that is not numeric.
    const auto checkRow = [&](std::string_view row, const RowScan& scan) -> bool {
        const std::size_t field = scan.fields;
        const std::size_t badField = scan.badField;
        const bool timeBad = scan.timeBad;
        if (field != fieldCount) {
            rowErrorColumn = std::min(field, fieldCount) + 1;
            rowError = "ragged row: " + std::to_string(field) + " fields, " +
                       (request.hasHeader ? "header has " : "first row has ") +
                       std::to_string(fieldCount);
            return false;
        }
        if (badField != kNoField) {
            rowErrorColumn = badField + 1;
            const std::string name = request.hasHeader
                                         ? std::string(withoutQuotes(names[badField]))
                                         : std::to_string(badField + 1);
            rowError = "column '" + name + "': '" + shownField(fieldText(row, delimiter, badField)) +
                       "' is not a finite number";
            return false;
        }
        if (timeBad) {
            // An optional time column that does not hold numbers (a date, say)
            // is dropped rather than failing a log that needs no time.
            readTime = false;
            log.time.clear();
            log.time.shrink_to_fit();
            slotOfField[static_cast<std::size_t>(timeField)] = kUnused;
            log.columnsUsed += "; time column '" +
                               (request.hasHeader ? std::string(withoutQuotes(names[static_cast<std::size_t>(timeField)]))
                                                  : std::to_string(timeField + 1)) +
                               "' not read: '" +
                               shownField(fieldText(row, delimiter, static_cast<std::size_t>(timeField))) +
                               "' is not a number";
        }
        return true;
    };
    const bool accelerometer = plan.attitude == AttitudeColumns::Accelerometer;

    std::size_t rowsRead = 0;
    bool dataOnFirstLine = !request.hasHeader;
    // The text before `released` was handed to request.consumed; the first
    // line (the header, whose names the messages quote) never is.
    const bool release = request.consumed && !request.keepRows;
    std::size_t released = std::min(lineOffset + line.size() + 1, text.size());
    while (dataOnFirstLine || cursor.next(line, lineNumber, lineOffset)) {
        dataOnFirstLine = false;
        if (release && lineOffset - released >= request.consumedEvery) [[unlikely]] {
            request.consumed(released, lineOffset);
            released = lineOffset;
        }
        if (isSkippedLine(line)) continue;
        const RowScan scan =
            whitespace ? scanWhitespaceRow(line.data(), line.data() + line.size(), slotOfField.data(),
                                           fieldCount, plan.timeRequired, values.data())
                       : scanDelimitedRow(line.data(), line.data() + line.size(),
                                          text.data() + text.size(), separator,
                                          slotOfField.data(), fieldCount, plan.timeRequired,
                                          values.data());
        bool rowOk = scan.fields == fieldCount && scan.badField == kNoField && !scan.timeBad;
        if (!rowOk) [[unlikely]] {
            rowOk = checkRow(line, scan);
        }
        if (rowOk && accelerometer && values[kAttitude] == 0.0 &&
            std::hypot(values[kAttitude + 1], values[kAttitude + 2]) == 0.0) [[unlikely]] {
            rowErrorColumn = static_cast<std::size_t>(plan.field[kAttitude]) + 1;
            rowError = "accelerometer reading is zero: no gravity direction";
            rowOk = false;
        }
        if (!rowOk) {
            if (!request.skipBadRows) return fail(lineNumber, rowErrorColumn, rowError);
            if (log.skipped.count == 0) {
                log.skipped.firstReason = "line " + std::to_string(lineNumber) + ": " + rowError;
            }
            if (log.skipped.firstLines.size() < SkippedRows::kLinesKept) {
                log.skipped.firstLines.push_back(lineNumber);
            }
            ++log.skipped.count;
            continue;
        }
        ++rowsRead;
        log.magnetic.push_back({values[0], values[1], values[2]});
        if (plan.attitude == AttitudeColumns::YawPitchRoll) {
            log.attitude.push_back({values[3] * angleScale, values[4] * angleScale,
                                    values[5] * angleScale});
        } else if (plan.attitude == AttitudeColumns::Accelerometer) {
            const double horizontal = std::hypot(values[4], values[5]);
            log.attitude.push_back({0.0, std::atan2(values[3], horizontal),
                                    std::atan2(-values[4], -values[5])});
            if (accelerationWanted) log.acceleration.push_back({values[3], values[4], values[5]});
        }
        if (request.needGyro) log.gyro.push_back({values[6], values[7], values[8]});
        if (readTime) log.time.push_back(values[kTime] * plan.secondsPerTimeUnit);
        if (request.keepRows) {
            log.rows.push_back({lineOffset, line.size()});
            log.lineNumbers.push_back(lineNumber);
        }
    }
    if (release && released < text.size()) {
        request.consumed(released, text.size());
    }
    if (rowsRead == 0) {
        if (log.skipped.count > 0) {
            return fail(headerLine, 0,
                        "no readable data rows: all " + std::to_string(log.skipped.count) +
                            " were skipped (first: " + log.skipped.firstReason + ")");
        }
        return fail(request.hasHeader ? headerLine + 1 : headerLine, 0,
                    request.hasHeader ? "no data rows after the header" : "no data rows");
    }
    result.ok = true;
    return result;
}

}  // namespace thulcara
