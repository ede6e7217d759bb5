// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/keyed_text.h"

#include "text/text.h"

namespace tessaly {

// Writes counts as strings and sets strings into the numbered places of a text; FillIn takes no
// numbers, so counts go through Written first.
std::string Written(const NumberText& number, uint64_t value) {
    if (number) return number(value);
    std::string text;
    return FormatThousands(value, text);
}

std::string FillIn(std::string_view format, std::initializer_list<std::string_view> values) {
    std::string text;
    text.reserve(format.size() + 16);
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '%' && i + 1 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '9') {
            const size_t n = static_cast<size_t>(format[i + 1] - '1');
            // A place without a value stays as written: "%2" with one value remains "%2".
            if (n < values.size()) {
                text += *(values.begin() + n);
                // Steps over the digit. The inserted value is not scanned again, so a % inside it
                // is kept.
                ++i;
                continue;
            }
        }
        text += c;
    }
    return text;
}

}  // namespace tessaly
