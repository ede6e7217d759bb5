// SPDX-License-Identifier: GPL-2.0-or-later
// The pictures: File Information's strips of the runs, and the Volume Map on real file systems.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <QApplication>
#include <QHelpEvent>
#include <QTableView>
#include <QTest>
#include <QToolTip>

#include "support/loopfs.h"
#include "tests/ui/support.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/resource.h"
#include "ui/volume_map_dialog.h"
#include "ui/extent_picture.h"
#include "ui/icons.h"
#include "ui/file_info_dialog.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

// Three runs of equal length: data near the volume's start, a hole, data near its end.
std::unique_ptr<FileRecord> ThreeRuns() {
    auto record = MakeRecord({"scattered", 120, 66, 2});
    record->extents = {MakeRun(0, 100, 20, false, false), MakeRun(100, 200, -1, true, false),
                       MakeRun(200, 300, 9000, false, true)};
    return record;
}

QPoint At(const QRect& strip, double fraction) {
    return {strip.left() + static_cast<int>(strip.width() * fraction), strip.center().y()};
}

// While it lives, the process acts as an ordinary user: without the right the kernel's layout asks for.
class AsOrdinaryUser {
public:
    AsOrdinaryUser() : ok_(setegid(65534) == 0 && seteuid(65534) == 0) {}
    ~AsOrdinaryUser() {
        if (seteuid(0) != 0 || setegid(0) != 0) std::abort();  // the rest of the suite needs root back
    }
    [[nodiscard]] bool ok() const { return ok_; }

private:
    bool ok_;
};

// File Information on a record of three runs, shown.
class ExtentPicture : public ::testing::Test {
protected:
    void SetUp() override {
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    }
    std::unique_ptr<FileRecord> record = ThreeRuns();
    CFileInfoDlg dialog{record.get(), nullptr};
    CExtentPicture& picture = *dialog.Picture();
};

}  // namespace

// At every scale factor an icon is drawn for its device pixels: at 2 the 32-pixel image is the
// vector art's own, not the 16-pixel one with each pixel doubled.
TEST(Icons, DrawnForTheDevicePixelsOfEachScaleFactor) {
    for (const int id : {IDI_APP, IDI_FOLDER, IDI_DRIVE, IDI_DOCUMENT, IDI_FOLDER_RED, IDI_FOLDER_BLUE, IDI_OPEN,
                         IDI_OPEN_RED, IDI_OPEN_BLUE}) {
        SCOPED_TRACE(id);
        const QIcon icon = LoadSmallIcon(id);
        ASSERT_FALSE(icon.isNull());
        for (const qreal scale : {1.0, 1.5, 2.0, 3.0}) {
            const QPixmap pixmap = icon.pixmap(QSize(16, 16), scale);
            EXPECT_EQ(pixmap.size(), QSize(16, 16) * scale) << scale;
        }
        const QImage small = icon.pixmap(QSize(16, 16), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage large = icon.pixmap(QSize(16, 16), 2.0).toImage().convertToFormat(QImage::Format_ARGB32);
        const QImage doubled = small.scaled(32, 32, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        int differing = 0;
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 32; ++x) differing += large.pixel(x, y) != doubled.pixel(x, y) ? 1 : 0;
        }
        EXPECT_GT(differing, 32) << "the large image is more than the small one enlarged";
    }
    EXPECT_EQ(LoadIconResource(IDI_APP).pixmap(QSize(256, 256)).size(), QSize(256, 256));
}

TEST_F(ExtentPicture, TooltipNamesTheRunUnderThePointer) {
    ASSERT_GT(picture.FileStrip().width(), 100);
    EXPECT_LT(picture.geometry().bottom(), dialog.ExtentListView()->geometry().top()) << "above the extent list";

    const struct {
        double fraction;
        QString text;
    } file[] = {
        {0.1, "Run 1 of 3: VCN 0 to 100, LCN 20, 100 clusters"},
        {0.5, "Run 2 of 3: VCN 100 to 200, no clusters on disk, 100 clusters long"},
        {0.9, "Run 3 of 3: VCN 200 to 300, LCN 9000, 100 clusters"},
    };
    for (const auto& c : file) EXPECT_EQ(picture.ToolTipAt(At(picture.FileStrip(), c.fraction)), c.text) << c.fraction;

    // The volume strip spans the runs' clusters here (the record lies on no volume): the first
    // piece sits at its very start, the last one near its end, nothing in between.
    EXPECT_TRUE(picture.ToolTipAt(At(picture.VolumeStrip(), 0.0)).startsWith("Run 1 of 3"));
    EXPECT_TRUE(picture.ToolTipAt(At(picture.VolumeStrip(), 0.995)).startsWith("Run 3 of 3"));
    EXPECT_EQ(picture.ToolTipAt(At(picture.VolumeStrip(), 0.5)), "");

    // As the window system asks for it.
    const QPoint where = At(picture.FileStrip(), 0.9);
    QHelpEvent help(QEvent::ToolTip, where, picture.mapToGlobal(where));
    QApplication::sendEvent(&picture, &help);
    EXPECT_EQ(QToolTip::text(), file[2].text);
    QToolTip::hideText();
}

TEST_F(ExtentPicture, ClickSelectsTheRunsRow) {
    QTableView& list = *dialog.ExtentListView();
    const auto selectedRows = [&list] {
        QList<int> rows;
        for (const QModelIndex& index : list.selectionModel()->selectedRows()) rows << index.row();
        return rows;
    };
    QTest::mouseClick(&picture, Qt::LeftButton, {}, At(picture.FileStrip(), 0.5));
    EXPECT_EQ(list.currentIndex().row(), 1);
    EXPECT_EQ(selectedRows(), QList<int>{1});
    QTest::mouseClick(&picture, Qt::LeftButton, {}, At(picture.VolumeStrip(), 0.995));
    EXPECT_EQ(selectedRows(), QList<int>{2}) << "the piece's place on the volume";
    QTest::mouseClick(&picture, Qt::LeftButton, {}, At(picture.VolumeStrip(), 0.5));
    EXPECT_EQ(selectedRows(), QList<int>{2}) << "a click on free space changes nothing";
}

// The legend says where the picture comes from. ext4 and xfs report their whole layout, here to
// an ordinary user as well as to root; btrfs's trees only to root, so to a user only the analysed
// entries are drawn.
// A fragmented entry's cell names it, and a click selects it.
TEST(VolumeMapWindow, LegendOnRealFileSystemsAsRootAndAsAnOrdinaryUser) {
    TESSALY_REQUIRE_ROOT();
    for (const std::string type : {"ext4", "xfs", "btrfs"}) {
        SCOPED_TRACE(type);
        if (type == "btrfs" && !tessaly::testing::HasTool("mkfs.btrfs")) continue;
        std::string why;
        const std::vector<std::string> options =
            type == "ext4" ? std::vector<std::string>{"-b", "4096"} : std::vector<std::string>{};
        auto fs = tessaly::testing::LoopFs::Make(type, 300, options, "", &why);
        ASSERT_NE(fs, nullptr) << why;
        ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs->path("scattered.bin"), 30));
        ASSERT_TRUE(tessaly::testing::MakeContiguousFile(fs->path("plain.bin"), 4 << 20));
        tessaly::testing::SyncFile(fs->path("plain.bin"));
        // The image's temporary folder is root's alone; a user's disk is mounted where users reach it.
        const std::string base = fs->root().substr(0, fs->root().rfind('/', fs->root().size() - 2));
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        UseDrives({{fs->root(), "Map"}});
        Program program;
        FolderNode* drive = CFolderView::NodeOf(program.tree().topLevelItem(0));
        ASSERT_NE(drive, nullptr);
        ASSERT_EQ(drive->ScanFiles(true).size(), 1u);
        const FileRecord* scattered = drive->GetFiles().front().get();

        for (const bool ordinary : {false, true}) {
            SCOPED_TRACE(ordinary ? "ordinary user" : "root");
            std::unique_ptr<AsOrdinaryUser> user;
            if (ordinary) {
                user = std::make_unique<AsOrdinaryUser>();
                ASSERT_TRUE(user->ok());
            }
            const bool whole = type != "btrfs" || !ordinary;
            CVolumeMapDlg dialog(*drive, nullptr);
            const QString legend = dialog.LegendText();
            std::vector<const char*> texts{"Fragmented entries' data", "Block size: 4,096 bytes"};
            if (whole) {
                texts.insert(texts.end(),
                             {"Other file data", "File-system metadata", "Free space",
                              "The whole layout, as the file system reports it.", "can be written in one piece."});
            } else {
                texts.insert(texts.end(), {"Not known", "Only what Analyse found is drawn",
                                           "reading the whole layout needs administrator rights"});
            }
            for (const char* text : texts) {
                EXPECT_TRUE(legend.contains(QString::fromUtf8(text))) << text << "\n" << legend.toStdString();
            }
            EXPECT_EQ(legend.contains("Free space"), whole) << "free space is known only from the layout";
            EXPECT_EQ(dialog.Map().model->Blocks(MapKind::Fragmented), 30u);
            if (whole) {
                EXPECT_GT(dialog.Map().model->Blocks(MapKind::OtherData), 0u);
            }

            dialog.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
            CVolumeMapView& view = *dialog.MapView();
            const auto cell = dialog.Map().model->CellOfBlock(static_cast<uint64_t>(scattered->extents.front().lcn));
            const QPoint where = view.CellRect(static_cast<int>(cell)).center();
            ASSERT_EQ(view.CellAt(where), static_cast<int>(cell));
            EXPECT_TRUE(view.ToolTipAt(where).contains(QString::fromStdString(scattered->FullPath())))
                << view.ToolTipAt(where).toStdString();
            QByteArray clicked;
            QObject::connect(&dialog, &CVolumeMapDlg::entryClicked,
                             [&clicked](const QByteArray& path) { clicked = path; });
            QTest::mouseClick(&view, Qt::LeftButton, {}, where);
            EXPECT_EQ(clicked.toStdString(), scattered->FullPath());
        }
        program.frame().ShowRecord(scattered);
        EXPECT_EQ(program.list().Model()->Record(program.list().currentIndex().row()), scattered);
    }
}

// The map is a window beside the main one: the tree and the list keep working while it is open,
// the list's selected file is marked on it, an Analyse run meanwhile leaves it with the new
// layout (it kept paths, not the records the Analyse freed), and the legend follows the grid's
// last row at every size.
TEST(VolumeMapWindow, BesideTheMainWindowMarkingTheSelectedFile) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = tessaly::testing::LoopFs::Make("ext4", 300, {"-b", "4096"}, "", &why);
    ASSERT_NE(fs, nullptr) << why;
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs->path("scattered.bin"), 30));
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs->path("other.bin"), 12));
    ASSERT_EQ(mkdir(fs->path("sub").c_str(), 0755), 0);
    UseDrives({{fs->root(), "Map"}});
    Program program;
    CMainFrame& frame = program.frame();
    QTreeWidgetItem* driveItem = program.tree().topLevelItem(0);
    ClickItem(program.tree(), driveItem);
    ASSERT_TRUE(InNextModal([&] { EXPECT_TRUE(RunCommand(frame, ID_ACTION_ANALYSE)); }, {}));
    ASSERT_EQ(program.list().Model()->rowCount(), 2);

    ASSERT_TRUE(RunCommand(frame, ID_ACTION_VOLUME_MAP));
    CVolumeMapDlg* map = frame.VolumeMap();
    ASSERT_NE(map, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(map));
    EXPECT_FALSE(map->isModal());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "nothing blocks the main window";
    EXPECT_TRUE(frame.isEnabled());

    // The selected row's cells, and only its, are marked.
    const auto marked = [&map] {
        const std::vector<bool>& cells = map->MapView()->Highlight();
        return static_cast<int>(std::count(cells.begin(), cells.end(), true));
    };
    EXPECT_EQ(marked(), 0);
    ClickRow(program.list(), 0);
    const FileRecord* first = program.list().Model()->Record(0);
    ASSERT_NE(first, nullptr);
    // The map's model is made again by each redraw.
    const auto cellOf = [&map](const FileRecord* record) {
        for (const Extent& run : record->extents) {
            if (!run.isVirtual && run.lcn >= 0) return map->Map().model->CellOfBlock(static_cast<uint64_t>(run.lcn));
        }
        return 0u;
    };
    EXPECT_GT(marked(), 0);
    EXPECT_TRUE(map->MapView()->Highlight()[cellOf(first)]);
    ClickRow(program.list(), 1);
    EXPECT_TRUE(map->MapView()->Highlight()[cellOf(program.list().Model()->Record(1))]);
    EXPECT_FALSE(map->LegendText().isEmpty());

    // The tree still answers: another folder is shown while the map stays open.
    ClickItem(program.tree(), ChildNamed(driveItem, "sub"));
    EXPECT_EQ(program.list().ShownFolder()->GetPath(), fs->root() + "sub/");
    EXPECT_EQ(frame.VolumeMap(), map);

    // Analyse frees every record the map was built with; the map is drawn again, and a click on
    // an entry's cell finds it among the new records.
    ClickItem(program.tree(), driveItem);
    ASSERT_TRUE(InNextModal([&] { EXPECT_TRUE(RunCommand(frame, ID_ACTION_ANALYSE)); }, {}));
    ASSERT_EQ(frame.VolumeMap(), map);
    const FileRecord* scattered = nullptr;
    for (const auto& record : CFolderView::NodeOf(driveItem)->GetFiles()) {
        if (record->name == "scattered.bin") scattered = record.get();
    }
    ASSERT_NE(scattered, nullptr);
    program.list().clearSelection();
    const QPoint where = map->MapView()->CellRect(static_cast<int>(cellOf(scattered))).center();
    EXPECT_TRUE(map->MapView()->ToolTipAt(where).contains("scattered.bin"));
    QTest::mouseClick(map->MapView(), Qt::LeftButton, {}, where);
    ASSERT_NE(program.list().Model()->Record(program.list().currentIndex().row()), nullptr);
    EXPECT_EQ(program.list().Model()->Record(program.list().currentIndex().row()), scattered);

    // No band between the grid's last row and the legend, whatever the window's shape.
    for (const QSize size : {QSize(760, 560), QSize(500, 700), QSize(1000, 400), QSize(420, 380)}) {
        map->resize(size);
        QApplication::processEvents();
        const QRect grid = map->MapView()->geometry();
        const int legendTop = map->Legend()->mapTo(map, QPoint(0, 0)).y();
        const int gridBottom = map->MapView()->mapTo(map, QPoint(0, grid.height())).y();
        EXPECT_EQ(grid.height(), map->MapView()->GridHeight(grid.size())) << size.width() << "x" << size.height();
        EXPECT_LE(legendTop - gridBottom, 8) << size.width() << "x" << size.height();
        EXPECT_GE(legendTop, gridBottom);
        const QRect last = map->MapView()->CellRect(static_cast<int>(map->Map().model->Cells()) - 1);
        EXPECT_GE(last.bottom(), grid.height() - last.height() - 2) << "the last row ends the grid";
    }
    map->close();
    QApplication::processEvents();
    EXPECT_EQ(frame.VolumeMap(), nullptr);
}
