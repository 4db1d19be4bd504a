/*
 * Turns strings and doubles into JSON text and lays out finished compact JSON with line breaks and
 * indentation. Non-ASCII input goes through utf8Sequence, whose signed result tells quoted both
 * whether to copy or replace the bytes and how far to move on. Numbers are printed at rising
 * precision until they parse back to the same value, and shortestDouble builds on that text. The
 * functions share no state, and indented tracks only nesting depth and whether it is inside a
 * string.
 */
#include "quality/json_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace thulcara::json_text {

namespace {

// Length of the well-formed UTF-8 sequence starting at text[i], or the
// length of its longest well-formed prefix, negated (at least 1 byte), when
// ill-formed. Lead bytes and the range of the second byte follow the table
// of well-formed byte sequences of the Unicode standard (no overlong forms,
// no surrogates, nothing beyond U+10FFFF).
long utf8Sequence(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Only the second byte has a narrowed range: ED A0 80, a surrogate, fails at A0 and gives
        // -1, so ED alone is consumed.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (std::size_t k = 1; k < length; ++k) {
        // A sequence cut off by the end of the text counts as ill-formed; k is the number of bytes
        // accepted so far.
        if (i + k >= text.size()) return -static_cast<long>(k);
        const unsigned char b = byte(i + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        // The offending byte is left out of the count, since it may start a character: E2 82 41
        // gives -2, and the 41 is then read as "A".
        if (b < lo || b > hi) return -static_cast<long>(k);
    }
    return static_cast<long>(length);
}

std::string format(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

}  // namespace

std::string quoted(const std::string& value) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < value.size()) {
        const char c = value[i];
        // Plain char may be signed, which would make bytes from 0x80 up negative and defeat both
        // range tests below.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            const long length = utf8Sequence(value, i);
            if (length > 0) {
                out.append(value, i, static_cast<std::size_t>(length));
                i += static_cast<std::size_t>(length);
            } else {
                out += "\xEF\xBF\xBD";
                i += static_cast<std::size_t>(-length);
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (u < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(u));
                    out += escaped;
                } else {
                    out += c;
                }
        }
        ++i;
    }
    return out + "\"";
}

std::string number(double value) {
    if (!std::isfinite(value)) return "null";
    std::string text;
    // 0.1 stops at the first pattern, while 0.1 + 0.2 prints as 0.3 twice and needs %.17g to give
    // 0.30000000000000004.
    for (const char* pattern : {"%.15g", "%.16g", "%.17g"}) {
        text = format(pattern, value);
        if (std::strtod(text.c_str(), nullptr) == value) break;
    }
    return text;
}

std::string shortestDouble(double value) {
    std::string text = number(value);
    // 5 becomes 5.0, but 1e+20 stays as it is because its exponent already marks a real.
    if (text != "null" && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string indented(const std::string& compact) {
    std::string out;
    out.reserve(compact.size() * 2);
    std::size_t depth = 0;
    bool inString = false;
    const auto newline = [&] {
        out += '\n';
        out.append(2 * depth, ' ');
    };
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        if (inString) {
            out += c;
            if (c == '\\' && i + 1 < compact.size()) {
                out += compact[++i];
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                out += c;
                break;
            case '{':
            case '[':
                // An empty pair is copied whole and skipped, leaving depth unchanged.
                if (i + 1 < compact.size() && compact[i + 1] == (c == '{' ? '}' : ']')) {
                    out += c;
                    out += compact[++i];
                } else {
                    out += c;
                    ++depth;
                    newline();
                }
                break;
            case '}':
            case ']':
                // Depth drops before the line break so that the closing bracket lines up with the
                // line that opened it; this relies on balanced brackets.
                --depth;
                newline();
                out += c;
                break;
            case ',':
                out += c;
                newline();
                break;
            case ':':
                out += ": ";
                break;
            default:
                out += c;
        }
    }
    return out + "\n";
}

}  // namespace thulcara::json_text
