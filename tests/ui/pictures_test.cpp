// SPDX-License-Identifier: GPL-2.0-or-later
// The pictures: File Information's strips of the runs.

#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QTableView>
#include <QTest>
#include <QToolTip>

#include "tests/ui/support.h"
#include "ui/extent_picture.h"
#include "ui/file_info_dialog.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

Extent MakeRun(int64_t start, int64_t end, int64_t lcn, bool isVirtual, bool fragmented) {
    return {start, end, lcn, static_cast<uint64_t>(end - start), isVirtual, fragmented};
}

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

}  // namespace

TEST(ExtentPicture, TooltipNamesTheRunUnderThePointer) {
    auto record = ThreeRuns();
    CFileInfoDlg dialog(record.get(), nullptr);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    CExtentPicture& picture = *dialog.Picture();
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

TEST(ExtentPicture, ClickSelectsTheRunsRow) {
    auto record = ThreeRuns();
    CFileInfoDlg dialog(record.get(), nullptr);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    CExtentPicture& picture = *dialog.Picture();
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
