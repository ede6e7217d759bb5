// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/unreadable_text.h"

#include <cstring>

namespace tessaly {

namespace {
// At namespace scope, where the translation tools file them under "tessaly" as the desktop looks.
constexpr const char* kPermissionDenied = TESSALY_KEYED("permission denied");
constexpr const char* kVanished = TESSALY_KEYED("vanished during the analysis");
constexpr const char* kIoErrorBecause = TESSALY_KEYED("I/O error: %1");
constexpr const char* kIoError = TESSALY_KEYED("I/O error");
constexpr const char* kOtherMount = TESSALY_KEYED("on another mount");
constexpr const char* kReplaced = TESSALY_KEYED("replaced during the analysis, not followed");
constexpr const char* kNotRead = TESSALY_KEYED("could not be read");
}  // namespace

// Of the listed reasons, only IoError and Other look at entry.error; the rest have one fixed text
// each.
std::string UnreadableText(const UnreadableEntry& entry, const TextLookup& lookup) {
    switch (entry.reason) {
        case UnreadableReason::Permission:
            return Looked(lookup, kPermissionDenied);
        case UnreadableReason::Vanished:
            return Looked(lookup, kVanished);
        case UnreadableReason::IoError:
            // The translated format is filled with strerror's words, which do not go through
            // lookup themselves. Without an error number the key without a %1 is used, so no empty
            // place is left after the colon.
            return entry.error ? FillIn(Looked(lookup, kIoErrorBecause), {std::strerror(entry.error)})
                               : Looked(lookup, kIoError);
        case UnreadableReason::OtherMount:
            return Looked(lookup, kOtherMount);
        case UnreadableReason::Replaced:
            return Looked(lookup, kReplaced);
        case UnreadableReason::Other:
            break;
    }
    // Reached by Other and by any value outside the listed cases: the system's words alone if
    // there is an error number, else the general text.
    return entry.error ? std::strerror(entry.error) : Looked(lookup, kNotRead);
}

}  // namespace tessaly
