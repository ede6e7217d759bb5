// SPDX-License-Identifier: GPL-2.0-or-later
// The folder tree: roots and sorted children, lazy loading, icons by state and selection, the
// context menu, and icon changes that come from another thread.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <thread>

#include "engine/volumes.h"
#include "tests/ui/support.h"
#include "ui/engine_text.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

// Two temporary directories are passed off as drives and a whole program is started on them, so
// the tree is filled from real folders on disk. Tests then set states through GiveRecords or
// SetFolderIcon and read icons, texts and selection back from the items.
class FolderViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running without its directories.
        ASSERT_TRUE(first.isValid() && second.isValid());
        // Names that sort differently by case, a hidden folder, a file, and a second level.
        MakeTree(Root(first), {"beta/", "Alpha/", "_u/", ".hidden/", "gamma/deep/", "gamma/deeper/x/", "file.txt"});
        MakeTree(Root(second), {"only/"});
        // Zeta is given first although Alpha sorts before it, to show that roots are not sorted.
        // This is why the drive used by the tests is top-level item 1.
        UseDrives({{Root(second), "Zeta"}, {Root(first), "Alpha"}});
        program = std::make_unique<Program>();
        drive = tree().topLevelItem(1);
    }
    // Adds the final slash, which the drive roots and the tree builder are given here.
    static std::string Root(const QTemporaryDir& dir) { return dir.path().toStdString() + "/"; }
    CFolderView& tree() const { return program->tree(); }
    int Image(const QTreeWidgetItem* item) const { return CFolderView::ImageOf(item); }
    QTemporaryDir first;
    QTemporaryDir second;
    // Declared after the directories and so destroyed before them: the program is gone by the time
    // its folders are deleted.
    std::unique_ptr<Program> program;
    QTreeWidgetItem* drive = nullptr;
};

}  // namespace

TEST_F(FolderViewTest, RootsKeepDriveOrderAndChildrenSortByName) {
    ASSERT_EQ(tree().topLevelItemCount(), 2);
    const QString secondPath = second.path();
    EXPECT_EQ(tree().topLevelItem(0)->text(0), "Zeta (" + secondPath + ")");
    // The hidden folder and the file are left out, and case does not count: beta follows Alpha and
    // precedes gamma. The items are there before the drive has been expanded.
    EXPECT_EQ(ChildTexts(drive), (QStringList{"_u", "Alpha", "beta", "gamma"}));
    for (int i = 0; i < tree().topLevelItemCount(); ++i) EXPECT_EQ(Image(tree().topLevelItem(i)), tree().m_iconDrive);
    EXPECT_EQ(Image(drive->child(0)), tree().m_iconFolder);
    EXPECT_TRUE(tree().selectedItems().isEmpty());
    EXPECT_EQ(tree().m_iconOpenBlue, 6);
}

// Runs without the fixture and without a program, straight on the global volume list.
TEST(DriveNames, TheLabelOrLocalDiskWithTheMountPoint) {
    QTemporaryDir plain, labelled;
    ASSERT_TRUE(plain.isValid() && labelled.isValid());
    UseDrives({{plain.path().toStdString() + "/", ""}, {labelled.path().toStdString() + "/", "Data"}});
    QStringList names;
    for (const FolderNode* root : g_volumes.GetRoots()) names << DriveName(*root);
    // The roots are global, so they are removed here and do not carry over into the next test. The
    // names were copied out before.
    g_volumes.DeleteRoots();
    names.sort();
    EXPECT_EQ(names, (QStringList{"Data (" + labelled.path() + ")", "Local Disk (" + plain.path() + ")"}));
}

TEST_F(FolderViewTest, ExpandingLoadsOneLevelAhead) {
    QTreeWidgetItem* gamma = ChildNamed(drive, "gamma");
    EXPECT_EQ(gamma->childCount(), 0);  // no expand button until its parent opens
    tree().expandItem(drive);
    // Opening the drive gives gamma its children, which is what lets gamma show an expand button.
    // The level below that stays empty until gamma itself is opened.
    ASSERT_EQ(ChildTexts(gamma), (QStringList{"deep", "deeper"}));
    QTreeWidgetItem* deeper = ChildNamed(gamma, "deeper");
    EXPECT_EQ(deeper->childCount(), 0);
    tree().expandItem(gamma);
    EXPECT_EQ(ChildTexts(deeper), (QStringList{"x"}));
    // Collapsing loads the same way and leaves loaded items alone.
    tree().collapseItem(gamma);
    // A second load that added the children again would list deep and deeper twice.
    EXPECT_EQ(ChildTexts(gamma), (QStringList{"deep", "deeper"}));
    EXPECT_EQ(ChildTexts(deeper), (QStringList{"x"}));
}

TEST_F(FolderViewTest, IconsFollowStateAndSelection) {
    QTreeWidgetItem* beta = ChildNamed(drive, "beta");
    QTreeWidgetItem* alpha = ChildNamed(drive, "Alpha");
    // Passing IconUpdates lets the change of state reach the tree; the icons are checked right
    // after it.
    GiveRecords(*CFolderView::NodeOf(beta), {{"f"}}, 1, tree().IconUpdates());
    EXPECT_EQ(Image(beta), tree().m_iconFolderRed);
    // The record in beta also marks the folder above as having fragments below. A drive keeps its
    // drive icon all the same, so the state has to be read from the node.
    EXPECT_EQ(CFolderView::NodeOf(drive)->GetState(), kFragmentedBelow);
    EXPECT_EQ(Image(drive), tree().m_iconDrive);

    ClickItem(tree(), beta);
    EXPECT_EQ(Image(beta), tree().m_iconOpenRed);
    EXPECT_EQ(program->list().Model()->rowCount(), 1);
    // A notification that leaves the selected item as it was shows nothing again.
    int shown = 0;
    // Showing a folder resets the list's model, so counting resets counts how often a folder is
    // shown.
    QObject::connect(program->list().Model(), &QAbstractItemModel::modelReset, [&] { ++shown; });
    emit tree().itemSelectionChanged();
    EXPECT_EQ(shown, 0);
    ClickItem(tree(), alpha);
    EXPECT_EQ(Image(beta), tree().m_iconFolderRed);
    EXPECT_EQ(Image(alpha), tree().m_iconOpen);
    // One reset for the move from beta to Alpha: the repeated notification before it added none.
    EXPECT_EQ(shown, 1);
    ClickItem(tree(), drive);
    EXPECT_EQ(Image(drive), tree().m_iconDrive);
    EXPECT_EQ(Image(alpha), tree().m_iconFolder);
    // Ctrl+click does not leave the tree without a selected folder.
    QTest::mouseClick(tree().viewport(), Qt::LeftButton, Qt::ControlModifier, tree().visualItemRect(drive).center());
    EXPECT_EQ(tree().GetSelectedFolder(), CFolderView::NodeOf(drive));
}

// Nodes are loaded one level further than tree items exist. A state set on such a node has no item
// to be drawn on yet and must be picked up when the item is made.
TEST_F(FolderViewTest, AFolderLoadedBeforeItsItemComesUpWithItsState) {
    FolderNode* gamma = CFolderView::NodeOf(ChildNamed(drive, "gamma"));
    FolderNode* deep = nullptr;
    for (const auto& child : gamma->GetSubfolders()) {
        if (child->GetDisplayName() == "deep") deep = child.get();
    }
    ASSERT_NE(deep, nullptr);
    GiveRecords(*deep, {{"f"}}, 1, tree().IconUpdates());
    // The parent already has an item, so its icon changes at once, to the one for fragments
    // further down.
    EXPECT_EQ(Image(ChildNamed(drive, "gamma")), tree().m_iconFolderBlue);
    tree().expandItem(drive);
    // Expanding the drive creates the item for deep, and its icon comes from the state the node
    // already holds.
    EXPECT_EQ(Image(ChildNamed(ChildNamed(drive, "gamma"), "deep")), tree().m_iconFolderRed);
}

TEST_F(FolderViewTest, IconChangesFromAnotherThreadReachTheTree) {
    QTreeWidgetItem* beta = ChildNamed(drive, "beta");
    bool done = false;
    std::thread worker([&] {
        // The state passed in decides the icon: beta has no records here, yet it has to turn blue.
        tree().SetFolderIcon(*CFolderView::NodeOf(beta), kFragmentedBelow);
        done = true;
    });
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    // The change is posted to the tree's thread, not waited for: it arrives with the next events.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Image(beta) == tree().m_iconFolderBlue; }, 2000));
}

TEST_F(FolderViewTest, ContextMenuGraysDefragForCleanFoldersAndSelectsAfterwards) {
    QTreeWidgetItem* alpha = ChildNamed(drive, "Alpha");
    QTreeWidgetItem* beta = ChildNamed(drive, "beta");
    GiveRecords(*CFolderView::NodeOf(beta), {{"f"}}, 1);
    // Opens the context menu on an item, returns its entries with their enabled state and lets the
    // menu close without a choice. It also checks that the selection has not moved while the menu
    // is up.
    const auto menuAt = [&](QTreeWidgetItem* item) {
        std::vector<std::pair<QString, bool>> items;
        const FolderNode* before = tree().GetSelectedFolder();
        // The click goes to the item's place in the viewport, so the item has to be scrolled into
        // view first.
        tree().scrollToItem(item);
        InNextPopup([&] { RightClick(tree().viewport(), tree().visualItemRect(item).center()); },
                    [&](QMenu& menu) {
                        EXPECT_EQ(tree().GetSelectedFolder(), before);  // not yet while the menu is open
                        for (const QAction* action : menu.actions()) {
                            items.emplace_back(action->isSeparator() ? "-" : action->text(), action->isEnabled());
                        }
                        // Dismissed without a choice.
                    });
        return items;
    };
    using Items = std::vector<std::pair<QString, bool>>;
    EXPECT_EQ(menuAt(alpha), (Items{{"&Analyse", true},
                                    {"-", true},
                                    {"Defrag &Folder", false},
                                    {"-", true},
                                    {QString::fromUtf8("&Volume Map\u2026"), true}}));
    // The folder is selected once the menu has closed, even though nothing was chosen from it.
    EXPECT_EQ(tree().GetSelectedFolder(), CFolderView::NodeOf(alpha));
    EXPECT_EQ(menuAt(beta), (Items{{"&Analyse", true},
                                   {"-", true},
                                   {"Defrag &Folder", true},
                                   {"-", true},
                                   {QString::fromUtf8("&Volume Map\u2026"), true}}));
    // The drive has no records of its own, but those in beta are enough to enable Defrag Folder.
    EXPECT_EQ(menuAt(drive), (Items{{"&Analyse", true},
                                    {"-", true},
                                    {"Defrag &Folder", true},
                                    {"-", true},
                                    {QString::fromUtf8("&Volume Map\u2026"), true}}));  // root in state 1
    // The drive is selected now but was never given a result itself, so the list stays empty
    // although beta below it has a record.
    EXPECT_EQ(program->list().Model()->rowCount(), 0);

    // With everything collapsed two rows are left, so a point near the bottom edge lies over no
    // item.
    tree().collapseAll();
    const QPoint below(10, tree().viewport()->height() - 3);
    EXPECT_FALSE(InNextPopup([&] { RightClick(tree().viewport(), below); }, [](QMenu&) {}));
    // A right click on the empty area opens no menu and leaves the selected folder as it was.
    EXPECT_EQ(tree().GetSelectedFolder(), CFolderView::NodeOf(drive));
}
