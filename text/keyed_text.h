// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Texts both front ends show, the desktop in the user's language. Each is written in English,
// as the command line prints it, and marked with TESSALY_KEYED so that the desktop's translation
// tools find it (context "tessaly"); the desktop looks its translation up by the English text.
// A text with values names them %1, %2, ... and is filled in by FillIn, so that a translation can
// put them where its language wants them.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#define TESSALY_KEYED(text) text

namespace tessaly {

// The text to show for a keyed English text. Empty: the English itself.
using TextLookup = std::function<std::string(const char* english)>;

[[nodiscard]] inline std::string Looked(const TextLookup& lookup, const char* english) {
    return lookup ? lookup(english) : std::string(english);
}

// How a front end writes a count inside a text: the desktop as its locale groups digits
// ("20.014" in German). Empty: in groups of three with commas, as the command line writes them.
using NumberText = std::function<std::string(uint64_t value)>;
[[nodiscard]] std::string Written(const NumberText& number, uint64_t value);

// format with %1 ... %9 replaced by values[0] ... values[8]; any other % stays as it is.
[[nodiscard]] std::string FillIn(std::string_view format, std::initializer_list<std::string_view> values);

}  // namespace tessaly
