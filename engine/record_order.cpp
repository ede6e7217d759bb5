// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/record_order.h"

#include "engine/text.h"

namespace tessaly {

namespace {
template <typename T>
int Compare(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

std::string_view FolderPath(const FileRecord& record) {
    return record.folder ? std::string_view(record.folder->GetPath()) : std::string_view();
}
}  // namespace

int CompareFileRecords(const FileRecord& first, const FileRecord& second, int column, bool descending) {
    int result;
    switch (column) {
        case kColumnSize: result = Compare(first.sizeKb, second.sizeKb); break;
        case kColumnFrag: result = Compare(first.fragPercent, second.fragPercent); break;
        case kColumnFragments: result = Compare(first.fragments, second.fragments); break;
        case kColumnDate: result = Compare(first.modified, second.modified); break;
        case kColumnFolder:
            result = first.folder == second.folder ? 0 : CompareNamesNoCase(FolderPath(first), FolderPath(second));
            if (result == 0) result = CompareNamesNoCase(first.name, second.name);
            break;
        default: result = CompareNamesNoCase(first.name, second.name); break;
    }
    if (result == 0 && (column == kColumnSize || column == kColumnFrag)) {
        result = Compare(first.fragments, second.fragments);
    }
    return descending ? -result : result;
}

}  // namespace tessaly
