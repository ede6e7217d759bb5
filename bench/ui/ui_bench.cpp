// SPDX-License-Identifier: GPL-2.0-or-later
// ui_bench [--no-image]: prints the time of ShowFolder with 100,000 records, of a folder with
// 10,000 subfolders in the tree (inserted, expanded, painted, selected), of the first paint of the
// File Information dialog with 1,000,000 extents, and of Analyse over the 100,000-file benchmark
// image against the engine's own analysis and against tessaly-report with its default jobs, on the
// same tree (needs root). The last line is "analyse/report: R".

#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <QApplication>
#include <QHeaderView>
#include <QTableView>
#include <QTemporaryDir>
#include <QTreeWidgetItem>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "bench/common/bench_tree.h"
#include "bench/ui/pictures_bench.h"
#include "engine/analysis.h"
#include "engine/volumes.h"
#include "ui/app.h"
#include "ui/analyse_dialog.h"
#include "ui/file_info_dialog.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/summary_panel.h"

using namespace tessaly;
using namespace tessaly::ui;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void Settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// Only the benchmark image is a drive; everything else is the machine's own.
class OneDrive final : public LinuxVolumeServices {
public:
    explicit OneDrive(std::string root) : root_(std::move(root)) {}
    std::vector<platform::Drive> LogicalDrives() override {
        if (root_.empty()) return {};
        return {{root_, platform::DriveType::Fixed}};
    }
    std::string VolumeLabel(const std::string&) override { return "bench"; }

private:
    std::string root_;
};

std::unique_ptr<FileRecord> Record(unsigned i) {
    auto record = std::make_unique<FileRecord>();
    record->name = "file-" + std::to_string((i * 7919u) % 100000u) + ".dat";
    record->sizeKb = i % 977;
    record->fragments = 2 + i % 50;
    record->fragPercent = 1 + i % 100;
    record->modified = FileTime(std::chrono::seconds(1798155673));  // 21 December 2026
    return record;
}

void BenchShowFolder(CFileView& list) {
    FolderNode folder("many", "/nonexistent-bench-folder/", nullptr);
    FolderScanResult result;
    for (unsigned i = 0; i < 100000; ++i) result.files.push_back(Record(i));
    result.fileCount = 100000;
    folder.ApplyScan(std::move(result));
    const double best = bench::BestShowMs(list, &folder) / 1e3;
    const auto sortStart = Clock::now();
    list.OnColumnClick(1);
    list.viewport()->repaint();
    const double sort = Seconds(sortStart);
    const auto selectStart = Clock::now();
    list.OnSelectAll();
    list.viewport()->repaint();
    const double selectAll = Seconds(selectStart);
    const auto firstStart = Clock::now();
    const FileRecord* first = list.SelectedRecords().front();  // what Info opens
    const double firstSelected = Seconds(firstStart);
    std::printf(
        "ShowFolder, 100,000 records, filled and painted: %.1f ms (best of 3); sort by Size: %.1f ms; "
        "Select All: %.1f ms; first selected (%s): %.1f ms\n",
        best * 1e3, sort * 1e3, selectAll * 1e3, first->name.c_str(), firstSelected * 1e3);
    // The filter as the user types it, a letter at a time, then cleared; selection kept throughout.
    const auto filterStart = Clock::now();
    for (const char* text : {"1", "12", "123", "1234"}) {
        list.SetFilter(QString::fromLatin1(text));
        list.viewport()->repaint();
    }
    const double typed = Seconds(filterStart) / 4;
    const int shown = list.Model()->rowCount();
    const auto clearStart = Clock::now();
    list.SetFilter({});
    list.viewport()->repaint();
    std::printf("  filter typed, per letter (\"1\" to \"1234\", %d rows left): %.1f ms; cleared: %.1f ms\n", shown,
                typed * 1e3, Seconds(clearStart) * 1e3);
    // The answer columns: each row's cost reckoned as its cell is first painted or sorted.
    for (int column : kAnswerColumns) list.SetAnswerColumn(column, true);
    const double answersShown = bench::BestShowMs(list, &folder);
    auto answerStart = Clock::now();
    list.OnColumnClick(kColumnExtraRead);
    list.viewport()->repaint();
    const double sortExtra = Seconds(answerStart);
    answerStart = Clock::now();
    list.OnColumnClick(kColumnVerdict);
    list.viewport()->repaint();
    const double sortVerdict = Seconds(answerStart);
    answerStart = Clock::now();
    list.OnColumnClick(kColumnVerdict);
    list.viewport()->repaint();
    const double sortAgain = Seconds(answerStart);
    std::printf(
        "  with the five answer columns: ShowFolder %.1f ms (best of 3); sort by Extra Read Time %.1f ms, "
        "by Verdict %.1f ms, by Verdict again %.1f ms\n",
        answersShown, sortExtra * 1e3, sortVerdict * 1e3, sortAgain * 1e3);
    for (int column : kAnswerColumns) list.SetAnswerColumn(column, false);
    CSummaryPanel summary(nullptr);
    const auto summaryStart = Clock::now();
    summary.ShowFolder(&folder);
    std::printf("  View > Summary of the 100,000 records, with their verdicts: %.1f ms\n", Seconds(summaryStart) * 1e3);
    list.ShowNothing();  // the rows, and the list's folder, must not outlive the records and the node
}

// One folder with 10,000 subfolders, each without subfolders of its own: expanding it lists every
// one of them again from disk, one level ahead.
void BenchWideTree(CFolderView& tree, CFileView& list) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/";
    for (unsigned i = 0; i < 10000; ++i) {
        std::filesystem::create_directory(path + "folder-" + std::to_string((i * 7919u) % 10000u));
    }
    FolderNode top("wide", path, nullptr);
    auto* item = new QTreeWidgetItem(QStringList(QStringLiteral("wide")));
    item->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(&top)));
    tree.addTopLevelItem(item);

    auto start = Clock::now();
    const FolderList& children = top.GetSubfolders();
    const double listed = Seconds(start);
    start = Clock::now();
    tree.InsertChildren(item, children);
    const double inserted = Seconds(start);
    start = Clock::now();
    tree.expandItem(item);
    const double expanded = Seconds(start);
    start = Clock::now();
    tree.viewport()->repaint();
    const double painted = Seconds(start);
    start = Clock::now();
    tree.setCurrentItem(item->child(item->childCount() - 1));
    tree.viewport()->repaint();
    const double selected = Seconds(start);
    std::printf(
        "Tree, one folder with 10,000 subfolders: listed %.1f ms, inserted and sorted %.1f ms, expanded "
        "(each listed again) %.1f ms, painted %.1f ms, last one selected and painted %.1f ms\n",
        listed * 1e3, inserted * 1e3, expanded * 1e3, painted * 1e3, selected * 1e3);
    // The items must not outlive their nodes, nor the tree remember a selection among them, nor the
    // list show the last one, which it was given when it was selected.
    list.ShowNothing();
    tree.clearSelection();
    tree.DeleteItem(tree.takeTopLevelItem(tree.indexOfTopLevelItem(item)));
}

void BenchExtentTable(QWidget* owner) {
    auto record = std::make_unique<FileRecord>();
    record->name = "million";
    record->fragments = 1000000;
    record->extents.reserve(1000000);
    for (int64_t i = 0; i < 1000000; ++i) {
        record->extents.push_back({i * 4, i * 4 + 4, 100000 + i * 9, 4, i % 10 == 9, i % 10 != 9 && i > 0});
    }
    const auto start = Clock::now();
    CFileInfoDlg dialog(record.get(), owner);
    dialog.show();
    // Until the table has drawn its first rows.
    while (dialog.ExtentModel()->FormattedRows() == 0 && Seconds(start) < 30) QApplication::processEvents();
    const double first = Seconds(start);
    std::printf("File Information, 1,000,000 extents, opened and first painted: %.1f ms (%llu rows formatted)\n",
                first * 1e3, static_cast<unsigned long long>(dialog.ExtentModel()->FormattedRows()));
    const auto scroll = Clock::now();
    dialog.ExtentListView()->scrollToBottom();
    while (!dialog.ExtentModel()->IsFormatted(999999) && Seconds(scroll) < 30) QApplication::processEvents();
    std::printf("  scrolled to the last row and painted: %.1f ms\n", Seconds(scroll) * 1e3);
}

// Analyse the way the user does: select the root, run the command, wait for the dialog to end.
double AnalyseInProgram(CMainFrame& frame) {
    CFolderView& tree = *frame.FolderView();
    tree.setCurrentItem(tree.topLevelItem(0));
    const auto start = Clock::now();
    tree.OnAnalyse();
    return Seconds(start);
}

void Walk(FolderNode* folder, int& folders) {
    ++folders;
    for (const auto& child : folder->GetSubfolders()) Walk(child.get(), folders);
}
void ScanAll(FolderNode* folder) {
    folder->ScanFiles(true);
    for (const auto& child : folder->GetSubfolders()) ScanAll(child.get());
}

double EngineAlone(const std::string& root) {
    FolderNode node("bench", root, nullptr);
    const auto start = Clock::now();
    int folders = 0;
    Walk(&node, folders);
    ScanAll(&node);
    return Seconds(start);
}

extern "C" char** environ;

// One run of tessaly-report over root with its default jobs, output discarded: the wall time, or a
// negative one when it could not run.
double ReportOnce(const std::string& root) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program = TESSALY_REPORT_PROGRAM;
    std::string folder = root;
    char* argv[] = {program.data(), folder.data(), nullptr};
    const auto start = Clock::now();
    pid_t child = 0;
    const int rc = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (rc != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return Seconds(start);
}

}  // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const bool withImage = !(argc > 1 && std::string(argv[1]) == "--no-image");

    std::unique_ptr<bench::BenchImage> image;
    if (withImage) {
        try {
            image = bench::BenchImage::Mount();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "ui_bench: no benchmark image (%s); Analyse is not measured\n", error.what());
        }
    }
    g_volumes.UseServices(std::make_unique<OneDrive>(image ? image->root() : std::string()));

    CTessalyApp app;
    if (!app.InitInstance(QSize(1200, 800))) return 1;
    CMainFrame& frame = *app.MainWindow();
    Settle();
    BenchShowFolder(*frame.FileView());
    BenchWideTree(*frame.FolderView(), *frame.FileView());
    BenchExtentTable(&frame);
    bench::BenchSubtreeList(*frame.FileView());
    bench::BenchVolumeMap();

    if (image) {
        const auto& stats = image->stats();
        std::printf("Analyse over %u files in %u folders (%u fragmented), warm cache:\n", stats.files, stats.folders,
                    stats.fragmented);
        EngineAlone(image->root());  // warms the cache for both
        // Analyse timed whole, with no pause at the dialog's end: a pause taken off afterwards
        // moved the ratio by 15 % with its jitter.
        CAnalyseDlg::SetClosingPause(std::chrono::milliseconds(0));
        double program = 1e9;
        double engine = 1e9;
        double report = 1e9;
        // In turns, so that the three see the same machine; the best of each.
        for (int round = 0; round < 3; ++round) {
            program = std::min(program, AnalyseInProgram(frame));
            engine = std::min(engine, EngineAlone(image->root()));
            const double once = ReportOnce(image->root());
            if (once < 0) {
                std::fprintf(stderr, "ui_bench: %s did not run\n", TESSALY_REPORT_PROGRAM);
                return 1;
            }
            report = std::min(report, once);
        }
        std::printf("  program (dialog, progress, icons, closing; no pause at the end): %.3f s\n", program);
        std::printf("  engine alone (GetSubfolders + ScanFiles(true) over every folder): %.3f s\n", engine);
        std::printf("  tessaly-report, default jobs (%u), output discarded: %.3f s\n", DefaultReaders(), report);
        std::printf("  program/engine: %.2f\n", program / engine);
        std::printf("analyse/report: %.2f\n", program / report);
    }
    return 0;
}
