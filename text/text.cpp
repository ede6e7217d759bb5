// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/text.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <unictype.h>
#include <uniwidth.h>

namespace tessaly {

std::string FormatDecimal(double value, int digits) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits).ptr;
    return std::string(text, end);
}

std::string& FormatThousands(uint64_t value, std::string& text, std::string_view separator) {
    text.clear();
    return AppendThousands(value, text, separator);
}

std::string& AppendThousands(uint64_t value, std::string& text, std::string_view separator) {
    char digits[20];
    const auto count = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, value).ptr - digits);
    size_t done = count % 3 == 0 ? 3 : count % 3;  // the first group
    text.append(digits, done);
    for (; done < count; done += 3) text.append(separator).append(digits + done, 3);
    return text;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0; its code point in *codePoint.
size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t* codePoint = nullptr) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        if (codePoint) *codePoint = c;
        return 1;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else
        return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;  // overlong, surrogate
    if (codePoint) *codePoint = cp;
    return n;
}

// Printable ASCII: shown as it is, one column wide. Most names are nothing else, and they skip the
// Unicode tables.
constexpr bool IsPlainAscii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// Whether every byte is plain ASCII (and, with noBackslash, none a backslash), in one pass
// without a branch per byte: the usual name needs nothing else.
bool AllPlainAscii(std::string_view text, bool noBackslash) {
    // Bit 0: not plain ASCII; bit 1: a backslash.
    static constexpr auto kClass = [] {
        std::array<unsigned char, 256> table{};
        for (unsigned c = 0; c < 256; ++c) table[c] = IsPlainAscii(static_cast<unsigned char>(c)) ? 0 : 1;
        table['\\'] = 2;
        return table;
    }();
    // Eight bytes at a time: bytes of 0x80 and above, below 0x20, 0x7F or a backslash show in
    // their top bits (a borrow runs only past a byte that shows already).
    constexpr uint64_t kOnes = 0x0101010101010101;
    constexpr uint64_t kHigh = 0x8080808080808080;
    const auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        uint64_t bad = (w & kHigh) | ((w - 0x20 * kOnes) & ~w & kHigh) | hasZero(w ^ (0x7F * kOnes));
        if (noBackslash) bad |= hasZero(w ^ ('\\' * kOnes));
        if (bad != 0) return false;
    }
    unsigned char found = 0;
    for (; i < text.size(); ++i) found |= kClass[static_cast<unsigned char>(text[i])];
    return (found & (noBackslash ? 3 : 1)) == 0;
}

// Valid UTF-8 that is shown escaped all the same: C1 controls (a terminal obeys some of them,
// U+009B starts a control sequence), and the bidirectional and invisible format characters
// (U+202E turns "gpj.exe" into what reads as "exe.jpg"), so that no name displays as another.
bool IsHiddenOrControl(uint32_t codePoint) {
    if (codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0)) return true;
    return uc_is_property_bidi_control(codePoint) || uc_is_property_default_ignorable_code_point(codePoint);
}

}  // namespace

std::string EscapeForDisplay(std::string_view bytes) {
    std::string out;
    AppendForDisplay(out, bytes);
    return out;
}

size_t AppendForDisplay(std::string& out, std::string_view bytes) {
    if (AllPlainAscii(bytes, true)) {
        out.append(bytes);
        return bytes.size();
    }
    const size_t start = out.size();
    out.reserve(out.size() + bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (IsPlainAscii(c) && c != '\\') {
            size_t end = i + 1;
            while (end < bytes.size() && IsPlainAscii(static_cast<unsigned char>(bytes[end])) && bytes[end] != '\\')
                ++end;
            out.append(bytes.substr(i, end - i));
            i = end;
            continue;
        }
        uint32_t codePoint = 0;
        size_t n = Utf8SequenceLength(bytes, i, &codePoint);
        // A backslash is doubled so that an escape can never be mistaken for a real name.
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (n == 0 || IsHiddenOrControl(codePoint)) {
            // Each byte of the sequence, as the bytes of a name that is not UTF-8 show.
            for (size_t k = 0; k < (n == 0 ? 1 : n); ++k) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(bytes[i + k]));
                out += hex;
            }
            i += n == 0 ? 1 : n;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return DisplayWidth(std::string_view(out).substr(start));
}

bool IsValidUtf8(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {  // ASCII, most of every path
            ++i;
            continue;
        }
        size_t n = Utf8SequenceLength(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

size_t DisplayWidth(std::string_view text) {
    if (AllPlainAscii(text, false)) return text.size();
    size_t width = 0;
    for (size_t i = 0; i < text.size();) {
        if (IsPlainAscii(static_cast<unsigned char>(text[i]))) {
            ++width;
            ++i;
            continue;
        }
        uint32_t codePoint = 0;
        size_t n = Utf8SequenceLength(text, i, &codePoint);
        if (n == 0) {
            ++width;  // not UTF-8: a terminal shows a replacement character
            ++i;
            continue;
        }
        // Wide (CJK, most emoji) take two columns, combining marks none; what the table calls
        // unprintable never reaches here through EscapeForDisplay, and counts as one.
        int columns = uc_width(codePoint, "UTF-8");
        width += columns < 0 ? 1 : static_cast<size_t>(columns);
        i += n;
    }
    return width;
}

}  // namespace tessaly
