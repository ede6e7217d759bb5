// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/list_texts.h"

#include <charconv>

#include "text/text.h"

namespace tessaly {

const char* ExtentStatusText(const Extent& extent) {
    namespace run_flags = platform::run_flags;
    if (extent.isVirtual) {
        // Inline data is also flagged encoded by btrfs when it is compressed: it is named by where
        // it lives. A compressed extent's rest carries the payload's flags.
        if (extent.flags & run_flags::kInline) return TESSALY_KEYED("Inline");
        if (extent.flags & run_flags::kDelayed) return TESSALY_KEYED("Delayed");
        if (extent.flags & run_flags::kUnwritten) return TESSALY_KEYED("Unwritten");
        if (extent.flags & run_flags::kEncoded) return TESSALY_KEYED("Compressed");
        return TESSALY_KEYED("Hole");
    }
    const bool shared = extent.flags & platform::run_flags::kShared;
    if (extent.isFragmented) return shared ? TESSALY_KEYED("Fragmented, shared") : TESSALY_KEYED("Fragmented");
    return shared ? TESSALY_KEYED("Shared") : "";
}

std::string RecordSizeText(const FileRecord& record, const NumberText& number) {
    if (record.isFolder) return {};
    return Written(number, record.sizeKb) + " KB";
}

std::string FragPercentText(const FileRecord& record) {
    std::string text;
    AppendFragPercentText(text, record);
    return text;
}

std::string FragmentsText(const FileRecord& record) {
    std::string text;
    AppendFragmentsText(text, record);
    return text;
}

namespace {
// An estimate is marked "~".
void AppendCount(std::string& out, uint64_t value, bool exact) {
    char digits[24];
    char* end = digits;
    if (!exact) *end++ = '~';
    end = std::to_chars(end, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}
}  // namespace

void AppendFragPercentText(std::string& out, const FileRecord& record) {
    AppendCount(out, record.fragPercent, record.exactCounts);
    out += " %";
}

void AppendFragmentsText(std::string& out, const FileRecord& record) {
    AppendCount(out, record.fragments, record.exactCounts);
}

std::string FileTimeText(FileTime time) {
    std::string text;
    AssignFileTimeText(text, time);
    return text;
}

void AssignFileTimeText(std::string& text, FileTime time) {
    const std::string& local = platform::LocalTimeText(time);
    text.assign(local.empty() ? std::string_view("Unknown") : std::string_view(local));
}

std::string CreatedText(const FileRecord& record) {
    return record.hasCreated ? FileTimeText(record.created) : "Not recorded";
}

namespace {
// At namespace scope, where the translation tools file it under "tessaly" as the desktop looks.
constexpr const char* kFolderProgress = TESSALY_KEYED("Folders %1 / %2");
}  // namespace

std::string FolderProgressText(int done, int counted, const TextLookup& lookup) {
    return FillIn(Looked(lookup, kFolderProgress), {std::to_string(done), std::to_string(counted)});
}

}  // namespace tessaly
