// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/text.h"

#include <cstdio>

namespace tessaly {

std::string& FormatThousands(uint64_t value, std::string& text) {
    std::string digits = std::to_string(value);
    text.clear();
    text.reserve(digits.size() + digits.size() / 3);
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string& FormatFileTime(platform::FileTime fileTime, platform::FileTime* value, std::string& text) {
    if (value) *value = fileTime;
    text = platform::LocalTimeText(fileTime);
    if (text.empty()) text = "Unknown";
    return text;
}

uint64_t FragmentationPercent(uint64_t fragments, uint64_t totalClusters) {
    // An entry without clusters would divide by zero; it counts as the least fragmented.
    uint64_t percent = totalClusters == 0 ? 0 : fragments * 100 / totalClusters;
    return percent < 1 ? 1 : percent;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;  // overlong, surrogate
    return n;
}

// U+0080..U+009F are valid UTF-8, yet a terminal obeys some of them (U+009B starts a control
// sequence): their bytes are shown escaped as well.
bool IsC1Control(std::string_view s, size_t i, size_t n) {
    return n == 2 && static_cast<unsigned char>(s[i]) == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0;
}

}  // namespace

std::string EscapeForDisplay(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        size_t n = Utf8SequenceLength(bytes, i);
        // A backslash is doubled so that an escape can never be mistaken for a real name.
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (n == 0 || c < 0x20 || c == 0x7F || IsC1Control(bytes, i, n)) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

int CompareNamesNoCase(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace tessaly
