// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/defrag_texts.h"

#include <cstring>

#include "text/text.h"

namespace tessaly {

// Turns the outcome of defragmentation into words: one English text per status, a line for a
// single file and a summary of a whole run. DefragStatusText gives the untranslated key; the two
// functions that build strings pass it through the caller's lookup, and FillIn then puts in counts
// already written as strings. Lookup has to come before filling, because a translation is found by
// the English text with its %1 still in place.
const char* DefragStatusText(DefragStatus status) {
    switch (status) {
        case DefragStatus::Done:
            return TESSALY_KEYED("defragmented");
        case DefragStatus::Folder:
            return TESSALY_KEYED("folders are not moved by the file system's defragmentation interface");
        case DefragStatus::NoInterface:
            return TESSALY_KEYED("the file system has no defragmentation interface");
        case DefragStatus::NoVolume:
            return TESSALY_KEYED("the volume could not be opened");
        case DefragStatus::ReadOnlyMount:
            return TESSALY_KEYED("the file system is mounted read-only");
        case DefragStatus::NoWritePermission:
            return TESSALY_KEYED("no write permission for the file or its folder");
        case DefragStatus::Immutable:
            return TESSALY_KEYED("the file is immutable or append-only");
        case DefragStatus::NeedsPrivilege:
            return TESSALY_KEYED("the file system allows this to administrators only");
        case DefragStatus::NotEnoughSpace:
            return TESSALY_KEYED("not enough free space");
        case DefragStatus::NoContiguousSpace:
            return TESSALY_KEYED("the file system found no room for it in fewer pieces");
        case DefragStatus::Compressed:
            return TESSALY_KEYED(
                "the file is compressed, and btrfs keeps compressed data in pieces of at most 128 KiB");
        case DefragStatus::InUse:
            return TESSALY_KEYED("the file is in use (locked, running, or changed meanwhile)");
        case DefragStatus::SharedExtents:
            return TESSALY_KEYED("shared extents (the file shares its data with another file or snapshot)");
        case DefragStatus::NotMovable:
            return TESSALY_KEYED("the file system cannot move this file's data");
        case DefragStatus::NotRegular:
            return TESSALY_KEYED("not a regular file");
        case DefragStatus::Vanished:
            return TESSALY_KEYED("the file is no longer there");
        case DefragStatus::NoLongerFragmented:
            return TESSALY_KEYED("the file is no longer fragmented");
        case DefragStatus::ReadOnlySnapshot:
            return TESSALY_KEYED("the file is in a read-only snapshot");
        case DefragStatus::SharedExtentsKept:
            return TESSALY_KEYED(
                "shared extents kept (the parts shared with another file or snapshot were left in place)");
        case DefragStatus::Cancelled:
            return TESSALY_KEYED("cancelled while it was being moved (the file is whole, as far as it got)");
        case DefragStatus::Refused:
            return TESSALY_KEYED("the kernel refused the move");
        case DefragStatus::MorePieces:
            return TESSALY_KEYED("the file system left it in more pieces than before");
        case DefragStatus::NotPowerCutSafe:
            return TESSALY_KEYED(
                "this xfs has only the extent swap, which on this kernel leaves the file system unmountable after a "
                "power cut");
        case DefragStatus::OpenForWriting:
            return TESSALY_KEYED("another program has the file open for writing");
        case DefragStatus::TimeLimit:
            return TESSALY_KEYED(
                "stopped at the time limit while it was being moved (the file is whole, as far as it got)");
        case DefragStatus::ExtentsAtTarget:
            return TESSALY_KEYED("its pieces are already at least the target extent size");
        case DefragStatus::Failed:
            // Failed shares the return below with any value outside the listed cases, so a text
            // always comes back. Without a default label, a compiler that checks enum switches can
            // point out a status left unhandled.
            break;
    }
    return TESSALY_KEYED("the file system reported an error");
}

namespace {
// TESSALY_KEYED expands to the bare literal, so this constant stays English until Looked is given
// it at the point of use.
constexpr const char* kLeftInPieces = TESSALY_KEYED("the file system left it in %1 pieces, more than before");
constexpr const char* kMovedNothing = TESSALY_KEYED("it moved nothing and reported no error");
}  // namespace

std::string DefragReasonText(const DefragFileResult& result, const TextLookup& lookup, const NumberText& number) {
    if (result.reason == DefragStatus::MorePieces) {
        // Returns before the general text is looked up, since this format carries the count
        // itself: 1200 pieces without a number function read "left it in 1,200 pieces, more than
        // before".
        return FillIn(Looked(lookup, kLeftInPieces), {Written(number, result.fragmentsAfter)});
    }
    std::string text = Looked(lookup, DefragStatusText(result.reason));
    if (result.reason == DefragStatus::Refused || result.reason == DefragStatus::Failed) {
        // The value goes to strerror, whose words come from the C library and do not pass through
        // lookup. Zero means there is no error to name: Refused then says that nothing was moved,
        // and Failed adds nothing.
        if (result.error != 0)
            text += std::string(" (") + std::strerror(result.error) + ")";
        else if (result.reason == DefragStatus::Refused)
            text += " (" + Looked(lookup, kMovedNothing) + ")";
    }
    return text;
}

namespace {
// The summary's lines, at namespace scope, where the translation tools file them under "tessaly".
constexpr const char* kOneFile = TESSALY_KEYED("%1 file");
// Singular and plural are separate keys, so a translation can word each in its own way. The
// finished phrase, such as "3 files", becomes the %1 of the lines below that count files.
constexpr const char* kFiles = TESSALY_KEYED("%1 files");
constexpr const char* kDryRun = TESSALY_KEYED("Nothing was changed (dry run).");
constexpr const char* kWouldDefragment = TESSALY_KEYED("Files that would be defragmented: %1 of %2");
constexpr const char* kDefragmented = TESSALY_KEYED("Files defragmented: %1 of %2");
constexpr const char* kBeforeAfter = TESSALY_KEYED("Fragments in those files: %1 before, %2 after");
constexpr const char* kInPart = TESSALY_KEYED("Defragmented in part: %1");
constexpr const char* kWouldInPart = TESSALY_KEYED("Would be defragmented in part: %1");
constexpr const char* kNotDefragmented = TESSALY_KEYED("Not defragmented: %1");
constexpr const char* kNotStarted = TESSALY_KEYED("Cancelled: %1 not started");
constexpr const char* kTimeLimit = TESSALY_KEYED("Stopped at the time limit: %1 not started");
constexpr const char* kWritersUnchecked =
    TESSALY_KEYED("Not asked whether another program writes to them (the kernel refused a read lease): %1");
}  // namespace

std::string DefragSummaryText(const DefragSummary& summary, const TextLookup& lookup, const NumberText& number) {
    auto count = [&](uint64_t value) { return Written(number, value); };
    // Takes views, not strings: the temporaries made by count and files in a call live until that
    // whole statement ends, long enough for FillIn to copy them. The line break is added after the
    // lookup, so it is no part of the key.
    auto line = [&](const char* format, std::initializer_list<std::string_view> values) {
        return FillIn(Looked(lookup, format), values) + "\n";
    };
    // Only exactly 1 takes the singular, so zero reads "0 files".
    auto files = [&](uint64_t value) { return FillIn(Looked(lookup, value == 1 ? kOneFile : kFiles), {count(value)}); };
    auto reasons = [&](const std::map<DefragStatus, size_t>& byReason) {
        std::string text;
        // The map is sorted by key, so reasons come out in the order of the enum's values, not by
        // count. Here number is the entry's file count and hides the parameter, while count still
        // uses the formatter it captured outside.
        for (const auto& [reason, number] : byReason) {
            text += "  " + count(number) + ": " + Looked(lookup, DefragStatusText(reason)) + "\n";
        }
        return text;
    };
    std::string text;
    if (summary.dryRun) text += line(kDryRun, {});
    // The total adds the files never started to the entries in files: 5 defragmented, 8 entries
    // and 2 not started give "5 of 10".
    text += line(summary.dryRun ? kWouldDefragment : kDefragmented,
                 {count(summary.defragmented), count(summary.files.size() + summary.notStarted)});
    // Before and after only mean something for files that were moved.
    if (summary.defragmented > 0 && !summary.dryRun) {
        text += line(kBeforeAfter, {count(summary.fragmentsBefore), count(summary.fragmentsAfter)});
    }
    if (!summary.partly.empty()) {
        // The heading's figure is the sum over the reasons: entries of 2 and 1 give "3 files",
        // followed by one indented line for each reason.
        size_t some = 0;
        for (const auto& entry : summary.partly) some += entry.second;
        text += line(summary.dryRun ? kWouldInPart : kInPart, {files(some)}) + reasons(summary.partly);
    }
    if (!summary.skipped.empty()) {
        size_t left = 0;
        for (const auto& entry : summary.skipped) left += entry.second;
        text += line(kNotDefragmented, {files(left)}) + reasons(summary.skipped);
    }
    if (summary.writersUnchecked > 0) text += line(kWritersUnchecked, {files(summary.writersUnchecked)});
    // The flag decides, not the count, so a run cancelled with nothing left over still gets its
    // line, with "0 files".
    if (summary.cancelled) text += line(kNotStarted, {files(summary.notStarted)});
    if (summary.timeLimitReached) text += line(kTimeLimit, {files(summary.notStarted)});
    return text;
}

}  // namespace tessaly
