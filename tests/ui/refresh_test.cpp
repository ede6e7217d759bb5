// SPDX-License-Identifier: GPL-2.0-or-later
// A tree that stays true: Refresh, disks mounted and unmounted while the window is open, a
// collapsed parent taking the selection, and no disk held busy by an idle program.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItem>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/volumes.h"
#include "support/loopfs.h"
#include "tests/ui/support.h"
#include "ui/analyse_dialog.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/resource.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;
using tessaly::testing::LoopFs;

namespace {

// The machine's real drives, but only those under the test's own folders, so that the rest of
// the machine (and other tests' images) stays out of the tree.
class RealDrivesUnder final : public LinuxVolumeServices {
public:
    explicit RealDrivesUnder(std::vector<std::string>* prefixes) : prefixes_(prefixes) {}
    std::vector<platform::Drive> LogicalDrives() override {
        std::vector<platform::Drive> kept;
        for (const platform::Drive& drive : LinuxVolumeServices::LogicalDrives()) {
            for (const std::string& prefix : *prefixes_) {
                if (drive.root.rfind(prefix, 0) == 0) kept.push_back(drive);
            }
        }
        return kept;
    }

private:
    std::vector<std::string>* prefixes_;
};

// Descriptors of this process open on the file system mounted at mountPoint.
int OwnDescriptorsOn(const std::string& mountPoint) {
    struct stat mounted {};
    if (stat(mountPoint.c_str(), &mounted) != 0) return -1;
    int held = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (stat(fd.path().c_str(), &st) == 0 && st.st_dev == mounted.st_dev) ++held;
    }
    return held;
}

// Other test programs running beside this one may hold the mount for a moment (their own
// Analyse of every disk); this one holds nothing, so the unmount goes through once they let go.
bool Unmount(const std::string& mountPoint) {
    for (int tries = 0; tries < 200; ++tries) {
        if (umount2(mountPoint.c_str(), 0) == 0) return true;
        if (errno != EBUSY) return false;
        usleep(50 * 1000);
    }
    return false;
}

QStringList Drives(const CFolderView& tree) {
    QStringList texts;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) texts << tree.topLevelItem(i)->text(0);
    return texts;
}

std::unique_ptr<LoopFs> Ext4(const std::string& label) {
    std::string why;
    auto fs = LoopFs::Make("ext4", 16, {"-L", label}, "", &why);
    EXPECT_TRUE(fs) << why;
    return fs;
}

// The temporary folder holding one image's mount point: the tree is shown only the test's own
// images, so that it never opens another test's disk while that test unmounts it.
std::string ImageFolder(const LoopFs& fs) {
    return fs.root().substr(0, fs.root().rfind('/', fs.root().size() - 2) + 1);
}

// Gives the registry back the machine's drives when the test ends: the filter points into it.
struct RealDrivesFor {
    explicit RealDrivesFor(std::vector<std::string>* prefixes) {
        g_volumes.UseServices(std::make_unique<RealDrivesUnder>(prefixes));
    }
    ~RealDrivesFor() { g_volumes.UseServices(MakeLinuxVolumeServices()); }
};

QString DriveName(const LoopFs& fs, const std::string& label) {
    return QString::fromStdString(label + " (" + fs.root().substr(0, fs.root().size() - 1) + ")");
}

}  // namespace

class RefreshTest : public OneDriveTest {
protected:
    // The window on a drive holding these folders, the drive and "top" opened.
    void Open(const std::vector<std::string>& entries) {
        Start(entries);
        tree().expandItem(driveItem);
        top = ChildNamed(driveItem, "top");
        ASSERT_NE(top, nullptr);
        tree().expandItem(top);
    }
    CFolderView& tree() const { return program->tree(); }
    QTreeWidgetItem* top = nullptr;
};

TEST_F(RefreshTest, F5ListsTheSelectedSubtreeAgainKeepingWhatIsStillThere) {
    Open({"top/keep/inner/", "top/gone/deep/", "other/"});
    FolderNode* keep = CFolderView::NodeOf(ChildNamed(top, "keep"));
    GiveRecords(*keep, {{"kept.bin"}}, 1, tree().IconUpdates());
    GiveRecords(*CFolderView::NodeOf(ChildNamed(ChildNamed(top, "gone"), "deep")), {{"lost.bin"}}, 1,
                tree().IconUpdates());
    ASSERT_EQ(CFolderView::NodeOf(top)->GetState(), kFragmentedBelow);

    std::filesystem::remove_all(root() + "top/gone");
    MakeTree(root(), {"top/made/sub/", "top/keep/new/", "made-elsewhere/"});
    ClickItem(tree(), top);
    QTest::keyClick(&tree(), Qt::Key_F5);

    EXPECT_EQ(ChildTexts(top), (QStringList{"keep", "made"}));
    EXPECT_EQ(ChildTexts(ChildNamed(top, "made")), (QStringList{"sub"})) << "one level ahead, as expanding does";
    EXPECT_EQ(ChildTexts(ChildNamed(top, "keep")), (QStringList{"inner", "new"}));
    EXPECT_EQ(CFolderView::NodeOf(ChildNamed(top, "keep")), keep) << "a folder still there keeps its node";
    EXPECT_EQ(keep->GetFiles().size(), 1u) << "and its records";
    EXPECT_EQ(keep->GetState(), kHoldsFragmented);
    EXPECT_EQ(CFolderView::NodeOf(top)->GetState(), kFragmentedBelow);
    EXPECT_EQ(ChildTexts(driveItem), (QStringList{"other", "top"})) << "only the selected subtree is listed again";

    // The fragmented folder goes: the states above it follow, and so do their icons.
    EXPECT_EQ(CFolderView::ImageOf(top), tree().m_iconOpenBlue);
    std::filesystem::remove_all(root() + "top/keep");
    QTest::keyClick(&tree(), Qt::Key_F5);
    EXPECT_EQ(ChildTexts(top), (QStringList{"made"}));
    EXPECT_EQ(CFolderView::NodeOf(top)->GetState(), kClean);
    EXPECT_EQ(CFolderView::ImageOf(top), tree().m_iconOpen);
}

TEST_F(RefreshTest, TheSelectedFolderRemovedMovesTheSelectionToTheNearestFolderLeft) {
    Open({"top/sub/low/"});
    tree().expandItem(ChildNamed(top, "sub"));
    ClickItem(tree(), ChildNamed(ChildNamed(top, "sub"), "low"));
    GiveRecords(*CFolderView::NodeOf(top), {{"x.bin"}}, 1);
    std::filesystem::remove_all(root() + "top/sub");
    ASSERT_TRUE(RunCommand(program->frame(), ID_VIEW_REFRESH));
    EXPECT_EQ(top->childCount(), 0);
    EXPECT_EQ(tree().GetSelectedFolder(), CFolderView::NodeOf(top));
    EXPECT_EQ(program->list().Model()->rowCount(), 1);
}

TEST_F(RefreshTest, CollapsingAParentOfTheSelectionSelectsTheCollapsedFolder) {
    Open({"top/mid/low/"});
    QTreeWidgetItem* mid = ChildNamed(top, "mid");
    tree().expandItem(mid);
    ClickItem(tree(), ChildNamed(mid, "low"));
    // From the keyboard: onto top, then Left closes it.
    tree().setCurrentItem(top, 0, QItemSelectionModel::NoUpdate);
    QTest::keyClick(&tree(), Qt::Key_Left);
    EXPECT_FALSE(top->isExpanded());
    EXPECT_EQ(tree().GetSelectedFolder(), CFolderView::NodeOf(top));
    // Collapsing an item beside the selection leaves it alone.
    tree().expandItem(top);
    ClickItem(tree(), mid);
    tree().collapseItem(mid);
    EXPECT_EQ(tree().GetSelectedFolder(), CFolderView::NodeOf(mid));
    tree().collapseItem(driveItem);
    EXPECT_EQ(tree().GetSelectedFolder(), CFolderView::NodeOf(driveItem));
}

TEST(MountMonitor, DisksMountedAndUnmountedComeAndGoKeepingTheSelection) {
    TESSALY_REQUIRE_ROOT();
    QTemporaryDir dir;
    const std::string here = dir.path().toStdString() + "/";
    auto first = Ext4("first");
    ASSERT_TRUE(first);
    std::vector<std::string> prefixes{ImageFolder(*first)};
    const RealDrivesFor drives(&prefixes);
    MakeTree(first->root(), {"a/"});
    Program program;
    CFolderView& tree = program.tree();
    // Only the images this test makes, by their mount points.
    QStringList mine{DriveName(*first, "first")};
    const auto ours = [&](const QStringList& names) {
        QStringList kept;
        for (const QString& name : names) {
            if (mine.contains(name)) kept << name;
        }
        return kept;
    };
    ASSERT_EQ(ours(Drives(tree)), (QStringList{DriveName(*first, "first")}));
    QTreeWidgetItem* firstItem = tree.findItems(DriveName(*first, "first"), Qt::MatchExactly).value(0);
    ASSERT_NE(firstItem, nullptr);
    ClickItem(tree, ChildNamed(firstItem, "a"));
    FolderNode* selected = tree.GetSelectedFolder();

    auto second = Ext4("second");
    ASSERT_TRUE(second);
    prefixes.push_back(ImageFolder(*second));  // before the event loop hears of the mount
    mine << DriveName(*second, "second");
    EXPECT_TRUE(QTest::qWaitFor([&] { return ours(Drives(tree)).size() == 2; }, 20000)) << "mounted: it appears";
    QStringList expected{DriveName(*first, "first"), DriveName(*second, "second")};
    if (second->root() < first->root()) std::swap(expected[0], expected[1]);
    EXPECT_EQ(ours(Drives(tree)), expected) << "in mount-point order";
    EXPECT_EQ(tree.GetSelectedFolder(), selected) << "the selection stays where it still exists";

    // An idle program keeps no disk busy: a plain umount succeeds.
    const std::string mountPoint = second->root().substr(0, second->root().size() - 1);
    EXPECT_EQ(OwnDescriptorsOn(mountPoint), 0);
    EXPECT_TRUE(Unmount(mountPoint)) << std::strerror(errno);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ours(Drives(tree)).size() == 1; }, 20000)) << "unmounted: it goes";
    EXPECT_EQ(tree.GetSelectedFolder(), selected);

    // The selected disk goes: nothing is selected, the list is empty.
    const std::string firstPoint = first->root().substr(0, first->root().size() - 1);
    EXPECT_EQ(OwnDescriptorsOn(firstPoint), 0) << "not even of the selected disk";
    EXPECT_TRUE(Unmount(firstPoint)) << std::strerror(errno);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ours(Drives(tree)).isEmpty(); }, 20000));
    EXPECT_EQ(tree.GetSelectedFolder(), nullptr);
    EXPECT_EQ(program.list().Model()->rowCount(), 0);
}

TEST(MountMonitor, ADiskUnmountedDuringAnalyseEndsItWithAMessage) {
    TESSALY_REQUIRE_ROOT();
    auto fs = Ext4("gone");
    ASSERT_TRUE(fs);
    std::vector<std::string> prefixes{ImageFolder(*fs)};
    const RealDrivesFor drives(&prefixes);
    MakeTree(fs->root(), {"a/1/", "a/2/", "a/3/", "b/", "c/"});
    Program program;
    CFolderView& tree = program.tree();
    QTreeWidgetItem* drive = tree.findItems(DriveName(*fs, "gone"), Qt::MatchExactly).value(0);
    ASSERT_NE(drive, nullptr);
    ClickItem(tree, drive);
    const std::string mountPoint = fs->root().substr(0, fs->root().size() - 1);
    bool busy = false;
    QString message;
    // The message comes after the Analyse dialog has gone.
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            message = box->text();
            box->accept();
        }
    });
    answer.start();
    const bool shown = InNextModal([&] { RunCommand(program.frame(), ID_ACTION_ANALYSE); }, {},
                                   [&](QDialog& dialog) {
                                       QObject::connect(&static_cast<CAnalyseDlg&>(dialog),
                                                        &CAnalyseDlg::progressTextChanged, [&](const QString& text) {
                                                            if (!text.startsWith("Folders 2 /") || busy) return;
                                                            // The work holds its disk: only a lazy unmount gets through.
                                                            busy =
                                                                umount2(mountPoint.c_str(), 0) != 0 && errno == EBUSY;
                                                            umount2(mountPoint.c_str(), MNT_DETACH);
                                                        });
                                   });
    EXPECT_TRUE(busy);
    EXPECT_TRUE(shown);
    EXPECT_TRUE(message.contains("was unmounted during Analyse")) << message.toStdString();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return tree.findItems(DriveName(*fs, "gone"), Qt::MatchExactly).isEmpty(); }, 20000));
}
