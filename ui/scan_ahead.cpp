// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/scan_ahead.h"

namespace tessaly::ui {

// Two background threads each feed one consumer through state under a mutex. ListAhead walks the
// tree and queues folders, which Next hands out in the same order. ScanAhead reads a fixed order
// of folders into one slot each, which Take empties in turn. Both destructors join their thread.
ListAhead::ListAhead(FolderNode* top, const std::atomic<bool>& cancelled)
    : m_cancelled(cancelled), m_lister([this, top] {
          Visit(top);
          {
              const std::lock_guard lock(m_mutex);
              m_done = true;
          }
          m_more.notify_all();
      }) {}

ListAhead::~ListAhead() { m_lister.join(); }

void ListAhead::Visit(FolderNode* folder) {
    if (m_cancelled) return;
    {
        const std::lock_guard lock(m_mutex);
        // Queued before its subfolders are listed, so a taker can hold a parent while its children
        // are still being found.
        m_folders.push_back(folder);
    }
    m_more.notify_all();
    for (const auto& child : folder->GetSubfolders()) Visit(child.get());
}

FolderNode* ListAhead::Next() {
    std::unique_lock lock(m_mutex);
    m_more.wait(lock, [this] { return m_done || !m_folders.empty(); });
    if (m_folders.empty()) return nullptr;
    FolderNode* folder = m_folders.front();
    m_folders.pop_front();
    return folder;
}

// The thread is the last member declared, so every field Run uses exists before it starts.
ScanAhead::ScanAhead(const std::vector<FolderNode*>& order)
    : m_order(order), m_results(order.size()), m_reader([this] { Run(); }) {}

ScanAhead::~ScanAhead() {
    {
        const std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_readMore.notify_all();
    m_reader.join();
}

void ScanAhead::Run() {
    for (size_t next = 0; next < m_order.size(); ++next) {
        {
            std::unique_lock lock(m_mutex);
            // With none taken, folders 0 to 31 are read and 32 waits for takes.
            m_readMore.wait(lock, [&] { return m_stop || next - m_taken < kAhead; });
            if (m_stop) return;
        }
        // Read without the lock, so Take can hand out finished results meanwhile.
        FolderScanResult result = m_order[next]->CollectScan();
        {
            const std::lock_guard lock(m_mutex);
            m_results[next] = std::move(result);
            m_read = next + 1;
        }
        m_ready.notify_all();
    }
}

std::optional<FolderScanResult> ScanAhead::Take(const FolderNode* folder) {
    std::unique_lock lock(m_mutex);
    // A folder made between the passes was not counted: it is not in the order.
    if (m_taken >= m_order.size() || m_order[m_taken] != folder) return std::nullopt;
    m_ready.wait(lock, [&] { return m_read > m_taken; });
    std::optional<FolderScanResult> result = std::move(m_results[m_taken]);
    // A moved-from optional still holds a value; reset frees the slot.
    m_results[m_taken].reset();
    ++m_taken;
    // The reader sleeps while it is far enough ahead; wake it once it has room for half again.
    const bool wake = m_read - m_taken == kAhead / 2;
    lock.unlock();
    if (wake) m_readMore.notify_all();
    return result;
}

}  // namespace tessaly::ui
