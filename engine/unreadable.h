// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What an analysis could not read, and why: kept per Analyse, shown by every front end.

#include <cstdint>
#include <string>

namespace tessaly {

enum class UnreadableReason : uint8_t {
    Permission,  // EACCES, EPERM
    Vanished,    // removed while the analysis ran
    IoError,     // the disk or the file system failed
    OtherMount,  // another mount lies there: another disk, or none (/proc)
    Replaced,    // a folder that became a symbolic link or a file meanwhile; never followed
    Other,
};

// An entry of the analysed tree that could not be read, and why.
struct UnreadableEntry {
    std::string path;  // raw bytes, as listed; a folder's ends in "/"
    UnreadableReason reason = UnreadableReason::Other;
    int error = 0;  // the errno behind the reason; 0 where none applies
};

[[nodiscard]] UnreadableReason ReasonOfError(int error);
// Whether an open's error says that no folder of this volume is there any more: a link, a file
// or another mount in its place, or nothing.
[[nodiscard]] bool IsNotThere(int error);
// Whether the entry is a failure to read. Another mount in the tree is not: it is left out, as
// du -x and find -xdev leave it (/ would otherwise always fail for /proc).
[[nodiscard]] inline bool IsReadFailure(const UnreadableEntry& entry) {
    return entry.reason != UnreadableReason::OtherMount;
}
// Its words: UnreadableText in text/unreadable_text.h.

}  // namespace tessaly
