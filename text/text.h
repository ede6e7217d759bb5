// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Plain text rules the front ends share: numbers, names as bytes, widths in a terminal.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/entry.h"

namespace tessaly {

// Digits in groups of three, joined by the separator the front end writes (the command line's
// comma unless it names another: the desktop gives its locale's).
std::string& FormatThousands(uint64_t value, std::string& text, std::string_view separator = ",");

// value with digits after a point, never a locale's decimal comma, which is no number to a script.
[[nodiscard]] std::string FormatDecimal(double value, int digits);
// The same, added to the end of text.
std::string& AppendThousands(uint64_t value, std::string& text, std::string_view separator = ",");

// Names are bytes: valid UTF-8 stays as it is, any other byte shows as \xNN, so no name is lost
// or confused with another. Controls and the bidirectional and invisible format characters
// (Bidi_Control, Default_Ignorable_Code_Point) show as the \xNN of their bytes too.
std::string EscapeForDisplay(std::string_view bytes);
// The same, added to the end of out, which keeps its room from one name to the next; returns the
// DisplayWidth of what it added.
size_t AppendForDisplay(std::string& out, std::string_view bytes);

[[nodiscard]] bool IsValidUtf8(std::string_view bytes);

// Terminal columns of UTF-8 text: wide characters take two, combining marks none.
[[nodiscard]] size_t DisplayWidth(std::string_view text);

}  // namespace tessaly
