// SPDX-License-Identifier: GPL-2.0-or-later
// The file list: rows and sort order, status-bar texts, context menu, Info and Select All, the
// answer columns.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QFile>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QStandardItemModel>
#include <QTest>
#include <QTreeView>

#include "tests/ui/support.h"
#include "engine/record_order.h"
#include "ui/file_info_dialog.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/icons.h"
#include "ui/main_frame.h"
#include "ui/resource.h"
#include "ui/status_bar.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

// Alpha and beta share a size, beta and _x a percentage: the ties that fragments break.
const std::vector<RecordSpec> kRecords = {
    {"beta", 10, 30, 3, 2, false},
    {"Alpha", 10, 40, 2, 1, false},
    {"_x", 5, 30, 9, 3, false},
    {"Gamma", 20, 40, 4, 0, true},
};

// Each test puts records straight into folder nodes with GiveRecords, so nothing is really
// analysed, shows a folder through the tree or with ShowFolder, and then compares what the model,
// header, status bar and dialogs report. Records have to be given before the folder is shown,
// because showing it is what brings them into the list.
class FileViewTest : public OneDriveTest {
protected:
    void SetUp() override {
        Start({"first/", "second/"});
        // The node is looked up through the tree item, so Start has to run first.
        drive = CFolderView::NodeOf(driveItem);
    }
    QTreeWidgetItem* Child(int index) const { return driveItem->child(index); }
    FolderNode* ChildNode(int index) const { return CFolderView::NodeOf(Child(index)); }
    // Asked of the program at each call, so Names and ClickHeader go on working after a test has
    // replaced the program.
    CFileView& list() const { return program->list(); }
    QStringList Names() const {
        QStringList names;
        // Reads the model's rows from the top, so the result is the current sort order and not the
        // order in which the records were given.
        for (int row = 0; row < list().Model()->rowCount(); ++row) {
            names << list().Model()->index(row, 0).data().toString();
        }
        return names;
    }
    // Sends a real mouse click, so the header's own sorting and flipping is what gets tested. The
    // column is a logical number, which stays right when Folder is moved next to Name. It has to
    // be visible, since a hidden section has no width to click on.
    void ClickHeader(int column) const {
        QHeaderView* header = list().header();
        // The middle of the section keeps clear of its edges, where a press would start a resize
        // instead of a sort.
        const QPoint where(header->sectionViewportPosition(column) + header->sectionSize(column) / 2,
                           header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, where);
    }
    // Belongs to the tree that SetUp started; it is not used again once a test has started a
    // second program.
    FolderNode* drive = nullptr;
};

}  // namespace

TEST_F(FileViewTest, ColumnsHaveTheirHeadingsAlignmentAndWidths) {
    FileListModel* model = list().Model();
    // Checks the model's signals and indexes at each change and aborts on the first inconsistency.
    // It is attached before the folder is shown so that this change is covered too.
    QAbstractItemModelTester tester(model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    GiveRecords(*drive, kRecords, 4);
    list().ShowFolder(drive);
    QStringList headings;
    // The model has more columns than the list shows, so the hidden ones are skipped.
    for (int column = 0; column < model->columnCount(); ++column) {
        if (!list().isColumnHidden(column))
            headings << model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    }
    EXPECT_EQ(headings, (QStringList{"Name", "Size", "Frag", "Fragments", "Date Modified"}));
    const int w = list().fontMetrics().horizontalAdvance("W");
    // Name gets a third of the viewport in whole pixels, so 600 pixels give 600 * 4 / 12 = 200.
    // The others are multiples of the width of a "W" and follow the font.
    const int widths[] = {list().viewport()->width() * 4 / 12, 7 * w, 5 * w, 7 * w, 12 * w};
    for (int column = 0; column < 5; ++column) {
        EXPECT_EQ(list().header()->sectionSize(column), widths[column]) << column;
        const auto alignment = model->index(0, column).data(Qt::TextAlignmentRole).value<Qt::Alignment>();
        // The mask drops the vertical bits. Columns 1 to 3 hold figures and stand on the right;
        // Name and Date Modified stand on the left.
        EXPECT_EQ(alignment & Qt::AlignHorizontal_Mask, column >= 1 && column <= 3 ? Qt::AlignRight : Qt::AlignLeft);
    }
}

TEST_F(FileViewTest, HeaderClicksSortWithTieBreaksAndFlips) {
    GiveRecords(*drive, kRecords, 4);
    list().ShowFolder(drive);
    // The steps build on each other: each starts from the order the one before left. A click on
    // another column sorts ascending and a second click on the same one flips it, so the first {0}
    // turns the initial ascending names round. Names compare without regard to case: beta stands
    // between Alpha and Gamma. In the first click on column 2, beta and _x tie at 30 and their
    // fragments, 3 and 9, put beta first.
    const struct {
        std::vector<int> clicks;
        QStringList order;
    } cases[] = {
        {{}, {"_x", "Alpha", "beta", "Gamma"}},
        {{0}, {"Gamma", "beta", "Alpha", "_x"}},
        {{0}, {"_x", "Alpha", "beta", "Gamma"}},
        {{0, 1}, {"_x", "Alpha", "beta", "Gamma"}},  // Name descending, then Size: ascending
        {{1}, {"Gamma", "beta", "Alpha", "_x"}},
        {{2}, {"beta", "_x", "Alpha", "Gamma"}},
        {{2}, {"Gamma", "Alpha", "_x", "beta"}},
        {{3}, {"Alpha", "beta", "Gamma", "_x"}},
        {{4}, {"Gamma", "Alpha", "beta", "_x"}},
        {{4}, {"_x", "beta", "Alpha", "Gamma"}},
    };
    for (const auto& step : cases) {
        for (int column : step.clicks) ClickHeader(column);
        // The -1 marks the step without clicks in a failure message.
        EXPECT_EQ(Names(), step.order) << "after clicks on column " << (step.clicks.empty() ? -1 : step.clicks.back());
        // The header shows the order the rows are in.
        EXPECT_EQ(list().header()->sortIndicatorSection(), list().SortColumn());
        EXPECT_EQ(list().header()->sortIndicatorOrder(),
                  list().SortDescending() ? Qt::DescendingOrder : Qt::AscendingOrder);
    }
    EXPECT_TRUE(list().header()->isSortIndicatorShown());
}

TEST_F(FileViewTest, SortOrderOutlivesTheShownFolder) {
    GiveRecords(*ChildNode(0), {{"b"}, {"a"}}, 2);
    GiveRecords(*ChildNode(1), {{"x"}, {"y"}, {"z"}}, 3);
    ClickItem(program->tree(), Child(0));
    // Names are ascending at the start, so one click makes them descending, and the second folder
    // has to come up that way without another click.
    ClickHeader(0);
    EXPECT_EQ(Names(), (QStringList{"b", "a"}));
    ClickItem(program->tree(), Child(1));
    EXPECT_EQ(Names(), (QStringList{"z", "y", "x"}));
}

TEST_F(FileViewTest, FolderRowsShowTheFolderIconAndNoSizeButSortBySize) {
    GiveRecords(*drive, {{"file", 30, 10, 2}, {"folder", 20, 10, 2, 0, true}}, 1);
    list().ShowFolder(drive);
    // The folder's 20 sorts before the file's 30: its size counts although the cell is blank, and
    // folders are not grouped apart from files.
    ClickHeader(1);
    EXPECT_EQ(Names(), (QStringList{"folder", "file"}));
    // QIcon has no comparison of its own, so both icons are drawn at 16 pixels and their images
    // compared.
    const auto icon = [&](int row) { return list().Model()->index(row, 0).data(Qt::DecorationRole).value<QIcon>(); };
    EXPECT_EQ(icon(0).pixmap(16).toImage(), LoadSmallIcon(IDI_FOLDER).pixmap(16).toImage());
    EXPECT_EQ(icon(1).pixmap(16).toImage(), LoadSmallIcon(IDI_DOCUMENT).pixmap(16).toImage());
    // Two icons that both failed to load would give equal empty images and pass the checks above;
    // this rules that out.
    EXPECT_FALSE(LoadSmallIcon(IDI_FOLDER).isNull());
    EXPECT_EQ(list().Model()->index(0, 1).data().toString(), "");
    EXPECT_EQ(list().Model()->index(1, 1).data().toString(), "30.0 KB");
}

TEST_F(FileViewTest, StatusBarCountsFilesAndEveryRow) {
    // The 7 is the folder's total file count and is independent of the four records, so the two
    // numbers in the status bar can be told apart.
    GiveRecords(*drive, kRecords, 7);
    list().ShowFolder(drive);
    CStatusBar* bar = program->frame().StatusBar();
    ASSERT_EQ(bar->PartCount(), 3);
    EXPECT_EQ(bar->PartRightEdge(0), 120);
    EXPECT_EQ(bar->PartRightEdge(1), 240);
    // An edge of -1 stands for a last part that runs to the end of the bar, as the single part
    // further down does too.
    EXPECT_EQ(bar->PartRightEdge(2), -1);
    EXPECT_EQ(bar->PartText(0), " Total files : 7");
    EXPECT_EQ(bar->PartText(1), " Fragmented files : 4");  // the folder row counts too
    EXPECT_EQ(bar->PartText(2), "");

    // Estimated counts: "~" in the list, and a line that says how many and why.
    GiveRecords(*drive, kRecords, 7);
    for (size_t i : {0, 2}) {
        // Index 0 is beta and 2 is _x, as GetFiles keeps the order of kRecords. The flag is
        // changed before ShowFolder, so both the cells and the status line are built from it.
        FileRecord& record = *drive->GetFiles()[i];
        record.exactCounts = false;
    }
    list().ShowFolder(drive);
    // The estimate gets a fourth part of its own; the fragmented count still includes estimated
    // entries.
    ASSERT_EQ(bar->PartCount(), 4);
    EXPECT_EQ(bar->PartText(1), " Fragmented files : 4");
    EXPECT_EQ(bar->PartText(3), " 2 counts estimated: run as root for exact counts");
    QStringList fragments;
    for (int row = 0; row < list().Model()->rowCount(); ++row) {
        fragments << list().Model()->index(row, 2).data().toString() + " " +
                         list().Model()->index(row, 3).data().toString();
    }
    // Sorted as text to make the check independent of the row order; "~" comes after the digits,
    // so the estimated pairs end up last.
    fragments.sort();
    EXPECT_EQ(fragments, (QStringList{"40 % 2", "40 % 4", "~30 % ~3", "~30 % ~9"}));

    GiveRecords(*drive, {}, 5);  // analysed: files found, none fragmented
    list().ShowFolder(drive);
    ASSERT_EQ(bar->PartCount(), 1);
    EXPECT_EQ(bar->PartRightEdge(0), -1);
    EXPECT_EQ(bar->PartText(0), " No fragmented files") << "not the blank of a folder never analysed";
    EXPECT_EQ(list().Model()->rowCount(), 0);

    // A node that was given no result at all, in contrast to the drive just above, which has a
    // result with no records in it. Both leave the list empty, and the status text is what tells
    // them apart.
    FolderNode never("never", drive->GetPath() + "never/", drive);
    list().ShowFolder(&never);
    ASSERT_EQ(bar->PartCount(), 1);
    EXPECT_EQ(bar->PartText(0), " Not analysed") << "nothing measured is not nothing fragmented";
    // The node is a local and ends with this test, while the list lives on until the fixture is
    // torn down, so the list has to let go of it here.
    list().ShowNothing();
}

TEST_F(FileViewTest, ContextMenuOpensOnlyOverASelectionWithInfoAsDefault) {
    GiveRecords(*drive, kRecords, 4);
    list().ShowFolder(drive);
    QWidget* viewport = list().viewport();
    // Four rows do not reach this far down, so the point lies over no entry.
    const QPoint below(10, viewport->height() - 5);
    // InNextPopup tells whether a menu came up, so the empty handler is enough here.
    EXPECT_FALSE(InNextPopup([&] { RightClick(viewport, below); }, [](QMenu&) {}));

    // Nothing is selected yet, so the right click itself has to select the row before the menu can
    // open.
    const QPoint onRow = list().visualRect(list().Model()->index(1, 0)).center();
    std::vector<std::pair<QString, bool>> items;
    QString defaultItem;
    EXPECT_TRUE(InNextPopup([&] { RightClick(viewport, onRow); },
                            [&](QMenu& menu) {
                                for (const QAction* action : menu.actions())
                                    items.emplace_back(action->text(), action->isEnabled());
                                defaultItem = menu.defaultAction()->text();
                            }));
    // The pair with the empty text is the separator, which has no text and counts as enabled.
    EXPECT_EQ(
        items,
        (std::vector<std::pair<QString, bool>>{
            {"&Info", true}, {"&Defrag", true}, {"", true}, {"&Open Containing Folder", true}, {"&Copy Path", true}}));
    EXPECT_EQ(defaultItem, "&Info");
}

TEST_F(FileViewTest, InfoShowsTheHighestSelectedRowInTheCurrentOrder) {
    GiveRecords(*drive, kRecords, 4);
    list().ShowFolder(drive);
    ClickHeader(0);  // Gamma, beta, Alpha, _x
    // Alpha is selected first and beta added to it. Info has to show beta because it stands higher
    // in the list, not Alpha because it was clicked first.
    ClickRow(list(), 2);
    ClickRow(list(), 1, Qt::ControlModifier);
    QString shown;
    // Runs an action that should open the dialog and returns the name shown in it. The text is
    // cleared first, so a dialog that fails to open gives an empty string and not the name from
    // the call before. Rejecting the dialog ends its modal loop and lets the action return.
    const auto info = [&](const std::function<void()>& open) {
        shown.clear();
        InNextModal(open, [&](QDialog& dialog) {
            shown = static_cast<CFileInfoDlg&>(dialog).ControlText(1001);
            dialog.reject();
        });
        return shown;
    };
    EXPECT_EQ(info([&] { RunCommand(program->frame(), ID_VIEW_FILE_INFO); }), "beta");
    const QPoint onRow = list().visualRect(list().Model()->index(3, 0)).center();
    // The double click lands on a row outside the selection, and Info shows that row: the press
    // has already replaced the selection of beta and Alpha.
    EXPECT_EQ(info([&] { QTest::mouseDClick(list().viewport(), Qt::LeftButton, {}, onRow); }), "_x");

    // The menu item is chosen here, but its dialog comes up with the events processed in the next
    // statement, which is why that call waits for the dialog around processEvents.
    InNextPopup([&] { RightClick(list().viewport(), list().visualRect(list().Model()->index(0, 0)).center()); },
                [&](QMenu& menu) { Choose(menu, "Info"); });
    EXPECT_EQ(info([] { QApplication::processEvents(); }), "Gamma");

    // All selected, then the top row let go with Ctrl+click: the next one down is the first.
    list().OnSelectAll();
    ClickRow(list(), 0, Qt::ControlModifier);
    EXPECT_EQ(info([&] { list().OnFileInfo(); }), "beta");
    // Four rows less the one let go with Ctrl+click.
    EXPECT_EQ(list().SelectedRecords().size(), 3u);

    list().selectionModel()->clear();
    // Without a selection no dialog may open. The handler still rejects one, so that a failure is
    // reported and the test does not hang in a modal loop.
    EXPECT_FALSE(InNextModal([&] { list().OnFileInfo(); }, [](QDialog& dialog) { dialog.reject(); }));
}

TEST_F(FileViewTest, SelectAllSelectsEveryRowAndKeepsTheCurrentRow) {
    GiveRecords(*drive, kRecords, 4);
    list().ShowFolder(drive);
    // Makes row 2 the current one; selecting everything must not move it to the first or last row.
    ClickRow(list(), 2);
    ASSERT_TRUE(RunCommand(program->frame(), ID_EDIT_SELECT_ALL));
    EXPECT_EQ(list().SelectedRecords().size(), 4u);
    EXPECT_EQ(list().currentIndex().row(), 2);
}

// The worst entries below a folder at once: the subtree's records, a Folder column after Name,
// the whole subtree counted, and the choice remembered for the next start.
TEST_F(FileViewTest, EntriesInSubfoldersListsTheWholeAnalysedSubtree) {
    // The second number is each folder's file count. With subfolders listed, the status bar adds
    // up 2 + 5 + 1 = 8 files and 1 + 2 + 1 = 4 records.
    GiveRecords(*drive, {{"top", 10, 30, 3}}, 2);
    GiveRecords(*ChildNode(0), {{"deep-a", 10, 40, 40}, {"deep-b", 5, 30, 7}}, 5);
    GiveRecords(*ChildNode(1), {{"other", 20, 40, 12}}, 1);
    QAbstractItemModelTester tester(list().Model(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    ClickItem(program->tree(), driveItem);
    ASSERT_EQ(Names(), QStringList{"top"});
    CMainFrame& frame = program->frame();
    ASSERT_FALSE(frame.Command(ID_VIEW_SUBFOLDER_ENTRIES)->isChecked()) << "off by default";

    ASSERT_TRUE(RunCommand(frame, ID_VIEW_SUBFOLDER_ENTRIES));
    EXPECT_TRUE(frame.Command(ID_VIEW_SUBFOLDER_ENTRIES)->isChecked());
    QHeaderView* header = list().header();
    ASSERT_EQ(list().Model()->columnCount(), 12);  // Change and the answers stay hidden until asked for
    // Folder has the logical number 5 but stands at visual place 1. Code that addresses Size to
    // Date Modified as 1 to 4 therefore works whether Folder is shown or not.
    EXPECT_EQ(header->logicalIndex(1), 5);
    EXPECT_EQ(list().Model()->headerData(5, Qt::Horizontal, Qt::DisplayRole).toString(), "Folder");
    EXPECT_EQ(program->frame().StatusBar()->PartText(0), " Total files : 8");
    EXPECT_EQ(program->frame().StatusBar()->PartText(1), " Fragmented files : 4");

    ClickHeader(kColumnFragments);  // ascending
    ClickHeader(kColumnFragments);  // descending: the worst first
    // The fragment counts are 40, 12, 7 and 3, so entries of different folders mix in one order.
    EXPECT_EQ(Names(), (QStringList{"deep-a", "other", "deep-b", "top"}));
    const auto folderOf = [this](int row) { return list().Model()->index(row, 5).data().toString(); };
    // The folder is given relative to the selected one and ends in a slash.
    const QString first = QString::fromStdString(ChildNode(0)->GetDisplayName()) + "/";
    EXPECT_EQ(folderOf(0), first);
    EXPECT_EQ(folderOf(3), "") << "the selected folder's own entries have no folder";

    ClickHeader(5);
    const QString second = QString::fromStdString(ChildNode(1)->GetDisplayName()) + "/";
    // The expected order follows the two display names, whichever sorts first. The empty folder
    // text of "top" comes before both.
    const QStringList byFolder = first < second ? QStringList{"top", "deep-a", "deep-b", "other"}
                                                : QStringList{"top", "other", "deep-a", "deep-b"};
    EXPECT_EQ(Names(), byFolder) << "by folder, then by name";

    // File Info works on these rows as on any other.
    ClickRow(list(), 1);
    const bool shown = InNextModal([&] { list().OnFileInfo(); },
                                   [&](QDialog& dialog) {
                                       auto& info = static_cast<CFileInfoDlg&>(dialog);
                                       EXPECT_EQ(info.ControlText(1001), Names()[1]);
                                       dialog.reject();
                                   });
    EXPECT_TRUE(shown);

    // Switching the choice off drops the entries from below at once and brings the count back to
    // the folder's own 2.
    ASSERT_TRUE(RunCommand(frame, ID_VIEW_SUBFOLDER_ENTRIES));
    EXPECT_EQ(Names(), QStringList{"top"});
    EXPECT_TRUE(list().isColumnHidden(kColumnFolder));
    EXPECT_EQ(program->frame().StatusBar()->PartText(0), " Total files : 2");

    // Switched on again so that the second program has something to remember.
    ASSERT_TRUE(RunCommand(frame, ID_VIEW_SUBFOLDER_ENTRIES));
    program.reset();
    UseDrives({{root(), "Test"}});
    program = std::make_unique<Program>();
    EXPECT_TRUE(program->frame().Command(ID_VIEW_SUBFOLDER_ENTRIES)->isChecked()) << "remembered";
    EXPECT_TRUE(program->list().SubfolderEntries());
    // Switched off at the end because the choice is stored: a later start with the same settings
    // would otherwise begin with it on.
    ASSERT_TRUE(RunCommand(program->frame(), ID_VIEW_SUBFOLDER_ENTRIES));
}

// A disk's root after Analyse holds folders only: the list shows what lies below, not nothing.
TEST_F(FileViewTest, AnAnalysedFolderWithNoneOfItsOwnListsItsSubfoldersEntries) {
    // The drive counts as analysed, with 3 files and no records, which is what makes the list fall
    // back to the subfolders. Its 3 files and the 5 below give the total of 8; the second
    // subfolder has no result and adds nothing.
    GiveRecords(*drive, {}, 3);
    GiveRecords(*ChildNode(0), {{"deep-a", 10, 40, 40}, {"deep-b", 5, 30, 7}}, 5);
    ClickItem(program->tree(), driveItem);
    CStatusBar* bar = program->frame().StatusBar();
    EXPECT_EQ(Names(), (QStringList{"deep-a", "deep-b"}));
    EXPECT_TRUE(list().ShowsSubfoldersOnly());
    EXPECT_FALSE(list().isColumnHidden(kColumnFolder));
    EXPECT_FALSE(program->frame().Command(ID_VIEW_SUBFOLDER_ENTRIES)->isChecked()) << "the choice is the user's";
    EXPECT_EQ(bar->PartText(0), " Total files : 8");
    EXPECT_EQ(bar->PartText(1), " Fragmented files in subfolders : 2");

    // A folder with entries of its own shows only those; one never analysed says so.
    ClickItem(program->tree(), Child(0));
    // The names are the same as for the drive, so the flag, the Folder column and the status text
    // are what show that the list left the fallback.
    EXPECT_EQ(Names(), (QStringList{"deep-a", "deep-b"}));
    EXPECT_FALSE(list().ShowsSubfoldersOnly());
    EXPECT_TRUE(list().isColumnHidden(kColumnFolder));
    EXPECT_EQ(bar->PartText(1), " Fragmented files : 2");
    ClickItem(program->tree(), Child(1));
    EXPECT_EQ(Names(), QStringList{});
    EXPECT_EQ(bar->PartText(0), " Not analysed");
}

// Showing and hiding the Folder column, as every Analyse does with Entries in Subfolders on,
// leaves every width as the user set it; the widths come back at the next start.
TEST_F(FileViewTest, ColumnWidthsOutliveAnalyseAndTheProgram) {
    GiveRecords(*drive, {{"top", 10, 30, 3}}, 2);
    GiveRecords(*ChildNode(0), {{"deep-a", 10, 40, 40}}, 5);
    ASSERT_TRUE(RunCommand(program->frame(), ID_VIEW_SUBFOLDER_ENTRIES));
    ClickItem(program->tree(), driveItem);
    QHeaderView* header = list().header();
    // Six different widths, so that two columns swapped would show up. They go by logical number,
    // which makes 105 the width of Folder.
    const int widths[] = {150, 61, 52, 83, 94, 105};
    for (int column = 0; column < 6; ++column) header->resizeSection(column, widths[column]);
    // Holds the header variable by reference, so after the restart, when that variable is set to
    // the new list's header, the same lambda measures the new one.
    const auto sizes = [&] {
        std::vector<int> shown;
        for (int column = 0; column < 6; ++column) shown.push_back(header->sectionSize(column));
        return shown;
    };
    const std::vector<int> expected(std::begin(widths), std::end(widths));
    // What an Analyse does to the list: its rows let go, then the folder shown again.
    list().ForgetRows();
    list().ShowFolder(drive);
    EXPECT_EQ(sizes(), expected);
    EXPECT_EQ(header->visualIndex(kColumnFolder), 1);
    // Off and on again hides and shows Folder; a hidden section reports width 0, so its 105 has to
    // be put back.
    ASSERT_TRUE(RunCommand(program->frame(), ID_VIEW_SUBFOLDER_ENTRIES));
    ASSERT_TRUE(RunCommand(program->frame(), ID_VIEW_SUBFOLDER_ENTRIES));
    EXPECT_EQ(sizes(), expected);

    program->frame().close();  // the preferences are written as the window closes
    program.reset();
    UseDrives({{root(), "Test"}});
    program = std::make_unique<Program>();
    // The widths come back through this call, so it has to run before they are measured.
    program->frame().RestorePreferences();
    // The old tree went with the old program, so the drive's item is taken from the new one.
    ClickItem(program->tree(), program->tree().topLevelItem(0));
    header = program->list().header();
    EXPECT_EQ(sizes(), expected);
    ASSERT_TRUE(RunCommand(program->frame(), ID_VIEW_SUBFOLDER_ENTRIES));
}

TEST_F(FileViewTest, EqualKeysKeepTheOrderOfTheSortBefore) {
    GiveRecords(*drive, {{"c", 1, 10, 2}, {"a", 1, 10, 2}, {"b", 1, 10, 3}, {"d", 1, 10, 2}}, 4);
    list().ShowFolder(drive);
    EXPECT_EQ(Names(), (QStringList{"a", "b", "c", "d"}));
    ClickHeader(3);  // Fragments: the three with 2 stay in name order
    // Column 3 is ascending here: a, c and d with 2 pieces, then b with 3.
    EXPECT_EQ(Names(), (QStringList{"a", "c", "d", "b"}));
    ClickHeader(3);
    // Descending is not the ascending order reversed: b moves to the front, but the tied three
    // stay a, c, d.
    EXPECT_EQ(Names(), (QStringList{"b", "a", "c", "d"}));
    ClickHeader(0);
    // The two clicks leave d, c, b, a. Sorting that by fragments moves b with its 3 pieces behind
    // the others and keeps d, c, a as they were.
    ClickHeader(0);  // Name descending, then Fragments again: ties in that order now
    ClickHeader(3);
    EXPECT_EQ(Names(), (QStringList{"d", "c", "a", "b"}));
}

// View ▸ Columns: the answers beside each entry, off until asked for and remembered, sorted by
// their values (not their texts), in Sort By once shown and in the CSV export. On a disk of
// 10 ms a piece and 100 MB/s, files of 2, 10 and 200 pieces cost 10 ms, 90 ms and 1.99 s more:
// as text, "2.0 s" would sort between the other two.
TEST_F(FileViewTest, AnswerColumnsShowSortAndExportTheirValues) {
    // A fixed device makes the figures independent of the machine's own disk. Each piece after the
    // first costs one 10 ms: 1 * 10 ms for two pieces, 9 * 10 ms for ten and 199 * 10 ms = 1.99 s
    // for two hundred.
    const DeviceCost disk{0.010, 100e6, platform::DeviceKind::RotationalDisk, false};
    GiveRecords(*drive, {{"two", 32, 10, 2}, {"ten", 160, 10, 10}, {"many", 3200, 10, 200}}, 3);
    CMainFrame& frame = program->frame();
    list().Model()->Answers().SetDevice(disk);
    list().ShowFolder(drive);
    // The menu commands run parallel to kAnswerColumns: the first ID plus i switches the column at
    // place i. Changing the order of one means changing the other.
    for (size_t i = 0; i < kAnswerColumns.size(); ++i) {
        EXPECT_TRUE(list().isColumnHidden(kAnswerColumns[i])) << "off by default";
        EXPECT_FALSE(frame.Command(ID_VIEW_COLUMN_FIRST + static_cast<int>(i))->isChecked());
    }
    // Extra Read Time from the keyboard: Alt+V, onto Columns, Right, Return on its first item.
    QMenu* view = frame.menuBar()->actions().at(1)->menu();
    QMenu* columns = frame.findChild<QMenu*>("columns");
    ASSERT_NE(columns, nullptr);
    list().setFocus(Qt::TabFocusReason);
    QTest::keyClick(&list(), Qt::Key_V, Qt::AltModifier);
    QApplication::processEvents();
    ASSERT_EQ(QApplication::activePopupWidget(), view);
    // Highlights Columns directly, so the test does not depend on how many items stand above it.
    view->setActiveAction(columns->menuAction());
    QTest::keyClick(view, Qt::Key_Right);
    ASSERT_EQ(QApplication::activePopupWidget(), columns);
    QTest::keyClick(columns, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_FALSE(list().isColumnHidden(kColumnExtraRead));
    EXPECT_TRUE(frame.Command(ID_VIEW_COLUMN_FIRST)->isChecked());
    EXPECT_FALSE(list().Model()->headerData(kColumnExtraRead, Qt::Horizontal, Qt::ToolTipRole).toString().isEmpty());
    // The verdicts as a click on the menu gives them.
    ASSERT_TRUE(RunCommand(frame, ID_VIEW_COLUMN_FIRST + 4));
    EXPECT_FALSE(list().isColumnHidden(kColumnVerdict));

    QMenu* sortBy = nullptr;
    for (QAction* action : view->actions()) {
        if (action->text() == "Sort By") sortBy = action->menu();
    }
    ASSERT_NE(sortBy, nullptr);
    QStringList headings;
    // QMenu announces that it is about to show when it pops up, so the items are read in the state
    // a user would see. It is closed afterwards, as an open popup would catch the mouse clicks
    // that follow.
    sortBy->popup({});
    for (const QAction* item : sortBy->actions()) headings << item->text();
    sortBy->close();
    EXPECT_EQ(headings,
              (QStringList{"Name", "Size", "Frag", "Fragments", "Extra Read Time", "Verdict", "Date Modified"}));

    const auto cells = [this](int column) {
        QStringList texts;
        for (int row = 0; row < list().Model()->rowCount(); ++row)
            texts << list().Model()->index(row, column).data().toString();
        return texts;
    };
    ClickHeader(kColumnExtraRead);
    EXPECT_EQ(Names(), (QStringList{"two", "ten", "many"}));
    EXPECT_EQ(cells(kColumnExtraRead), (QStringList{"10 ms", "90 ms", "2.0 s"}));
    ClickHeader(kColumnExtraRead);
    EXPECT_EQ(Names(), (QStringList{"many", "ten", "two"}));
    // By their texts "Marginal" would come first; ascending starts with "Worth it" instead.
    ClickHeader(kColumnVerdict);  // in the order the verdicts are named
    EXPECT_EQ(cells(kColumnVerdict), (QStringList{"Worth it", "Marginal", "Not worth it"}));
    EXPECT_EQ(list().Model()->index(0, kColumnExtraRead).data(Qt::TextAlignmentRole).value<Qt::Alignment>() &
                  Qt::AlignHorizontal_Mask,
              Qt::AlignRight);

    // Exported as shown, the figures as tessaly-report writes them.
    const QTemporaryDir out;
    QString error;
    ASSERT_TRUE(list().WriteCsv(out.filePath("list.csv"), error)) << error.toStdString();
    QFile written(out.filePath("list.csv"));
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QList<QByteArray> rows = written.readAll().split('\n');
    // The header, three entries and the empty piece after the last newline. Lines end in CR LF, so
    // each piece split at the newline keeps its "\r".
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows[0], "Path,Size,Frag,Fragments,Date Modified,Extra read,Verdict,Exact\r");
    // The file carries the seconds as 1.990000 where the list rounds to "2.0 s". The last field,
    // 1, marks the count as exact.
    EXPECT_TRUE(rows[1].endsWith(",1.990000,worth-it,1\r")) << rows[1].toStdString();

    // Hidden while the list is sorted by it: the list goes back to its names.
    ASSERT_TRUE(RunCommand(frame, ID_VIEW_COLUMN_FIRST + 4));
    EXPECT_TRUE(list().isColumnHidden(kColumnVerdict));
    // Left sorted by a hidden column, the list would be in an order no header explains.
    EXPECT_EQ(list().SortColumn(), kColumnName);
    EXPECT_EQ(Names(), (QStringList{"many", "ten", "two"}));

    // Remembered: Extra Read Time comes back at the next start, Verdict does not.
    Restart();
    EXPECT_FALSE(program->list().isColumnHidden(kColumnExtraRead));
    EXPECT_TRUE(program->frame().Command(ID_VIEW_COLUMN_FIRST)->isChecked());
    EXPECT_TRUE(program->list().isColumnHidden(kColumnVerdict));
    // Leaves the stored choice off again, as it was when the test began.
    ASSERT_TRUE(RunCommand(program->frame(), ID_VIEW_COLUMN_FIRST));
    EXPECT_TRUE(program->list().isColumnHidden(kColumnExtraRead));
}

// Widths kept by a list of seven columns, from before the answers: the answers still stand
// beside Fragments, as wide as their headings need, once shown.
TEST_F(FileViewTest, WidthsSavedBeforeTheAnswerColumnsLeaveThemBesideFragments) {
    // A plain tree view with seven columns stands in for the older list; the state its header
    // saves has no knowledge of the answer columns.
    QStandardItemModel seven(0, 7);
    QTreeView before;
    before.setModel(&seven);
    // A stretched last section would take up the free space and not keep the width set below.
    before.header()->setStretchLastSection(false);
    before.header()->moveSection(kColumnFolder, 1);
    // Gives column n the width 50 + n, so Size, column 1, must come back as 51.
    for (int column = 0; column < 7; ++column) before.header()->resizeSection(column, 50 + column);
    list().RestoreColumns(before.header()->saveState());
    list().SetAnswerColumn(kColumnVerdict, true);
    QHeaderView* header = list().header();
    EXPECT_EQ(header->sectionSize(kColumnSize), 51) << "the widths kept";
    // Hidden columns keep their visual places. The five answers follow Fragments in the order of
    // kAnswerColumns, and Verdict, the last of them, is five places on even with the other four
    // hidden.
    EXPECT_EQ(header->visualIndex(kColumnVerdict), header->visualIndex(kColumnFragments) + 5);
    EXPECT_GE(header->sectionSize(kColumnVerdict),
              header->fontMetrics().horizontalAdvance(
                  list().Model()->headerData(kColumnVerdict, Qt::Horizontal, Qt::DisplayRole).toString()));
    list().SetAnswerColumn(kColumnVerdict, false);
}
