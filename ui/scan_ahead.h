// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The disk work of an Analyse run, done on threads of its own ahead of the worker, so that it
// overlaps the worker's waits for the UI thread. Plain C++.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "engine/records.h"

namespace tessaly::ui {

// Lists a folder tree in pre-order (GetSubfolders), handing the folders out one by one. The
// model is the lister's until its last folder is handed out; it stops at the next folder once
// cancelled is set.
class ListAhead {
public:
    ListAhead(FolderNode* top, const std::atomic<bool>& cancelled);
    ~ListAhead();
    ListAhead(const ListAhead&) = delete;
    ListAhead& operator=(const ListAhead&) = delete;

    // The next folder; null when the tree is done or listing stopped. The lister has finished
    // with the model once this returned null.
    FolderNode* Next();

private:
    void Visit(FolderNode* folder);

    const std::atomic<bool>& m_cancelled;
    std::deque<FolderNode*> m_folders;
    bool m_done = false;
    std::mutex m_mutex;
    std::condition_variable m_more;
    std::thread m_lister;
};

// Reads the folders' entries (FolderNode::CollectScan, which touches no node) in the order the
// worker will scan them, a few folders ahead of it.
class ScanAhead {
public:
    // order: the folders in the order they will be taken; it must outlive this object.
    explicit ScanAhead(const std::vector<FolderNode*>& order);
    ~ScanAhead();  // stops reading and drops whatever was not taken
    ScanAhead(const ScanAhead&) = delete;
    ScanAhead& operator=(const ScanAhead&) = delete;

    // The scan of folder when it is the next one of the order (waiting until it is read);
    // nothing otherwise, and then the caller scans it itself.
    std::optional<FolderScanResult> Take(const FolderNode* folder);

private:
    void Run();

    static constexpr size_t kAhead = 32;  // folders read ahead at most
    const std::vector<FolderNode*>& m_order;
    std::vector<std::optional<FolderScanResult>> m_results;
    size_t m_read = 0;   // results ready, guarded by m_mutex
    size_t m_taken = 0;  // results taken, guarded by m_mutex
    bool m_stop = false;
    std::mutex m_mutex;
    std::condition_variable m_readMore;
    std::condition_variable m_ready;
    std::thread m_reader;
};

}  // namespace tessaly::ui
