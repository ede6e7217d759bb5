// SPDX-License-Identifier: GPL-2.0-or-later
// The File Information dialog: its texts, and an extent list whose rows are built only when shown.

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTest>

#include "tests/ui/support.h"
#include "text/list_texts.h"
#include "ui/extent_picture.h"
#include "ui/file_info_dialog.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

// Builds a record with the given number of extents that follow each other in the file but not on
// the disk. Run i covers VCN 2i to 2i+2 at LCN 1000+6i: run 0 fills 1000 and 1001, run 1 starts at
// 1006. The gap is why each run but the first is flagged fragmented.
std::unique_ptr<FileRecord> RecordWithRuns(size_t runs) {
    auto record = MakeRecord({"many", 4000, 50, runs});
    for (size_t i = 0; i < runs; ++i) {
        const auto start = static_cast<int64_t>(i) * 2;
        record->extents.push_back(MakeRun(start, start + 2, 1000 + start * 3, false, i > 0));
    }
    return record;
}

// Counts the rows built so far by asking for each row's flag. It must not read the cells instead,
// as reading a row's text builds the row and would change the figure being measured.
int Formatted(const CExtentListModel& model) {
    int rows = 0;
    for (int row = 0; row < model.rowCount(); ++row) rows += model.IsFormatted(row) ? 1 : 0;
    return rows;
}

}  // namespace

// Fills each counter with a value too large for 32 bits, so a narrowing on the way to the labels
// shows up: 4294967296 would turn into 0. The name carries markup that has to come back as typed.
TEST(FileInfoDialog, ShowsTheRecordsTextsAndFullCounters) {
    auto record = MakeRecord({"name <b>bold</b>", 12, 37, 5000000000ULL, 0, true});
    record->totalClusters = 9000000000ULL;
    record->allocatedClusters = 4294967296ULL;
    // Created and accessed lie 35 days apart, so two labels swapped by mistake would not pass.
    record->created = FileTime(std::chrono::hours(24 * 365));
    record->accessed = FileTime(std::chrono::hours(24 * 400));
    // Without this flag the creation time reads "Not recorded", whatever the field holds.
    record->hasCreated = true;
    constexpr uint8_t kShared = platform::run_flags::kShared;
    // One run for each status text. The second begins at 104, right where the first ends (100 +
    // 4), and so has no status; the hole has no place on the disk and carries -1. The run at 902
    // continues the one at 900 and is only shared, while the one at 950 leaves a gap and is both.
    record->extents = {MakeRun(0, 4, 100, false, false),
                       MakeRun(4, 8, 104, false, false),
                       MakeRun(8, 10, -1, true, false),
                       MakeRun(10, 12, 900, false, true),
                       MakeRun(12, 14, 902, false, false, kShared),
                       MakeRun(14, 16, 950, false, true, kShared)};
    // The dialog is handed a raw pointer. The record is declared before it and is therefore
    // destroyed after it; keep that order.
    CFileInfoDlg dialog(record.get(), nullptr);
    EXPECT_EQ(dialog.windowTitle(), "File Information");
    const std::pair<int, QString> texts[] = {
        {1001, "name <b>bold</b>"},
        {1002, "Folder"},
        {1003, QString::fromStdString(FileTimeText(record->created))},
        {1004, QString::fromStdString(FileTimeText(record->accessed))},
        {1005, QString::fromStdString(FileTimeText(record->modified))},
        {1006, "5000000000"},
        {1007, "37 %"},
        {1008, "9000000000"},
        {1010, "4294967296"},
    };
    for (const auto& [id, text] : texts) EXPECT_EQ(dialog.ControlText(id), text) << id;

    const CExtentListModel& model = *dialog.ExtentModel();
    const std::vector<QStringList> rows = {{"0", "4", "100", ""},         {"4", "8", "104", ""},
                                           {"8", "10", "-1", "Hole"},     {"10", "12", "900", "Fragmented"},
                                           {"12", "14", "902", "Shared"}, {"14", "16", "950", "Fragmented, shared"}};
    ASSERT_EQ(model.rowCount(), 6);
    for (int row = 0; row < 6; ++row) {
        QStringList cells;
        for (int column = 0; column < 4; ++column) cells << model.index(row, column).data().toString();
        EXPECT_EQ(cells, rows[static_cast<size_t>(row)]) << row;
    }
    // A column past the four real ones gives an empty string, not a null pointer, which
    // EXPECT_STREQ would tell apart.
    EXPECT_STREQ(model.OnGetDispInfo(0, 7), "");
    QStringList headings;
    for (int column = 0; column < 4; ++column)
        headings << model.headerData(column, Qt::Horizontal, Qt::DisplayRole).toString();
    EXPECT_EQ(headings, (QStringList{"Start VCN", "End VCN", "Start LCN", "Status"}));

    QTableView* list = dialog.ExtentListView();
    // The frame takes its width on both sides, and the division rounds down, so up to three pixels
    // may stay unused at the right.
    const int quarter = (list->width() - 2 * list->frameWidth()) / 4;
    for (int column = 0; column < 4; ++column) EXPECT_EQ(list->horizontalHeader()->sectionSize(column), quarter);
}

// Only figures derived from the extents take the suffix: fragments, percentage and allocated
// clusters. The total comes from the file's length and stays bare.
TEST(FileInfoDialog, EstimatedCountsSaySo) {
    auto record = MakeRecord({"packed", 12, 37, 8, 0, false});
    record->allocatedClusters = 8;
    record->totalClusters = 256;
    for (bool exact : {true, false}) {
        // Set before the dialog is built, since a new one is made from the same record in each
        // pass.
        record->exactCounts = exact;
        CFileInfoDlg dialog(record.get(), nullptr);
        const QString suffix = exact ? "" : " (estimated)";
        EXPECT_EQ(dialog.ControlText(1006), "8" + suffix);
        EXPECT_EQ(dialog.ControlText(1007), "37 %" + suffix);
        EXPECT_EQ(dialog.ControlText(1008), "256") << "the logical length is known either way";
        EXPECT_EQ(dialog.ControlText(1010), "8" + suffix);
        auto* label = dialog.findChild<QLabel*>("1006");
        ASSERT_NE(label, nullptr);
        // The suffix makes the text longer than a plain number, so the label has to be wide enough
        // for it and still end inside the dialog.
        EXPECT_GE(label->width(), label->sizeHint().width()) << "the whole text is seen";
        EXPECT_LE(label->geometry().right(), dialog.width());
    }
}

TEST(FileInfoDialog, AFileShowsItsSizeAndAnEmptyExtentListHasNoRows) {
    auto record = MakeRecord({"plain", 12});
    CFileInfoDlg dialog(record.get(), nullptr);
    EXPECT_EQ(dialog.ControlText(1002), "12.0 KB");
    EXPECT_EQ(dialog.ControlText(1003), "Not recorded");
    EXPECT_EQ(dialog.ExtentModel()->rowCount(), 0);
    // In Fatal mode the tester aborts the program on a breach of Qt's model rules; here it looks
    // at a model with no rows.
    QAbstractItemModelTester tester(dialog.ExtentModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
}

TEST(FileInfoDialog, RowsAreBuiltWhenFirstShownAndOnlyOnce) {
    auto record = RecordWithRuns(10000);
    CFileInfoDlg dialog(record.get(), nullptr);
    const CExtentListModel& model = *dialog.ExtentModel();
    EXPECT_EQ(model.FormattedRows(), 0u);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QApplication::processEvents();
    const int shown = Formatted(model);
    EXPECT_GT(shown, 0);
    // A loose bound: a screenful of rows out of 10000, whatever the font and style.
    EXPECT_LT(shown, 100);
    EXPECT_FALSE(model.IsFormatted(9999));

    QTableView* list = dialog.ExtentListView();
    list->scrollToBottom();
    QApplication::processEvents();
    EXPECT_TRUE(model.IsFormatted(9999));
    // Run 9999 starts at VCN 19998, so its LCN is 1000 + 19998 * 3 = 60994.
    EXPECT_EQ(model.index(9999, 2).data().toString(), QString::number(1000 + 9999 * 6));
    list->scrollToTop();
    QApplication::processEvents();
    list->viewport()->repaint();
    // The rows at the top have now been painted again. The model's counter must still equal the
    // number of distinct rows built; a row built twice would put it ahead.
    EXPECT_EQ(model.FormattedRows(), static_cast<uint64_t>(Formatted(model)));
    EXPECT_LT(Formatted(model), 200);

    // Attached last, because the tester queries the model itself and could build rows that the
    // counts above would then include.
    QAbstractItemModelTester tester(dialog.ExtentModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
}

TEST(FileInfoDialog, TypingAndAutosizingFormatNoHiddenRows) {
    auto record = RecordWithRuns(10000);
    CFileInfoDlg dialog(record.get(), nullptr);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QApplication::processEvents();
    const CExtentListModel& model = *dialog.ExtentModel();
    QTableView* list = dialog.ExtentListView();
    const uint64_t shown = model.FormattedRows();
    // With no row built yet, the comparisons below would prove nothing.
    ASSERT_GT(shown, 0u);

    // A search by typing would read every row's text: nothing starts with "x".
    list->setFocus();
    QTest::keyClicks(list, "x");
    QApplication::processEvents();
    EXPECT_EQ(model.FormattedRows(), shown);
    // Fitting a column to its contents by double-clicking the divider measures the rows in view.
    QHeaderView* header = list->horizontalHeader();
    // The point is the last pixel of column 0, within the grip of the divider before column 1.
    QTest::mouseDClick(header->viewport(), Qt::LeftButton, {},
                       QPoint(header->sectionViewportPosition(1) - 1, header->height() / 2));
    QApplication::processEvents();
    EXPECT_EQ(model.FormattedRows(), shown);
}

TEST(FileInfoDialog, HeaderClicksDoNothing) {
    auto record = RecordWithRuns(3);
    CFileInfoDlg dialog(record.get(), nullptr);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QHeaderView* header = dialog.ExtentListView()->horizontalHeader();
    EXPECT_FALSE(header->sectionsClickable());
    // The middle of the section, away from the dividers, is where a click would select the column
    // or sort by it. The starts are 0, 2 and 4, so a descending sort would put 4 in the first row.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionSize(0) / 2, header->height() / 2));
    EXPECT_EQ(dialog.ExtentModel()->index(0, 0).data().toString(), "0");
    EXPECT_FALSE(dialog.ExtentListView()->selectionModel()->hasSelection());
}

TEST(FileInfoDialog, CloseEscapeAndEnterEndIt) {
    auto record = RecordWithRuns(3);
    // Zero stands for no key: that pass presses the button. Each pass ends its dialog, so each
    // needs a new one.
    for (int key : {int(Qt::Key_Escape), int(Qt::Key_Return), 0}) {
        CFileInfoDlg dialog(record.get(), nullptr);
        InNextModal([&] { dialog.exec(); },
                    [&](QDialog& shown) {
                        if (key) {
                            // Keys go to the widget that has the focus, as real typing does, so a
                            // child that swallowed Enter or Escape would be noticed. The dialog
                            // itself is the fallback.
                            QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &shown,
                                            static_cast<Qt::Key>(key));
                        } else {
                            auto* close = shown.findChild<QPushButton*>();
                            ASSERT_EQ(close->text(), "Close");
                            close->click();
                        }
                    });
        EXPECT_FALSE(dialog.isVisible()) << key;
    }
}

TEST(FileInfoDialog, GrowsFromItsTemplateSizeWithTheExtentListAndHomeEndReachBothEnds) {
    auto record = RecordWithRuns(500);
    CFileInfoDlg dialog(record.get(), nullptr);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    const QSize smallest = dialog.size();
    EXPECT_EQ(dialog.minimumSize(), smallest) << "the template's size is the smallest";
    QTableView* list = dialog.ExtentListView();
    const QSize listBefore = list->size();
    // True when the columns together are no wider than the viewport, which is already narrower by
    // a vertical scroll bar if there is one, and no horizontal bar shows.
    const auto fits = [&] {
        int total = 0;
        for (int column = 0; column < list->horizontalHeader()->count(); ++column) total += list->columnWidth(column);
        return total <= list->viewport()->width() && !list->horizontalScrollBar()->isVisible();
    };
    EXPECT_TRUE(fits());
    dialog.resize(smallest + QSize(300, 200));
    QApplication::processEvents();
    // The list takes up the whole growth, in both directions.
    EXPECT_EQ(list->size(), listBefore + QSize(300, 200));
    EXPECT_TRUE(fits());
    EXPECT_GT(list->columnWidth(0), listBefore.width() / 4) << "the columns fill the wider list";

    list->setFocus();
    QTest::keyClick(list, Qt::Key_End);
    // In a plain QTableView, End and Home move along the current row and need Ctrl to change rows;
    // here they reach the last and first extent alone.
    EXPECT_EQ(list->currentIndex().row(), 499);
    QTest::keyClick(list, Qt::Key_Home);
    EXPECT_EQ(list->currentIndex().row(), 0);
}

// The verdict in a sentence, under the counters, on a disk of 10 ms a piece and 100 MB/s.
TEST(FileInfoDialog, SaysInASentenceWhetherDefragmentingIsWorthIt) {
    const DeviceCost disk{0.010, 100e6, platform::DeviceKind::RotationalDisk, false};
    struct Case {
        uint64_t fragments;
        const char* sentence;
    };
    // The cost is the pieces beyond the first times 10 ms: 199 give 1.99 s, shown as 2.0 s, and 2
    // give 20 ms. A single piece has nothing to gain and gets a sentence of its own.
    const Case cases[] = {
        {200, "Worth defragmenting: its pieces cost 2.0 s more on each whole read ("},
        {3, "Not worth defragmenting: its pieces cost only 20 ms more on each whole read."},
        {1, "Not worth defragmenting: it is in the fewest pieces its file system allows."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fragments);
        auto record = MakeRecord({"many", 800, 50, c.fragments});
        record->allocatedClusters = 200;
        CFileInfoDlg dialog(record.get(), nullptr, disk);
        const QString text = dialog.ControlText(1012);
        EXPECT_TRUE(text.startsWith(c.sentence)) << text.toStdString();
        // Checked both ways: what mending costs is told for 200 fragments and left out for the
        // other two.
        EXPECT_EQ(text.contains("Mending reads and writes"), c.fragments == 200) << text.toStdString();
        const auto* sentence = dialog.findChild<QLabel*>("1012");
        ASSERT_NE(sentence, nullptr);
        // Controls are found by their number as object name. The sentence must lie between the
        // counter 1010 and the picture, overlapping neither.
        EXPECT_LE(sentence->geometry().bottom(), dialog.Picture()->geometry().top()) << "above the picture";
        EXPECT_GT(sentence->geometry().top(), dialog.findChild<QLabel*>("1010")->geometry().bottom());
    }
}
