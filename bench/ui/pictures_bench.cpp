// SPDX-License-Identifier: GPL-2.0-or-later
#include "bench/ui/pictures_bench.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/record_order.h"
#include "engine/volume_map.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/volume_map_dialog.h"

namespace tessaly::bench {

namespace {
using Clock = std::chrono::steady_clock;
double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

// The numbers come from i by fixed arithmetic, so runs compare like with like. 7919 shares no
// factor with 30000, so names differ for i below 30000: 0, 1 and 4 give entry-0, entry-7919 and
// entry-1676. The record keeps a bare pointer to its folder, which must outlive it.
std::unique_ptr<FileRecord> Fragmented(unsigned i, FolderNode* folder) {
    auto record = std::make_unique<FileRecord>();
    record->name = "entry-" + std::to_string((i * 7919u) % 30000u) + ".dat";
    record->sizeKb = 4 + i % 977;
    record->fragments = 2 + (i * 31u) % 500;
    record->fragPercent = 1 + i % 100;
    record->modified = FileTime(std::chrono::seconds(1798155673));  // 21 December 2026
    record->folder = folder;
    return record;
}

// Kilobytes of a field of /proc/self/status.
long StatusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The colon makes the match whole: a field whose name merely begins with the one asked for is
    // passed over.
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        // strtol skips the blanks after the colon and stops at the unit, so only the number is
        // returned.
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    // No such line, or the file could not be opened.
    return -1;
}

// Writing 5 to clear_refs makes the kernel lower VmHWM to the present resident size. The temporary
// stream closes at the end of the statement, so the write is done before the function returns.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }
}  // namespace

double BestShowMs(ui::CFileView& list, FolderNode* folder) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto start = Clock::now();
        list.ShowFolder(folder);
        // repaint() draws at once, where update() would only queue the painting and leave it out
        // of the time.
        list.viewport()->repaint();
        best = std::min(best, Ms(start));
    }
    return best;
}

void BenchSubtreeList(ui::CFileView& list) {
    // 200 folders of 100 folders each: 20,000 leaves holding 50 analysed files apiece, one or two
    // of them fragmented.
    QTemporaryDir dir;
    const std::string base = dir.path().toStdString() + "/";
    for (int a = 0; a < 200; ++a) {
        for (int b = 0; b < 100; ++b) {
            std::filesystem::create_directories(base + "d" + std::to_string(a) + "/s" + std::to_string(b));
        }
    }
    FolderNode root("subtree", base, nullptr);
    unsigned made = 0;
    // This walk must come before the folders are deleted, as GetSubfolders finds them on disk. The
    // nodes belong to root, so the leaf pointers kept in the records hold as long as root does.
    for (const auto& middle : root.GetSubfolders()) {
        for (const auto& leaf : middle->GetSubfolders()) {
            FolderScanResult result;
            // Even leaves get two records and odd ones get one: 10,000 * 2 + 10,000 = 30,000.
            // Numbering from made * 2 keeps the records distinct: leaf 4 takes 8 and 9, leaf 5
            // takes 10.
            const unsigned count = made < 20000 ? (made % 2 == 0 ? 2 : 1) : 0;
            for (unsigned i = 0; i < count; ++i) result.files.push_back(Fragmented(made * 2 + i, leaf.get()));
            // 20,000 leaves of 50 make the 1,000,000 files; only the fragmented ones have records.
            result.fileCount = 50;
            leaf->ApplyScan(std::move(result));
            ++made;
        }
    }
    // The records are all there is now: any walk would find nothing.
    std::filesystem::remove_all(base);

    list.SetSubfolderEntries(true);  // with nothing selected in the tree, shows nothing yet
    const double shown = BestShowMs(list, &root);
    const int rows = list.Model()->rowCount();
    auto start = Clock::now();
    list.OnColumnClick(kColumnFragments);
    list.OnColumnClick(kColumnFragments);  // descending: the worst first
    list.viewport()->repaint();
    // Two sorts and one repaint were timed, so half is the cost of one click.
    const double sortFragments = Ms(start) / 2;
    start = Clock::now();
    list.OnColumnClick(kColumnFolder);
    list.viewport()->repaint();
    const double sortFolder = Ms(start);
    // Toggled as the menu does it, on the folder that the list shows.
    list.SetSubfolderEntries(false);
    // The clock starts after the switch is set, so the figure is that of filling and painting the
    // list again.
    start = Clock::now();
    list.ShowFolder(&root);
    list.viewport()->repaint();
    const double off = Ms(start);
    list.SetSubfolderEntries(true);
    start = Clock::now();
    list.ShowFolder(&root);
    list.viewport()->repaint();
    const double on = Ms(start);
    std::printf(
        "Entries in Subfolders, 1,000,000 analysed files, %d fragmented entries (rows) in 20,000 folders "
        "(the folders deleted from disk first, so nothing is walked):\n"
        "  shown and painted: %.1f ms (best of 3); sorted by Fragments: %.1f ms; by Folder: %.1f ms; "
        "toggled off: %.1f ms; on again: %.1f ms\n",
        rows, shown, sortFragments, sortFolder, off, on);
    list.SetSubfolderEntries(false);
    list.ShowNothing();  // the rows must not outlive their records
}

void BenchVolumeMap() {
    if (geteuid() != 0) {
        std::fprintf(stderr, "ui_bench: the Volume Map's images need root; not measured\n");
        return;
    }
    const std::string folder = "/var/tmp/tessaly-bench/";
    std::filesystem::create_directories(folder);
    for (const std::string type : {"ext4", "xfs"}) {
        const std::string image = folder + "volume-map-1t-" + type + ".img";
        // Images are kept between runs, so only the first run pays for mkfs.
        if (!std::filesystem::exists(image)) {
            // Sparse: a 1 TiB file system costs a few megabytes of metadata on the host.
            const std::string make =
                "truncate -s 1T " + image + " && " +
                (type == "ext4" ? "mkfs.ext4 -q -F -E lazy_itable_init=1,lazy_journal_init=1,nodiscard "
                                : "mkfs.xfs -q -f -K ") +
                image;
            if (std::system(make.c_str()) != 0) {
                std::fprintf(stderr, "ui_bench: cannot make %s\n", image.c_str());
                // A half-made image left behind would pass the exists() test on the next run and
                // be taken as finished.
                std::filesystem::remove(image);
                continue;
            }
        }
        QTemporaryDir mountPoint;
        const std::string mount = "mount -o loop " + image + " " + mountPoint.path().toStdString();
        if (std::system(mount.c_str()) != 0) continue;
        const std::string root = mountPoint.path().toStdString() + "/";
        {
            FolderNode top(type, root, nullptr);
            // 30,000 fragmented entries of 10 pieces spread over the whole volume.
            FolderScanResult result;
            // 2^28 blocks of 4 KiB are 1 TiB, the size of the image.
            const uint64_t blocks = 1ull << 28;
            for (unsigned i = 0; i < 30000; ++i) {
                auto record = Fragmented(i, &top);
                for (int piece = 0; piece < 10; ++piece) {
                    // The multiplier is odd, so modulo 2^28 the 300,000 products all differ and
                    // land far apart: for entry 0, pieces 0, 1 and 2 start at blocks 0, 238516657
                    // and 208597858. The 64-bit product cannot overflow here.
                    const auto lcn = static_cast<int64_t>((uint64_t(i) * 10 + piece) * 2654435761u % blocks);
                    // Pieces follow each other in the file without a gap, piece 3 running from 12
                    // to 16. The last flag is false only for the first piece, which has none
                    // before it.
                    record->extents.push_back({piece * 4, piece * 4 + 4, lcn, 4, false, piece > 0});
                }
                result.files.push_back(std::move(record));
            }
            top.ApplyScan(std::move(result));

            // Read once the records exist, so their memory is not counted in the growth. The peak
            // is reset next, or an earlier benchmark's higher one would be reported.
            const long before = StatusKb("VmRSS");
            ResetPeak();
            double build = 1e9;
            uint32_t cells = 0;
            for (int round = 0; round < 3; ++round) {
                const auto start = Clock::now();
                const VolumeMap map = BuildVolumeMap(top, ui::kVolumeMapCells);
                // Timed before the map is destroyed at the end of the round, so freeing it is not
                // counted.
                build = std::min(build, Ms(start));
                cells = map.model ? map.model->Cells() : 0;
                if (!map.model || map.kernelError != 0)
                    std::fprintf(stderr, "ui_bench: no kernel layout on %s\n", type.c_str());
            }
            const auto start = Clock::now();
            {
                ui::CVolumeMapDlg dialog(top, nullptr);
                dialog.show();
                QApplication::processEvents();
                dialog.repaint();
            }
            // The dialog's block has ended, so this time includes its destruction.
            const double window = Ms(start);
            // The peak since the reset covers both the three builds and the dialog.
            const long peak = StatusKb("VmHWM");
            std::printf(
                "Volume Map, 1 TiB %s, %u cells, 30,000 fragmented entries of 10 pieces: layout read and "
                "added up %.1f ms (best of 3); window opened and painted %.1f ms; peak memory +%ld KiB "
                "(the cells themselves: %u KiB)\n",
                type.c_str(), cells, build, window, peak - before,
                static_cast<unsigned>(cells * (kMapKinds * sizeof(uint64_t) + sizeof(uint64_t)) / 1024));
        }
        // The node and the dialog are gone by now, and the unmount must come before mountPoint's
        // destructor, which removes the directory with what it holds.
        umount2(root.c_str(), 0);
    }
}

}  // namespace tessaly::bench
