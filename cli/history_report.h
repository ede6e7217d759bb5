// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// tessaly-report's history: each FOLDER's scan kept in a store (--save) and compared with the
// newest earlier scan of it (--since).

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/analysis.h"
#include "history/compare.h"
#include "history/scans.h"
#include "history/store.h"

namespace tessaly::cli {

using FolderChanges = history::RecordChanges;

// "worse, was 3", "new", "same": the Change column's text.
[[nodiscard]] std::string ChangeText(const FolderChanges::Of& of);
// "since 2027-01-02 10:00:00 UTC: 3 new, 12 worse, 2 mended": the summary's part.
[[nodiscard]] std::string ChangesSummary(const FolderChanges& changes);

class ReportHistory {
public:
    // Opens the stores before anything is analysed; false, with the message for standard error,
    // when one cannot be used. Either path may be empty; both may be the same store.
    bool Open(const std::string& savePath, const std::string& sincePath, std::string& message);
    [[nodiscard]] bool Active() const { return save_ || since_; }

    // Before a FOLDER's walk: who it is, and its earlier scan. Null where there is nothing to
    // compare with (no --since, or no earlier scan: note says which).
    const FolderChanges* BeginFolder(const FolderNode& top, uint32_t blockSize, bool hiddenEntries, std::string& note);
    // Each fragmented record of the walk, once, as it comes.
    void Record(const FileRecord& record);
    // The walk is done: the earlier scan's entries not seen again are named mended or gone.
    void Finish(const AnalysisResult& result);
    // Keeps the FOLDER's scan (with --save); false, with the message, when it could not.
    bool Save(const FolderNode& top, const AnalysisResult& result, std::string& message);

    // Files whose state the earlier scan of --since knew and that cannot have changed since are
    // not mapped again (--refresh).
    void SetRefresh(bool on) { refresh_ = on; }
    // After BeginFolder: what that scan found in one piece, where --refresh may use it; else null.
    [[nodiscard]] const WholeBaseline* Whole() const { return whole_ ? &*whole_ : nullptr; }
    // Whether the walk keeps its files in one piece, for a later --refresh from --save's store.
    [[nodiscard]] bool KeepsWhole() const { return save_ != nullptr; }

    void SetKeep(unsigned keep) { keep_ = keep; }
    void SetKeepRuns(bool keep) { keepRuns_ = keep; }

private:
    std::unique_ptr<history::Store> save_;
    std::unique_ptr<history::Store> since_;
    history::Store* sinceStore_ = nullptr;  // since_, or save_ when both are one file
    std::string savePath_;
    unsigned keep_ = 30;
    history::ScanHeader scan_;
    std::optional<history::ChangeTracker> tracker_;
    std::optional<WholeBaseline> whole_;
    bool keepRuns_ = false;
    bool refresh_ = false;
};

// "not a Tessaly history store", "written by a newer version of Tessaly", …
[[nodiscard]] std::string ProblemText(const history::Failure& failure);

}  // namespace tessaly::cli
