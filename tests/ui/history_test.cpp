// SPDX-License-Identifier: GPL-2.0-or-later
// The history of analyses on the desktop: each Analyse kept, Compare with Previous Scan, and a
// scan made elsewhere opened as a root of the tree that nothing here measures or mends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QHeaderView>
#include <QTest>

#include "history/store.h"
#include "tests/support/loopfs.h"
#include "tests/ui/support.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/history_keeper.h"
#include "ui/main_frame.h"
#include "ui/resource.h"
#include "ui/status_bar.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;
using namespace tessaly::testing;

namespace {

void Analyse(Program& program, QTreeWidgetItem* folder) {
    ClickItem(program.tree(), folder);
    EXPECT_TRUE(InNextModal([&] { EXPECT_TRUE(RunCommand(program.frame(), ID_ACTION_ANALYSE)); }, {}));
}

// The Change cell of each row, by name.
std::map<QString, QString> Changes(const CFileView& list) {
    std::map<QString, QString> changes;
    const QAbstractItemModel* model = list.Model();
    for (int row = 0; row < model->rowCount(); ++row)
        changes[model->index(row, 0).data().toString()] = model->index(row, kColumnChange).data().toString();
    return changes;
}

TEST(History, EachAnalyseIsKeptAndComparedWithTheOneBefore) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = LoopFs::Make("ext4", 64, {"-L", "Tessaly"}, "", &why);
    ASSERT_TRUE(fs) << why;
    MakeTree(fs->root(), {"docs/"});
    for (const char* name : {"same.txt", "worse.txt", "mended.txt"})
        ASSERT_TRUE(MakeFragmentedFile(fs->path(std::string("docs/") + name), 4));
    ASSERT_TRUE(MakeContiguousFile(fs->path("docs/whole.bin"), 16 * 4096));
    UseDrives({{fs->root(), "Tessaly"}});

    Program program;
    // Files written a moment ago count as settled: in a real session they are a minute old at least.
    program.frame().History()->SetWritebackMargin(0);
    CFileView& list = program.list();
    QTreeWidgetItem* docs = ChildNamed(program.tree().topLevelItem(0), "docs");
    ASSERT_TRUE(docs);
    Analyse(program, docs);
    // Kept in the user's store (a folder of this test's own: tests/ui/main.cpp).
    const std::string store = program.frame().History()->StorePath();
    ASSERT_EQ(access(store.c_str(), R_OK), 0) << store;

    ASSERT_EQ(unlink(fs->path("docs/worse.txt").c_str()), 0);
    ASSERT_TRUE(MakeFragmentedFile(fs->path("docs/worse.txt"), 6));
    ASSERT_EQ(tessaly::testing::Run("cp " + fs->path("docs/mended.txt") + " " + fs->path("m") + " && mv " +
                                    fs->path("m") + " " + fs->path("docs/mended.txt")),
              0);
    ASSERT_TRUE(MakeFragmentedFile(fs->path("docs/new.txt"), 3));
    Analyse(program, docs);
    // Only whole.bin, in one piece and unchanged, was taken from the first Analyse unmapped.
    const AnalyseSummary* last = program.tree().LastAnalyseOf(CFolderView::NodeOf(docs));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kept, 1u);

    // Off: no Change column, the Analyse's summary in the bar.
    EXPECT_TRUE(list.isColumnHidden(kColumnChange));
    QAction* compare = program.frame().Command(ID_VIEW_COMPARE_PREVIOUS);
    ASSERT_TRUE(compare);
    compare->trigger();
    EXPECT_TRUE(compare->isChecked());
    EXPECT_FALSE(list.isColumnHidden(kColumnChange));
    const std::map<QString, QString> want = {{"same.txt", "same"}, {"worse.txt", "worse, was 4"}, {"new.txt", "new"}};
    EXPECT_EQ(Changes(list), want);
    // The column is as wide as its texts and its heading, and in view without a scroll.
    QApplication::processEvents();
    QHeaderView* columns = list.header();
    EXPECT_GE(columns->sectionSize(kColumnChange),
              static_cast<QAbstractItemView&>(list).sizeHintForColumn(kColumnChange));
    EXPECT_GE(columns->sectionSize(kColumnChange), columns->sectionSizeHint(kColumnChange));
    const int rightEdge = columns->sectionPosition(kColumnChange) + columns->sectionSize(kColumnChange);
    EXPECT_LE(rightEdge, list.viewport()->width())
        << "the Change column ends " << rightEdge << " px in; the view shows " << list.viewport()->width() << " px";
    const QString bar = program.frame().StatusBar()->PartText(2);
    EXPECT_TRUE(bar.startsWith(" 1 new, 1 worse, 1 mended since ")) << bar.toStdString();

    // Sorted by it: in the order of the changes' names.
    list.OnColumnClick(kColumnChange);
    EXPECT_EQ(list.Model()->index(0, 0).data().toString(), "new.txt");
    compare->trigger();
    EXPECT_TRUE(list.isColumnHidden(kColumnChange));

    // Analyse in Full maps every file, and finds what the quick one found.
    ClickItem(program.tree(), docs);
    EXPECT_TRUE(InNextModal([&] { EXPECT_TRUE(RunCommand(program.frame(), ID_ACTION_ANALYSE_FULL)); }, {}));
    last = program.tree().LastAnalyseOf(CFolderView::NodeOf(docs));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->kept, 0u);
    EXPECT_EQ(last->fragmented, 3u);  // same, worse and new
}

// A server's scan, as tessaly-report --save leaves it, opened on the desktop: a root of its own
// named by its host and time, its folders and entries as they were saved, its runs in File
// Information, and no command that would act on this machine's files of the same paths.
TEST(History, AScanMadeElsewhereOpensAsARootThatNothingActsOn) {
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/server.sqlite";
    {
        history::Failure failure;
        auto store = history::Store::Open(path, history::Store::Mode::Write, failure);
        ASSERT_TRUE(store);
        history::ScanHeader scan;
        scan.host = "server";
        scan.startedUs = 1'767'348'000'000'000;  // 2026-01-02 10:00 UTC
        scan.volume = {"uuid", "/", "ext4", "8:1"};
        scan.folder = "/usr/";  // this machine has one too: none of it may show
        scan.fragmented = 2;
        scan.runsKept = true;
        history::SavedEntry big;
        big.path = "/usr/lib/big.so";
        big.size = 40960;
        big.fragments = 2;
        big.clusters = 10;
        big.runs = {MakeRun(0, 5, 100, false, false), MakeRun(5, 10, 900, false, true)};
        history::SavedEntry top;
        top.path = "/usr/top.bin";
        top.size = 8192;
        top.fragments = 2;
        top.clusters = 2;
        ASSERT_GT(store->Save(scan, std::vector<history::SavedEntry>{big, top}, {}, 0, failure), 0);
    }
    UseDrives({{dir.path().toStdString() + "/", "Test"}});
    Program program;
    CFolderView& tree = program.tree();
    const int disks = tree.topLevelItemCount();
    ASSERT_TRUE(program.frame().OpenScan(QString::fromStdString(path), false));
    ASSERT_EQ(tree.topLevelItemCount(), disks + 1);
    QTreeWidgetItem* root = tree.topLevelItem(disks);
    EXPECT_TRUE(root->text(0).startsWith("server: /usr (")) << root->text(0).toStdString();
    EXPECT_EQ(ChildTexts(root), QStringList{"lib"});
    EXPECT_EQ(CFolderView::ImageOf(ChildNamed(root, "lib")), tree.m_iconFolderRed);

    ClickItem(tree, root);
    EXPECT_EQ(program.list().Model()->rowCount(), 1);
    EXPECT_EQ(program.list().Model()->index(0, 0).data().toString(), "top.bin");
    EXPECT_EQ(program.frame().StatusBar()->PartText(0), " Saved scan");
    for (int command : {ID_ACTION_ANALYSE, ID_ACTION_DEFRAG_FOLDER, ID_ACTION_VOLUME_MAP})
        EXPECT_FALSE(program.frame().Command(command)->isEnabled()) << command;
    ClickRow(program.list(), 0);
    EXPECT_FALSE(program.frame().Command(ID_ACTION_DEFRAG_FILE)->isEnabled());
    EXPECT_TRUE(program.frame().Command(ID_VIEW_FILE_INFO)->isEnabled());

    // Its folder with no saved subfolders lists nothing of this machine's /usr/lib.
    QTreeWidgetItem* lib = ChildNamed(root, "lib");
    tree.expandItem(lib);
    ClickItem(tree, lib);
    EXPECT_EQ(lib->childCount(), 0);
    ASSERT_EQ(program.list().Model()->rowCount(), 1);
    EXPECT_EQ(program.list().Model()->index(0, 3).data().toString(), "2");

    // A file that is no store is said, and nothing is added.
    const QString text = dir.path() + "/notes.txt";
    QFile file(text);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a scan\n");
    file.close();
    bool warned = false;
    InNextModal([&] { EXPECT_FALSE(program.frame().OpenScan(text, false)); },
                [&](QDialog& box) {
                    warned = true;
                    box.reject();
                });
    EXPECT_TRUE(warned);
    EXPECT_EQ(tree.topLevelItemCount(), disks + 1);
}

}  // namespace
