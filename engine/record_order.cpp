// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/record_order.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

namespace tessaly {

// Puts file records in the order of a list column, for a single pair or for a whole vector. The
// sort works out a two-word key per record and compares keys first; where two keys are equal,
// CompareFileRecords decides, which settles ties and text longer than sixteen bytes. The two
// therefore have to agree: a key may leave two records equal that the full comparison tells apart,
// but must not order them the other way round. Text is compared byte by byte with A-Z folded, so
// no locale plays a part.
int CompareNamesNoCase(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return x < y ? -1 : 1;
    }
    // The names agree over the shorter length, so the shorter goes first: "ab" before "ABC".
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

namespace {
template <typename T>
int Compare(const T& a, const T& b) {
    return a < b ? -1 : (b < a ? 1 : 0);
}

// The view points into the folder node's own path, so it holds only while that node lives.
std::string_view FolderPath(const FileRecord& record) {
    return record.folder ? std::string_view(record.folder->GetPath()) : std::string_view();
}

// The first sixteen bytes in two words, A-Z folded as CompareNamesNoCase folds them, the first
// one highest: as names hold no NUL, a shorter name's zeros sort before any byte, as its end does.
using Key = std::pair<uint64_t, uint64_t>;

Key PrefixKey(std::string_view text) {
    uint64_t words[2] = {0, 0};
    for (size_t i = 0; i < 16; ++i) {
        auto byte = i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
        if (byte >= 'A' && byte <= 'Z') byte = static_cast<unsigned char>(byte - 'A' + 'a');
        // Earlier bytes move up, so the words compare as the text does: "ab" starts 0x6162, above
        // "aa" at 0x6161.
        words[i / 8] = words[i / 8] << 8 | byte;
    }
    return {words[0], words[1]};
}

// Ordered as CompareFileRecords orders records where the keys differ.
Key SortKey(const FileRecord& record, int column) {
    switch (column) {
        case kColumnSize:
            return {record.sizeKb, 0};
        case kColumnFrag:
            return {record.fragPercent, 0};
        case kColumnFragments:
            return {record.fragments, 0};
        case kColumnDate:
            // Signed ticks, the sign bit flipped, order as unsigned numbers.
            return {static_cast<uint64_t>(record.modified.time_since_epoch().count()) ^ (uint64_t{1} << 63), 0};
        case kColumnFolder:
            // Records of one folder, or of paths alike in their first sixteen bytes, get equal
            // keys; the full comparison then orders them.
            return PrefixKey(FolderPath(record));
        default:
            return PrefixKey(record.name);
    }
}

template <typename Record>
void SortByKey(std::vector<Record*>& records, int column, bool descending) {
    std::vector<std::pair<Key, Record*>> keyed;
    keyed.reserve(records.size());
    for (Record* record : records) keyed.emplace_back(SortKey(*record, column), record);
    std::stable_sort(keyed.begin(), keyed.end(), [column, descending](const auto& a, const auto& b) {
        if (a.first != b.first) return descending ? b.first < a.first : a.first < b.first;
        // The comparison applies descending itself. Records equal here too yield false both ways,
        // so they keep their incoming order in either direction.
        return CompareFileRecords(*a.second, *b.second, column, descending) < 0;
    });
    for (size_t i = 0; i < keyed.size(); ++i) records[i] = keyed[i].second;
}
}  // namespace

void SortFileRecords(std::vector<FileRecord*>& records, int column, bool descending) {
    SortByKey(records, column, descending);
}

void SortFileRecords(std::vector<const FileRecord*>& records, int column, bool descending) {
    SortByKey(records, column, descending);
}

int CompareFileRecords(const FileRecord& first, const FileRecord& second, int column, bool descending) {
    int result;
    switch (column) {
        case kColumnSize:
            result = Compare(first.sizeKb, second.sizeKb);
            break;
        case kColumnFrag:
            result = Compare(first.fragPercent, second.fragPercent);
            break;
        case kColumnFragments:
            result = Compare(first.fragments, second.fragments);
            break;
        case kColumnDate:
            result = Compare(first.modified, second.modified);
            break;
        case kColumnFolder:
            // The same node needs no path comparison; two different nodes are still compared by
            // path.
            result = first.folder == second.folder ? 0 : CompareNamesNoCase(FolderPath(first), FolderPath(second));
            if (result == 0) result = CompareNamesNoCase(first.name, second.name);
            break;
        default:
            result = CompareNamesNoCase(first.name, second.name);
            break;
    }
    // Two files of 40 KiB in 3 and 7 fragments give -1 here, and 1 once descending negates it.
    if (result == 0 && (column == kColumnSize || column == kColumnFrag)) {
        result = Compare(first.fragments, second.fragments);
    }
    return descending ? -result : result;
}

}  // namespace tessaly
