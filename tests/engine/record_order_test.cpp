// SPDX-License-Identifier: GPL-2.0-or-later
// Sorting by a key taken once per record gives exactly the order of comparing the records.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/record_order.h"

namespace tessaly {
namespace {

TEST(RecordOrder, SortingByKeyKeepsTheOrderOfTheComparison) {
    // Folder paths alike in their first sixteen bytes, and two that differ only in case.
    FolderNode first("a", "/srv/shared/projects/a/", nullptr);
    FolderNode second("b", "/srv/shared/projects/b/", nullptr);
    FolderNode upper("C", "/srv/shared/projects/C/", nullptr);
    FolderNode lower("c", "/srv/shared/projects/c/", nullptr);
    struct Row {
        const char* name;
        uint64_t sizeKb;
        uint64_t fragPercent;
        uint64_t fragments;
        long long seconds;  // before 1970 when negative
        FolderNode* folder;
    };
    const Row rows[] = {
        {"IMG_20240101_120000.jpg", 10, 50, 3, 1700000000, &first},
        {"IMG_20240101_120001.jpg", 10, 50, 2, 1700000000, &second},  // differs past byte sixteen
        {"img_20240101_120000.JPG", 7, 20, 3, -86400, &upper},        // the first one's name, folded
        {"ab", 10, 50, 9, 0, &lower},
        {"ab1", 3, 90, 9, -1, &first},
        {"Ab", 3, 20, 2, 1, &second},
        {"\xc3\xa9t\xc3\xa9.txt", 7, 90, 4, 1700000000, &upper},  // bytes above 0x7f
        {"zz", 0, 0, 2, 1700000000, &lower},
        {"readme", 0, 20, 5, -86400, &first},
        {"README", 0, 20, 5, -86400, &first},  // a tie in every column but the name's case
    };
    std::vector<std::unique_ptr<FileRecord>> records;
    for (const Row& row : rows) {
        auto record = std::make_unique<FileRecord>();
        record->name = row.name;
        record->sizeKb = row.sizeKb;
        record->fragPercent = row.fragPercent;
        record->fragments = row.fragments;
        record->modified = FileTime(std::chrono::seconds(row.seconds));
        record->folder = row.folder;
        records.push_back(std::move(record));
    }
    for (int column : {kColumnName, kColumnSize, kColumnFrag, kColumnFragments, kColumnDate, kColumnFolder}) {
        for (bool descending : {false, true}) {
            std::vector<const FileRecord*> compared;
            for (const auto& record : records) compared.push_back(record.get());
            std::vector<const FileRecord*> keyed = compared;
            std::stable_sort(compared.begin(), compared.end(), [&](const FileRecord* a, const FileRecord* b) {
                return CompareFileRecords(*a, *b, column, descending) < 0;
            });
            SortFileRecords(keyed, column, descending);
            std::vector<std::string> want, got;
            for (const FileRecord* record : compared) want.push_back(record->folder->GetPath() + record->name);
            for (const FileRecord* record : keyed) got.push_back(record->folder->GetPath() + record->name);
            EXPECT_EQ(got, want) << "column " << column << (descending ? ", descending" : "");
        }
    }
}

}  // namespace
}  // namespace tessaly
