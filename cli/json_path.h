// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A path as both programs' JSON carries it: "path" is the path itself when it is UTF-8;
// otherwise its display form, with the exact bytes in "pathBytes" (base64), so that every path
// in the output can be opened.

#include <string>

#include <nlohmann/json.hpp>

#include "cli/output.h"
#include "text/text.h"

namespace tessaly::cli {

// Gives add each member's key and value, for a writer that builds the object's text itself.
template <typename Add>
void WithPathMembers(const std::string& path, const Add& add) {
    if (IsValidUtf8(path)) {
        add("path", path);
        return;
    }
    add("path", EscapeForDisplay(path));
    add("pathBytes", Base64(path));
}

inline void PutPath(nlohmann::ordered_json& object, const std::string& path) {
    WithPathMembers(path, [&](const char* key, const std::string& value) { object[key] = value; });
}

}  // namespace tessaly::cli
