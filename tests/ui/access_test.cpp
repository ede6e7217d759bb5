// SPDX-License-Identifier: GPL-2.0-or-later
// What a screen reader and a keyboard user get, and how sizes and counts read: the panes, the
// status bar's parts, the markers and disks, File Information's captions, the picture in words,
// the selection that shows where the keys act, sizes in the largest unit that keeps three digits.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QTableView>
#include <QTest>
#include <QToolTip>
#include <limits>

#include "engine/analysis.h"
#include "engine/fragstate.h"
#include "engine/subtree.h"
#include "tests/ui/support.h"
#include "ui/engine_text.h"
#include "ui/extent_picture.h"
#include "ui/file_info_dialog.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/focus_look.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/resource.h"
#include "ui/status_bar.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

// Gives each test its own small tree on disk and a program that shows it as a drive. The pointers
// driveItem and drive belong to the program's tree and die with it. Members are destroyed in
// reverse order, so program goes before dir and the folder is still there while the program shuts
// down.
class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The folders and the drive list come before the Program, whose first top-level item is
        // taken right after it is made.
        MakeTree(root(), {"first/", "second/"});
        UseDrives({{root(), ""}});  // no label: "Local Disk"
        program = std::make_unique<Program>();
        driveItem = program->tree().topLevelItem(0);
        drive = CFolderView::NodeOf(driveItem);
    }
    std::string root() const { return dir.path().toStdString() + "/"; }
    QTemporaryDir dir;
    std::unique_ptr<Program> program;
    QTreeWidgetItem* driveItem = nullptr;
    FolderNode* drive = nullptr;
};

// The object must have an accessible interface, as widgets do: the result is used without a null
// check.
QString Name(QObject* object) { return QAccessible::queryAccessibleInterface(object)->text(QAccessible::Name); }

}  // namespace

TEST(Units, SizesKeepThreeDigitsInTheLargestUnit) {
    // The steps are 1024, and the unit changes as soon as the rounded figure would need a fourth
    // digit: 1023 * 1024 bytes is 0.999 of a megabyte and reads "1.00 MB", while 999 * 1024 still
    // fits as "999 KB". Plain bytes have no smaller unit, so 1,023 keeps its four digits. The
    // maximum is one byte short of 16 * 2^60, hence "16.0 EB".
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {1023, "1,023 bytes"},
        {1024, "1.00 KB"},
        {1536, "1.50 KB"},
        {30 * 1024, "30.0 KB"},
        {999 * 1024, "999 KB"},
        {1023 * 1024, "1.00 MB"},  // 1,023 KB would be four digits
        {12897485, "12.3 MB"},     // 12.3 MiB
        {2147483648, "2.00 GB"},   // the list's "2,097,152 KB"
        {uint64_t{5} << 40, "5.00 TB"},
        {std::numeric_limits<uint64_t>::max(), "16.0 EB"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(ByteSizeText(bytes), expected) << bytes;
}

TEST_F(AccessTest, ThePicturesWordsCountPiecesByClustersOnTheDisk) {
    // Two compressed runs, each 32 clusters of the file in 8 on the disk, the second right after
    // the first there: one piece, as the Fragments figure counts it.
    ExtentList runs(2);
    // The first run ends on the disk at 1000 + 8 = 1008, where the second starts. Counting with
    // the 32 clusters of the file instead would expect 1032 there and report two pieces.
    runs[0] = {0, 32, 1000, 8, false, false, 0};
    runs[1] = {32, 64, 1008, 8, false, false, 0};
    CExtentPicture picture(runs, 100000, nullptr);
    EXPECT_TRUE(picture.Description().startsWith("Runs: 2. Pieces on the disk: 1. Runs without clusters: 0."))
        << picture.Description().toStdString();
}

TEST_F(AccessTest, PanesAndTheTreesColumnAreNamed) {
    EXPECT_EQ(Name(&program->tree()), "Folders");
    // A QTreeWidget whose column was given no header text shows the column's number, which a
    // reader would speak as "1".
    EXPECT_EQ(program->tree().headerItem()->text(0), "Folders") << "not \"1\"";
    EXPECT_EQ(Name(&program->list()), "Fragmented entries");
    EXPECT_FALSE(program->tree().accessibleDescription().isEmpty());
    EXPECT_TRUE(program->tree().whatsThis().contains(CFolderView::MarkerText(kHoldsFragmented)));
}

TEST_F(AccessTest, StatusBarPartsAreNamedChildrenWithTheirTexts) {
    // The two records are the fragmented files, and 20,014 is the folder's count of all files.
    // That count is large enough to need a thousands separator, which the first part's value is
    // checked for.
    GiveRecords(*drive, {{"a"}, {"b"}}, 20014);
    ClickItem(program->tree(), driveItem);
    CStatusBar& bar = *program->frame().StatusBar();
    QAccessibleInterface* parts = QAccessible::queryAccessibleInterface(&bar);
    ASSERT_NE(parts, nullptr);
    EXPECT_EQ(parts->role(), QAccessible::StatusBar);
    // An assertion rather than an expectation, as child(0) and child(1) are dereferenced below.
    ASSERT_EQ(parts->childCount(), bar.PartCount());
    EXPECT_EQ(parts->child(0)->text(QAccessible::Name), "Total files");
    EXPECT_EQ(parts->child(0)->text(QAccessible::Value), "Total files : 20,014") << "separated as beside it";
    EXPECT_EQ(parts->child(1)->text(QAccessible::Name), "Fragmented files");
    EXPECT_EQ(parts->child(1)->text(QAccessible::Value), "Fragmented files : 2");
    // A reader walks the tree both ways, so the index and the parent must lead back from a part to
    // the bar.
    EXPECT_EQ(parts->indexOfChild(parts->child(1)), 1);
    EXPECT_EQ(parts->child(1)->parent(), parts);
    EXPECT_TRUE(parts->child(1)->rect().isValid());
}

TEST_F(AccessTest, DisksAndMarkedFoldersSayWhatTheyAre) {
    // With an empty label the fallback name is used, followed by the path without the trailing
    // slash that root() adds.
    EXPECT_EQ(driveItem->text(0), QString("Local Disk (%1)").arg(dir.path()));
    // The disk's size and free space, as a disk tool gives them, in its tooltip and to a reader.
    const QString details = CFolderView::DriveDetails(*drive);
    EXPECT_TRUE(details.startsWith(driveItem->text(0))) << details.toStdString();
    // The free figure may also be in bytes, as on a nearly full disk; the total may not.
    EXPECT_TRUE(details.contains(QRegularExpression("Size: [0-9.,]+ [KMGTPE]B, [0-9.,]+ ([KMGTPE]B|bytes) free")))
        << details.toStdString();
    EXPECT_TRUE(details.contains("File system: ")) << details.toStdString();
    // Read when the item was made; the free space may have changed since.
    const QString described = driveItem->data(0, Qt::AccessibleDescriptionRole).toString();
    // Sections 0 to -2 are all lines but the last. The last holds the free space, which other
    // processes can change between the two readings, so it is compared by its opening word alone.
    EXPECT_EQ(described.section(QLatin1Char('\n'), 0, -2), details.section(QLatin1Char('\n'), 0, -2));
    EXPECT_TRUE(described.section(QLatin1Char('\n'), -1).startsWith("Size: ")) << described.toStdString();

    QTreeWidgetItem* first = driveItem->child(0);
    // IconUpdates() is handed over so that the item's marker and description follow the folder's
    // new state.
    GiveRecords(*CFolderView::NodeOf(first), {{"frag"}}, 1, program->tree().IconUpdates());
    EXPECT_EQ(first->data(0, Qt::AccessibleDescriptionRole).toString(), "Red check mark: holds fragmented entries");
    EXPECT_EQ(driveItem->child(1)->data(0, Qt::AccessibleDescriptionRole).toString(), "") << "no marker";

    // The marker's legend where the mouse rests on it.
    CFolderView& tree = program->tree();
    // An item below a collapsed parent has no visible rectangle, so the drive is expanded and the
    // layout left to settle before the position is asked for.
    tree.expandItem(driveItem);
    QApplication::processEvents();
    const QRect rect = tree.visualItemRect(first);
    QHelpEvent help(QEvent::ToolTip, rect.center(), tree.viewport()->mapToGlobal(rect.center()));
    // sendEvent delivers at once, so the tooltip's text can be read on the next line.
    QApplication::sendEvent(tree.viewport(), &help);
    EXPECT_EQ(QToolTip::text(), "first\nRed check mark: holds fragmented entries");
    // The tooltip belongs to the whole application and would otherwise stay up into later tests.
    QToolTip::hideText();
}

TEST_F(AccessTest, TheFocusedPaneAloneShowsTheFullHighlight) {
    CFolderView& tree = program->tree();
    CFileView& list = program->list();
    // Taken from the application's palette, since the pane's own palette is what changes with the
    // focus.
    const QColor full = QApplication::palette(&tree).color(QPalette::Active, QPalette::Highlight);
    const QColor quiet = UnfocusedHighlight(QApplication::palette(&tree));
    // If the two colours were equal, the checks below could not tell the panes apart.
    ASSERT_NE(full, quiet);
    program->frame().activateWindow();
    // Keyboard focus takes effect in an active window, so the test waits for that before it moves
    // the focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&program->frame()));
    tree.setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_EQ(tree.palette().color(QPalette::Active, QPalette::Highlight), full);
    // The Active group is checked for the unfocused pane too: its window is still the active one,
    // so that is the group it is painted with.
    EXPECT_EQ(list.palette().color(QPalette::Active, QPalette::Highlight), quiet);
    list.setFocus(Qt::TabFocusReason);
    QApplication::processEvents();
    EXPECT_EQ(tree.palette().color(QPalette::Active, QPalette::Highlight), quiet);
    EXPECT_EQ(list.palette().color(QPalette::Active, QPalette::Highlight), full);
}

TEST_F(AccessTest, RefreshLeavesTheListACurrentRow) {
    GiveRecords(*drive, {{"a"}, {"b"}}, 2);
    ClickItem(program->tree(), driveItem);
    ASSERT_TRUE(RunCommand(program->frame(), ID_VIEW_REFRESH));
    EXPECT_TRUE(program->list().currentIndex().isValid()) << "the keys act on a row the eye can find";
}

TEST_F(AccessTest, HiddenEntriesTurnedOffTakeTheirRecordsAndMarkersAlong) {
    // Analysed with hidden entries: a dot file in first, a file below a dot folder in second.
    SetHiddenEntries(true);
    // The dot folder must exist before the drive item is expanded, because front() below needs
    // second to have a subfolder.
    MakeTree(root(), {"second/.cache/"});
    program->tree().expandItem(driveItem);
    FolderNode* first = CFolderView::NodeOf(driveItem->child(0));
    FolderNode* second = CFolderView::NodeOf(driveItem->child(1));
    FolderNode* cache = second->GetSubfolders().front().get();
    const StateChanged icons = program->tree().IconUpdates();
    // Three records in all: two in first and one in the dot folder. Neither second nor the drive
    // has any of its own, so the mark on second can come from .cache alone.
    GiveRecords(*first, {{".hidden_frag"}, {"shown"}}, 2, icons);
    GiveRecords(*second, {}, 0, icons);
    GiveRecords(*cache, {{"c.bin"}}, 1, icons);
    GiveRecords(*drive, {}, 0, icons);
    ClickItem(program->tree(), driveItem);
    ASSERT_EQ(program->list().Model()->rowCount(), 3);
    ASSERT_EQ(second->GetState(), kFragmentedBelow);
    ASSERT_EQ(driveItem->child(1)->data(0, Qt::AccessibleDescriptionRole).toString(),
              CFolderView::MarkerText(kFragmentedBelow));

    // The view's own method, unlike the free function above, also acts on what is already loaded.
    // Of the three rows, .hidden_frag and c.bin go and "shown" stays, which is why first keeps its
    // mark.
    program->tree().SetHiddenEntries(false);
    ASSERT_EQ(program->list().Model()->rowCount(), 1);
    EXPECT_EQ(program->list().Model()->index(0, 0).data().toString(), "shown");
    EXPECT_EQ(second->GetState(), kClean) << "its blue mark was the dot folder's";
    EXPECT_EQ(driveItem->child(1)->data(0, Qt::AccessibleDescriptionRole).toString(), "") << "and the icon follows";
    EXPECT_EQ(first->GetState(), kHoldsFragmented);
    // Turned on again, what was dropped is missed, and the offer to analyse again is made.
    const bool offered =
        InNextModal([&] { program->tree().SetHiddenEntries(true); }, [](QDialog& dialog) { dialog.reject(); });
    EXPECT_TRUE(offered);
    // The offer was declined and nothing analysed again, so first still counts as lacking its
    // hidden entries.
    EXPECT_TRUE(LacksHiddenEntries(*first));
    // Put back for later tests, as this setting is not held by the fixture.
    SetHiddenEntries(false);
}

TEST(FileInformationAccess, CaptionsNameTheirFiguresAndTabShowsWhereItIs) {
    auto record = MakeRecord({"many", 4000, 50, 2});
    // The first run ends at 100 + 4 = 104 and the second starts at 300, which makes two pieces.
    // The third has no place on the disk (-1) and counts as a run without clusters, giving the 3,
    // 2 and 1 expected of the picture below.
    record->extents = {MakeRun(0, 4, 100, false, false), MakeRun(4, 8, 300, false, true),
                       MakeRun(8, 10, -1, true, false)};
    CFileInfoDlg dialog(record.get(), nullptr);
    const std::pair<const char*, int> pairs[] = {
        {"Size", 1002},      {"Created", 1003},       {"Last Accessed", 1004},  {"Last Modified", 1005},
        {"Fragments", 1006}, {"Fragmentation", 1007}, {"Total Clusters", 1008}, {"Uncompressed Clusters", 1010}};
    for (const auto& [caption, id] : pairs) {
        // The figures are found by object name, which is the resource number written in decimal.
        auto* figure = dialog.findChild<QLabel*>(QString::number(id));
        ASSERT_NE(figure, nullptr) << id;
        EXPECT_EQ(Name(figure), caption);
        QLabel* captionLabel = nullptr;
        for (QLabel* label : dialog.findChildren<QLabel*>()) {
            if (label->text() == caption) captionLabel = label;
        }
        ASSERT_NE(captionLabel, nullptr) << caption;
        EXPECT_EQ(captionLabel->buddy(), figure) << caption;
        // The caption is the figure's label, as a reader relates them.
        const auto labelled = QAccessible::queryAccessibleInterface(figure)->relations(QAccessible::Label);
        ASSERT_EQ(labelled.size(), 1) << caption;
        EXPECT_EQ(labelled.front().first->object(), captionLabel) << caption;
    }
    // The record's 4000 is in KB: 4000 * 1024 = 4,096,000.
    EXPECT_EQ(dialog.findChild<QLabel*>("1002")->toolTip(), "4,096,000 bytes") << "the exact figure";
    // The picture in words.
    auto* picture = dialog.findChild<CExtentPicture*>();
    ASSERT_NE(picture, nullptr);
    EXPECT_FALSE(Name(picture).isEmpty());
    EXPECT_TRUE(
        picture->accessibleDescription().startsWith("Runs: 3. Pieces on the disk: 2. Runs without clusters: 1."))
        << picture->accessibleDescription().toStdString();

    // Every Tab moves to another control, and the extent list shows a current row when reached.
    dialog.show();
    // Without an active window focusWidget() is null, and the key presses below would have no
    // target.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    QWidget* before = QApplication::focusWidget();
    std::vector<QWidget*> seen{before};
    // Fourteen presses must bring the focus round to where it began. Adding or removing a Tab stop
    // in the dialog means changing this number.
    for (int i = 0; i < 14; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* now = QApplication::focusWidget();
        EXPECT_NE(now, before) << "Tab " << i + 1;
        seen.push_back(now);
        before = now;
    }
    EXPECT_EQ(seen.back(), seen.front()) << "round to Close again";
    EXPECT_NE(std::find(seen.begin(), seen.end(), dialog.findChild<QLabel*>("1006")), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), dialog.findChild<QLabel*>("1012")), seen.end()) << "the verdict";
    // A figure reached by Tab is selected, so that it shows.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    // The loop ended on Close, so these two presses land on the second stop after it, which must
    // be one of the figures.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    auto* figure = qobject_cast<QLabel*>(QApplication::focusWidget());
    ASSERT_NE(figure, nullptr);
    EXPECT_EQ(figure->selectedText(), figure->text());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(figure->selectedText(), "") << "left behind unselected";
    EXPECT_NE(std::find(seen.begin(), seen.end(), picture), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), dialog.ExtentListView()), seen.end());
    // The focus has already moved on; the row that became current when Tab reached the list is
    // still there.
    EXPECT_TRUE(dialog.ExtentListView()->currentIndex().isValid());
}
