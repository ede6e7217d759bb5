// SPDX-License-Identifier: GPL-2.0-or-later
// The whole program on a real ext4 image: Analyse from the tree's context menu, then the icons
// of the tree, the rows of the list, the counts and an entry's extents.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "tests/support/loopfs.h"
#include "tests/ui/support.h"
#include "engine/record_order.h"
#include "ui/file_info_dialog.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/status_bar.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;
using namespace tessaly::testing;

TEST(EndToEnd, AnalyseMarksFragmentedFoldersAndListsTheirEntries) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make("ext4", 64, {"-L", "Tessaly"}, "", &why);
    ASSERT_TRUE(fs) << why;
    // docs/deep holds two fragmented files and a contiguous one; docs only a folder; photos one
    // fragmented file; empty nothing.
    MakeTree(fs->root(), {"docs/deep/", "photos/", "empty/"});
    ASSERT_TRUE(MakeFragmentedFile(fs->path("docs/deep/report.txt"), 5));
    ASSERT_TRUE(MakeFragmentedFile(fs->path("docs/deep/notes.txt"), 3));
    ASSERT_TRUE(MakeContiguousFile(fs->path("docs/deep/plain.txt"), 8192));
    ASSERT_TRUE(MakeFragmentedFile(fs->path("photos/a.jpg"), 7));
    SyncFile(fs->path("photos/a.jpg"));
    UseDrives({{fs->root(), "Tessaly"}});

    Program program;
    CFolderView& tree = program.tree();
    ASSERT_EQ(tree.topLevelItemCount(), 1);
    QTreeWidgetItem* drive = tree.topLevelItem(0);
    EXPECT_EQ(drive->text(0).left(9), "Tessaly (");
    const bool chosen = InNextPopup([&] { RightClick(tree.viewport(), tree.visualItemRect(drive).center()); },
                                    [](QMenu& menu) { Choose(menu, "Analyse"); });
    ASSERT_TRUE(chosen);
    // The command arrives after the menu; the worker ends the dialog itself.
    EXPECT_TRUE(InNextModal([] { QApplication::processEvents(); }, {}));

    QTreeWidgetItem* docs = ChildNamed(drive, "docs");
    QTreeWidgetItem* photos = ChildNamed(drive, "photos");
    EXPECT_EQ(CFolderView::ImageOf(docs), tree.m_iconFolderBlue);
    EXPECT_EQ(CFolderView::ImageOf(photos), tree.m_iconFolderRed);
    EXPECT_EQ(CFolderView::ImageOf(ChildNamed(drive, "empty")), tree.m_iconFolder);
    EXPECT_EQ(CFolderView::ImageOf(drive), tree.m_iconDrive);
    // The root holds only folders: the list shows what Analyse found below it, with their folders.
    EXPECT_EQ(program.list().Model()->rowCount(), 3);
    EXPECT_TRUE(program.list().ShowsSubfoldersOnly());
    EXPECT_FALSE(program.list().isColumnHidden(kColumnFolder));
    EXPECT_EQ(program.frame().StatusBar()->PartText(1), " Fragmented files in subfolders : 3");

    tree.expandItem(drive);
    QTreeWidgetItem* deep = ChildNamed(docs, "deep");
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(CFolderView::ImageOf(deep), tree.m_iconFolderRed);
    ClickItem(tree, deep);
    EXPECT_EQ(CFolderView::ImageOf(deep), tree.m_iconOpenRed);

    CFileView& list = program.list();
    ASSERT_EQ(list.Model()->rowCount(), 2);
    EXPECT_EQ(list.Model()->index(0, 0).data().toString(), "notes.txt");
    EXPECT_EQ(list.Model()->index(0, 3).data().toString(), "3");
    EXPECT_EQ(list.Model()->index(1, 0).data().toString(), "report.txt");
    EXPECT_EQ(list.Model()->index(1, 3).data().toString(), "5");
    EXPECT_EQ(program.frame().StatusBar()->PartText(0), " Total files : 3");
    EXPECT_EQ(program.frame().StatusBar()->PartText(1), " Fragmented files : 2");

    QStringList statuses;
    InNextModal(
        [&] {
            QTest::mouseDClick(list.viewport(), Qt::LeftButton, {},
                               list.visualRect(list.Model()->index(1, 0)).center());
        },
        [&](QDialog& dialog) {
            auto& info = static_cast<CFileInfoDlg&>(dialog);
            EXPECT_EQ(info.ControlText(1001), "report.txt");
            EXPECT_EQ(info.ControlText(1006), "5");
            for (int row = 0; row < info.ExtentModel()->rowCount(); ++row) {
                statuses << info.ExtentModel()->index(row, 3).data().toString();
            }
            dialog.reject();
        });
    EXPECT_EQ(statuses, (QStringList{"", "Fragmented", "Fragmented", "Fragmented", "Fragmented"}));
}
