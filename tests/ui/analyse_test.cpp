// SPDX-License-Identifier: GPL-2.0-or-later
// The Analyse dialog: both passes with their texts and titles, Cancel in either pass, and keys
// that must not end the dialog before the worker does.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "tests/ui/support.h"
#include "ui/analyse_dialog.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/resource.h"
#include "ui/status_bar.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

struct AnalyseRun {
    QStringList texts;
    QStringList titles;
    int maximum = 0;
    int value = 0;
    bool cancelEnabled = true;
    bool visibleAfterKey = false;
};

class AnalyseTest : public OneDriveTest {
protected:
    void SetUp() override {
        g_lastPercent = -1;  // as a fresh process has it; earlier tests here wrote titles
        // leaf: no subfolders; top: itself and two below it.
        Start({"leaf/a.txt", "top/one/b.txt", "top/two/c.txt", "top/d.txt", "top/e.txt"});
    }
    QTreeWidgetItem* Item(const QString& text) const { return ChildNamed(driveItem, text); }
    // A folder of the drive as the Analyse window's title names it.
    QString Shown(const QString& name) const { return QString::fromStdString(root()) + name; }
    // Gives "top" a record from an earlier run, then runs Analyse on it and clicks Cancel once the
    // dialog shows this text.
    AnalyseRun CancelOnTopAt(const QString& when) {
        GiveRecords(*CFolderView::NodeOf(Item("top")), {{"earlier"}}, 1);
        return Analyse(Item("top"), [when](CAnalyseDlg& dialog, const QString& text) {
            if (text == when) QTest::mouseClick(dialog.CancelButton(), Qt::LeftButton);
        });
    }
    // Runs Analyse from the main menu on the folder; onText runs on the UI thread each time the
    // worker has rewritten the text, while the worker waits.
    AnalyseRun Analyse(QTreeWidgetItem* folder, const std::function<void(CAnalyseDlg&, const QString&)>& onText = {}) {
        ClickItem(program->tree(), folder);
        AnalyseRun run;
        const bool shown =
            InNextModal([&] { EXPECT_TRUE(RunCommand(program->frame(), ID_ACTION_ANALYSE)); }, {},
                        [&](QDialog& dialog) {
                            auto& analyse = static_cast<CAnalyseDlg&>(dialog);
                            QObject::connect(&analyse, &QWidget::windowTitleChanged,
                                             [&](const QString& title) { run.titles << title; });
                            QObject::connect(&analyse, &CAnalyseDlg::progressTextChanged, [&](const QString& text) {
                                run.texts << text;
                                if (onText) onText(analyse, text);
                                run.maximum = analyse.Progress()->maximum();
                                run.value = analyse.Progress()->value();
                                run.cancelEnabled = analyse.CancelButton()->isEnabled();
                            });
                        });
        EXPECT_TRUE(shown);
        return run;
    }
};

}  // namespace

TEST_F(AnalyseTest, ALeafFolderCountsOneAndScansOne) {
    EXPECT_EQ(g_lastPercent, -1);
    FolderNode* leaf = CFolderView::NodeOf(Item("leaf"));
    const AnalyseRun run = Analyse(Item("leaf"));
    EXPECT_EQ(run.texts.mid(run.texts.size() - 2), (QStringList{"Folders 0 / 1", "Folders 1 / 1"}));
    EXPECT_EQ(run.titles.last(), "Analysing " + Shown("leaf") + "... (100%)");
    EXPECT_EQ(g_lastPercent, 100);
    EXPECT_EQ(leaf->GetFileCount(), 1);
    EXPECT_EQ(run.maximum, 1);
    EXPECT_EQ(run.value, 1);

    // The same percentage as the last one written: the title is left alone.
    const AnalyseRun again = Analyse(Item("leaf"));
    EXPECT_EQ(again.titles, (QStringList{}));
}

TEST_F(AnalyseTest, ATreeIsCountedThenScannedDepthFirstWithPercentages) {
    const AnalyseRun run = Analyse(Item("top"));
    // The dialog's own first text comes before the connection; the worker's follow.
    EXPECT_EQ(run.texts, (QStringList{"Folders 0 / 1", "Folders 0 / 2", "Folders 0 / 3", "Folders 1 / 3",
                                      "Folders 2 / 3", "Folders 3 / 3"}));
    const QString title = "Analysing " + Shown("top") + "...";
    EXPECT_EQ(run.titles, (QStringList{title + " (33%)", title + " (66%)", title + " (100%)"}));
    EXPECT_EQ(CFolderView::NodeOf(Item("top"))->GetFileCount(), 2);
    // The list shows the selected folder afterwards (nothing fragmented in small files).
    EXPECT_EQ(program->list().Model()->rowCount(), 0);
}

TEST_F(AnalyseTest, CancelWhileCountingClosesWithoutScanning) {
    FolderNode* top = CFolderView::NodeOf(Item("top"));
    const AnalyseRun run = CancelOnTopAt("Folders 0 / 2");
    EXPECT_EQ(run.texts.last(), "Folders 0 / 2");
    EXPECT_FALSE(run.cancelEnabled);
    EXPECT_EQ(run.maximum, 100);  // the range was never set
    EXPECT_EQ(top->GetFileCount(), 1);
    EXPECT_EQ(g_lastPercent, -1);
    // Nothing was scanned: the list shows the folder's earlier results again.
    ASSERT_EQ(program->list().Model()->rowCount(), 1);
    EXPECT_EQ(program->list().Model()->index(0, 0).data().toString(), "earlier");
    EXPECT_EQ(program->frame().StatusBar()->PartText(2), " Analysis cancelled");
}

TEST_F(AnalyseTest, CancelWhileScanningFinishesTheRunningFolder) {
    FolderNode* top = CFolderView::NodeOf(Item("top"));
    const AnalyseRun run = CancelOnTopAt("Folders 1 / 3");
    EXPECT_EQ(run.texts.last(), "Folders 1 / 3");
    EXPECT_EQ(run.value, 1);
    EXPECT_EQ(top->GetFileCount(), 2);  // the selected folder is scanned first
    for (const auto& child : top->GetSubfolders()) EXPECT_EQ(child->GetFileCount(), 0);
    // and the list shows its new results: nothing fragmented, so no rows and no counts.
    EXPECT_EQ(program->list().Model()->rowCount(), 0);
    EXPECT_EQ(program->frame().StatusBar()->PartCount(), 1);
    EXPECT_EQ(program->frame().StatusBar()->PartText(0), " Analysis cancelled") << "not \"No fragmented files\"";
    // A whole run of the drive above measured it all: the mark goes.
    Analyse(driveItem);
    ClickItem(program->tree(), Item("top"));
    EXPECT_EQ(program->frame().StatusBar()->PartText(0), " No fragmented files");
}

TEST_F(AnalyseTest, EscapeCancelsButOnlyTheWorkerEndsTheDialog) {
    bool visibleAfterEscape = false;
    bool visibleAfterEnter = false;
    bool enabledAfterEnter = false;
    const AnalyseRun run = Analyse(Item("top"), [&](CAnalyseDlg& dialog, const QString& text) {
        if (text == "Folders 0 / 1") {
            QTest::keyClick(&dialog, Qt::Key_Return);
            QTest::keyClick(dialog.CancelButton(), Qt::Key_Enter);
            visibleAfterEnter = dialog.isVisible();
            enabledAfterEnter = dialog.CancelButton()->isEnabled();
        }
        if (text == "Folders 1 / 3") {
            QTest::keyClick(&dialog, Qt::Key_Escape);
            dialog.close();
            visibleAfterEscape = dialog.isVisible();
        }
    });
    EXPECT_TRUE(visibleAfterEnter);
    EXPECT_TRUE(enabledAfterEnter);
    EXPECT_TRUE(visibleAfterEscape);
    EXPECT_FALSE(run.cancelEnabled);
    EXPECT_EQ(run.texts.last(), "Folders 1 / 3");
}

TEST_F(AnalyseTest, TheListLetsGoOfRecordsTheScanFrees) {
    QTreeWidgetItem* top = Item("top");
    FolderNode* node = CFolderView::NodeOf(top);
    FolderScanResult earlier;
    auto record = std::make_unique<FileRecord>();
    record->folder = node;
    record->name = "old";
    record->fragments = 2;
    earlier.files.push_back(std::move(record));
    node->ApplyScan(std::move(earlier));
    ClickItem(program->tree(), top);
    ASSERT_EQ(program->list().Model()->rowCount(), 1);

    int rowsWhileScanning = -1;
    Analyse(top, [&](CAnalyseDlg&, const QString&) { rowsWhileScanning = program->list().Model()->rowCount(); });
    EXPECT_EQ(rowsWhileScanning, 0);
    EXPECT_EQ(program->list().Model()->rowCount(), 0) << "nothing on this disk is fragmented";
}

TEST_F(AnalyseTest, NothingIsAnalysedWithoutASelectedFolder) {
    Click(program->tree().viewport(), QPoint(5, program->tree().viewport()->height() - 3));
    ASSERT_TRUE(program->tree().selectedItems().isEmpty());
    EXPECT_FALSE(program->frame().Command(ID_ACTION_ANALYSE)->isEnabled());
    EXPECT_FALSE(InNextModal([&] { RunCommand(program->frame(), ID_ACTION_ANALYSE); }, [](QDialog&) {}));
}

TEST_F(AnalyseTest, AFolderMadeBetweenThePassesIsScannedThoughNotCounted) {
    MakeTree(root(), {"solo/one/b.txt"});
    Restart();  // so that the drive lists the new folder
    ASSERT_NE(Item("solo"), nullptr);
    FolderNode* solo = CFolderView::NodeOf(Item("solo"));
    const AnalyseRun run = Analyse(Item("solo"), [this](CAnalyseDlg&, const QString& text) {
        // Made as "one" is counted: its listing for the count is done, and the scan, which may
        // read a folder as soon as the count has passed it, has not read it yet.
        if (text == "Folders 0 / 2") MakeTree(root(), {"solo/one/new/f.txt", "solo/one/new/g.txt"});
    });
    EXPECT_EQ(run.texts.mid(2), (QStringList{"Folders 1 / 2", "Folders 2 / 2", "Folders 3 / 2"}));
    ASSERT_EQ(solo->GetSubfolders().size(), 1u);
    const FolderNode& one = *solo->GetSubfolders().front();
    EXPECT_EQ(one.GetFileCount(), 1);
    ASSERT_EQ(one.GetSubfoldersAsListed().size(), 1u);
    EXPECT_EQ(one.GetSubfoldersAsListed().front()->GetFileCount(), 2)
        << "the folder made between the passes is scanned";
}

TEST_F(AnalyseTest, ABigTreeEndsOnItsLastFolderWithTheBarFull) {
    // Past the first folders the texts come at a steady rate rather than one per folder; the run
    // still ends on the full count, the full bar and 100 %, with every folder scanned.
    std::vector<std::string> paths;
    for (int i = 0; i < 300; ++i) paths.push_back("big/" + std::to_string(1000 + i) + "/f.txt");
    MakeTree(root(), paths);
    Restart();  // so that the drive lists the new folder
    QTreeWidgetItem* big = Item("big");
    ASSERT_NE(big, nullptr);
    const AnalyseRun run = Analyse(big);
    ASSERT_FALSE(run.texts.isEmpty());
    EXPECT_EQ(run.texts.last(), "Folders 301 / 301");
    EXPECT_EQ(run.titles.last(), "Analysing " + Shown("big") + "... (100%)");
    EXPECT_EQ(run.maximum, 301);
    EXPECT_EQ(run.value, 301);
    for (const auto& child : CFolderView::NodeOf(big)->GetSubfolders()) EXPECT_EQ(child->GetFileCount(), 1);
}
