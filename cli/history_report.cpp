// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/history_report.h"

#include <sys/stat.h>

#include "cli/output.h"
#include "history/scans.h"
#include "text/text.h"

namespace tessaly::cli {
namespace {

// Connects the report's folder walk to the history stores and words their errors and changes for
// the user. Open runs once and settles which store is written and which is read. Then, for each
// folder, BeginFolder loads the earlier scan into a tracker, Record and Finish feed that tracker,
// and Save stores the header BeginFolder made with the results. SameFile lets two spellings of one
// path share a single open store: it compares device and inode, or the plain strings when either
// path cannot be examined.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return a == b;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::string ProblemText(const history::Failure& failure) {
    using history::Problem;
    std::string text;
    switch (failure.problem) {
        case Problem::None:
            return {};
        case Problem::CannotOpen:
            text = "cannot be opened";
            break;
        case Problem::NotAStore:
            return "not a Tessaly history store";
        // Returned at once, like the case above, so that the detail is not added a second time in
        // brackets at the end.
        case Problem::Newer:
            return "written by a newer version of Tessaly (" + failure.detail + "); left as it is";
        case Problem::Corrupt:
            text = "damaged; left as it is";
            break;
        case Problem::Locked:
            text = "in use by another program";
            break;
        case Problem::ReadOnly:
            text = "cannot be written";
            break;
    }
    if (!failure.detail.empty()) text += " (" + failure.detail + ")";
    return text;
}

std::string ChangeText(const FolderChanges::Of& of) {
    using history::Change;
    switch (of.change) {
        case Change::Worse:
        case Change::Better:
            return std::string(history::ChangeName(of.change)) + ", was " + std::to_string(of.piecesBefore);
        default:
            return history::ChangeName(of.change);
    }
}

std::string ChangesSummary(const FolderChanges& changes) {
    std::string text = "since " + UtcText(FileTime(std::chrono::microseconds(changes.earlier.startedUs))) + ":";
    bool first = true;
    for (history::Change change : history::kAllChanges) {
        // Unchanged entries and empty groups are passed over, so first is still set after the loop
        // when nothing else was counted, and the text then ends in "nothing changed".
        if (change == history::Change::Same || changes.Count(change) == 0) continue;
        text += first ? " " : ", ";
        first = false;
        std::string count;
        text += FormatThousands(changes.Count(change), count) + " " + history::ChangeName(change);
    }
    if (first) text += " nothing changed";
    return text;
}

bool ReportHistory::Open(const std::string& savePath, const std::string& sincePath, std::string& message) {
    history::Failure failure;
    if (!savePath.empty()) {
        save_ = history::Store::Open(savePath, history::Store::Mode::Write, failure);
        if (!save_) {
            message = "--save: '" + EscapeForDisplay(savePath) + "': " + ProblemText(failure);
            return false;
        }
        savePath_ = savePath;
    }
    if (!sincePath.empty()) {
        // One store under two names is opened once: sinceStore_ then borrows the pointer save_
        // owns, so save_ must stay in place as long as comparisons run.
        if (save_ && SameFile(savePath, sincePath)) {
            sinceStore_ = save_.get();
        } else {
            since_ = history::Store::Open(sincePath, history::Store::Mode::Read, failure);
            if (!since_) {
                message = "--since: '" + EscapeForDisplay(sincePath) + "': " + ProblemText(failure);
                return false;
            }
            sinceStore_ = since_.get();
        }
    }
    return true;
}

const FolderChanges* ReportHistory::BeginFolder(const FolderNode& top, uint32_t blockSize, bool hiddenEntries,
                                                std::string& note) {
    // Made even when nothing is compared, as Save needs this header. The resets below it keep the
    // previous folder's tracker from receiving this folder's records.
    scan_ = history::BeginScan(top, blockSize, hiddenEntries, keepRuns_);
    tracker_.reset();
    whole_.reset();
    if (!sinceStore_) return nullptr;
    history::Failure failure;
    auto baseline = history::LoadBaseline(*sinceStore_, scan_, failure);
    if (!baseline) {
        // No baseline has two meanings: a set failure is a store that could not be read, an unset
        // one a folder with no earlier scan.
        note = failure ? "--since: " + ProblemText(failure)
                       : "no earlier scan of '" + EscapeForDisplay(top.GetPath()) + "' to compare with";
        return nullptr;
    }
    if (refresh_) {
        // Needs baseline->scan, so it must run before the baseline is moved into the tracker
        // below.
        whole_ = history::LoadWholeBaseline(*sinceStore_, baseline->scan, failure);
        if (!history::WritebackMarginNs()) {
            note =
                "--refresh: periodic writeback is off (vm.dirty_writeback_centisecs is 0), so no time bounds "
                "where delayed allocation places data; every file is read";
        } else if (failure) {
            note = "--refresh: " + ProblemText(failure) + "; every file is read";
        } else if (!whole_) {
            note = "--refresh: the earlier scan of '" + EscapeForDisplay(top.GetPath()) +
                   "' kept no files in one piece (made without --save, or by an older version); every file is read";
        }
    }
    // The pointer returned next points into tracker_, so it holds only until the next BeginFolder
    // resets it.
    tracker_.emplace(std::move(*baseline));
    return &tracker_->Changes();
}

void ReportHistory::Record(const FileRecord& record) {
    if (tracker_) tracker_->Record(record);
}

void ReportHistory::Finish(const AnalysisResult& result) {
    if (tracker_) tracker_->Finish(result.fragmented);
}

bool ReportHistory::Save(const FolderNode& top, const AnalysisResult& result, std::string& message) {
    if (!save_) return true;
    history::Failure failure;
    // SaveScan's result is nonzero on success; only 0 leads to the message.
    if (history::SaveScan(*save_, scan_, top, result, keep_, failure) != 0) return true;
    message = "--save: '" + EscapeForDisplay(savePath_) + "': " + ProblemText(failure);
    return false;
}

}  // namespace tessaly::cli
