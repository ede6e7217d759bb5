// SPDX-License-Identifier: GPL-2.0-or-later
// What users of desktop disk tools reach for first: the list's Open Containing Folder and Copy
// Path, its filter, recent folders, a folder dropped on the window, the list as CSV.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QTest>
#include <QUrl>
#include <QMenu>
#include <QMimeData>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QSettings>
#include <filesystem>
#include <QProcess>
#include <QFile>
#include <sys/stat.h>
#include <QLabel>
#include <QLineEdit>

#include "engine/record_order.h"
#include "history/store.h"
#include "support/loopfs.h"
#include "tests/ui/support.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/resource.h"
#include "ui/status_bar.h"
#include "ui/summary_panel.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

// Takes the URLs the desktop's opener would be given.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    UrlCatcher() { QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "Open"); }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(QStringLiteral("file")); }
    QList<QUrl> urls;
public slots:
    void Open(const QUrl& url) { urls << url; }
};

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // A folder name with a blank, a quote and a semicolon: nothing may read it as a command.
        MakeTree(root(), {"it's; here/", "second/"});
        UseDrives({{root(), "Test"}});
        program = std::make_unique<Program>();
        driveItem = program->tree().topLevelItem(0);
    }
    std::string root() const { return dir.path().toStdString() + "/"; }
    CFileView& list() const { return program->list(); }
    QTemporaryDir dir;
    std::unique_ptr<Program> program;
    QTreeWidgetItem* driveItem = nullptr;
};

}  // namespace

TEST_F(DesktopTest, ContextMenuOpensTheContainingFolderAndCopiesPaths) {
    QTreeWidgetItem* item = ChildNamed(driveItem, "it's; here");
    ASSERT_NE(item, nullptr);
    FolderNode* folder = CFolderView::NodeOf(item);
    GiveRecords(*folder, {{"report.pdf"}, {"line\nbreak.txt"}, {"b.txt"}}, 3);
    ClickItem(program->tree(), item);
    ASSERT_EQ(list().Model()->rowCount(), 3);
    const auto rowOf = [this](const char* name) {
        for (int row = 0; row < list().Model()->rowCount(); ++row) {
            if (list().Model()->Record(row)->name == name) return row;
        }
        return -1;
    };
    const auto choose = [this](int row, const QString& item) {
        ClickRow(list(), row);
        return InNextPopup(
            [&] { RightClick(list().viewport(), list().visualRect(list().Model()->index(row, 0)).center()); },
            [&](QMenu& menu) { Choose(menu, item); });
    };

    UrlCatcher opener;
    ASSERT_TRUE(choose(rowOf("report.pdf"), "Open Containing Folder"));
    QApplication::processEvents();
    ASSERT_EQ(opener.urls.size(), 1);
    EXPECT_EQ(opener.urls.front().scheme(), "file");
    EXPECT_EQ(opener.urls.front().toLocalFile().toStdString(), folder->GetPath());

    QGuiApplication::clipboard()->clear();
    ASSERT_TRUE(choose(rowOf("report.pdf"), "Copy Path"));
    QApplication::processEvents();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), folder->GetPath() + "report.pdf");

    // Ctrl+C copies every selected path, one a line; a line break in a name is shown, not kept.
    list().OnSelectAll();
    QTest::keyClick(list().viewport(), Qt::Key_C, Qt::ControlModifier);
    const QStringList lines = QGuiApplication::clipboard()->text().split('\n');
    ASSERT_EQ(lines.size(), 3) << QGuiApplication::clipboard()->text().toStdString();
    EXPECT_TRUE(lines.contains(QString::fromStdString(folder->GetPath() + "b.txt")));
}

// The filter: a substring of the name, case aside, from Ctrl+F; the folder's figures stay whole,
// the field says how many rows it lets through, and Escape gives them all back in their order.
TEST_F(DesktopTest, FilterListsTheEntriesWhoseNameHoldsTheText) {
    FolderNode* drive = CFolderView::NodeOf(driveItem);
    GiveRecords(*drive, {{"Report.pdf", 10}, {"notes.txt", 30}, {"old-REPORT.pdf", 20}, {"b.txt", 40}}, 4);
    ClickItem(program->tree(), driveItem);
    CMainFrame& frame = program->frame();
    list().OnColumnClick(kColumnSize);
    const auto names = [this] {
        QStringList shown;
        for (int row = 0; row < list().Model()->rowCount(); ++row)
            shown << list().Model()->index(row, 0).data().toString();
        return shown;
    };
    ASSERT_EQ(names(), (QStringList{"Report.pdf", "old-REPORT.pdf", "notes.txt", "b.txt"}));
    ClickRow(list(), 1);

    list().setFocus();
    QTest::keyClick(&frame, Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(frame.FilterField()->hasFocus());
    QTest::keyClicks(frame.FilterField(), "rePort");
    EXPECT_EQ(names(), (QStringList{"Report.pdf", "old-REPORT.pdf"}));
    EXPECT_EQ(frame.FilterCount()->text(), "2 of 4");
    EXPECT_EQ(program->frame().StatusBar()->PartText(1), " Fragmented files : 4") << "the folder's figures stay whole";
    ASSERT_EQ(list().SelectedRecords().size(), 1u) << "the selected row stays selected while shown";
    EXPECT_EQ(list().SelectedRecords().front()->name, "old-REPORT.pdf");

    // Sorted while filtered, then the filter cleared: every row, in the new order.
    list().OnColumnClick(kColumnSize);
    EXPECT_EQ(names(), (QStringList{"old-REPORT.pdf", "Report.pdf"}));
    frame.FilterField()->setText(".TXT");
    EXPECT_EQ(names(), (QStringList{"b.txt", "notes.txt"}));
    EXPECT_TRUE(list().SelectedRecords().empty());
    frame.FilterField()->setText("nothing like it");
    EXPECT_EQ(list().Model()->rowCount(), 0);
    EXPECT_EQ(frame.FilterCount()->text(), "0 of 4");
    EXPECT_EQ(program->frame().StatusBar()->PartText(1), " Fragmented files : 4") << "no false \"No fragmented files\"";

    // Another folder keeps the filter; Escape in the field clears it.
    frame.FilterField()->setText("pdf");
    ClickItem(program->tree(), ChildNamed(driveItem, "second"));
    EXPECT_EQ(frame.FilterField()->text(), "pdf");
    ClickItem(program->tree(), driveItem);
    EXPECT_EQ(names(), (QStringList{"old-REPORT.pdf", "Report.pdf"}));
    frame.FilterField()->setFocus();
    QTest::keyClick(frame.FilterField(), Qt::Key_Escape);
    EXPECT_EQ(frame.FilterField()->text(), "");
    EXPECT_EQ(frame.FilterCount()->text(), "");
    EXPECT_EQ(names(), (QStringList{"b.txt", "notes.txt", "old-REPORT.pdf", "Report.pdf"}));
    EXPECT_TRUE(list().hasFocus());
}

// Open Recent lists the folders gone to, latest first, and goes there again; one that left the
// tree is said to be missing and leaves the list.
TEST_F(DesktopTest, RecentFoldersInTheFileMenu) {
    CMainFrame::ClearRecentFolders();
    MakeTree(root(), {"gone/"});
    ClickItem(program->tree(), driveItem);
    program->tree().Refresh();
    CMainFrame& frame = program->frame();
    ASSERT_TRUE(frame.GoToFolder(QString::fromStdString(root() + "second")));
    ASSERT_TRUE(frame.GoToFolder(QString::fromStdString(root() + "gone")));
    ASSERT_TRUE(frame.GoToFolder(QString::fromStdString(root() + "it's; here/")));
    ASSERT_TRUE(frame.GoToFolder(QString::fromStdString(root() + "second")));
    EXPECT_EQ(CMainFrame::RecentFolders(),
              (std::vector<std::string>{root() + "second/", root() + "it's; here/", root() + "gone/"}));

    auto* recent = frame.findChild<QMenu*>("recentFolders");
    ASSERT_NE(recent, nullptr);
    QStringList texts;
    for (const auto& [text, enabled] : ShownItems(*recent)) texts << text;
    EXPECT_EQ(texts, (QStringList{QString::fromStdString("&1 " + root() + "second/"),
                                  QString::fromStdString("&2 " + root() + "it's; here/"),
                                  QString::fromStdString("&3 " + root() + "gone/"), "-", "&Clear List"}));
    recent->actions().at(1)->trigger();
    EXPECT_EQ(program->tree().GetSelectedFolder()->GetPath(), root() + "it's; here/");
    EXPECT_EQ(CMainFrame::RecentFolders().front(), root() + "it's; here/") << "the latest first";

    ASSERT_TRUE(std::filesystem::remove(root() + "gone"));
    ClickItem(program->tree(), driveItem);
    program->tree().Refresh();
    ASSERT_TRUE(frame.GoToFolder(QString::fromStdString(root() + "it's; here/")));
    ShownItems(*recent);
    recent->actions().at(2)->trigger();
    EXPECT_EQ(program->tree().GetSelectedFolder()->GetPath(), root() + "it's; here/") << "the selection stays";
    EXPECT_EQ(CMainFrame::RecentFolders(), (std::vector<std::string>{root() + "it's; here/", root() + "second/"}));

    ShownItems(*recent);
    recent->actions().last()->trigger();
    EXPECT_TRUE(CMainFrame::RecentFolders().empty());
    std::vector<std::pair<QString, bool>> cleared = ShownItems(*recent);
    EXPECT_EQ(cleared, (std::vector<std::pair<QString, bool>>{{"&Clear List", false}}));
}

// The next start opens the folders that were open and selects the one that was selected.
TEST_F(DesktopTest, TheNextStartOpensTheTreeWhereItWasLeft) {
    MakeTree(root(), {"it's; here/deep/deeper/", "it's; here/deep/other/", "second/below/"});
    ClickItem(program->tree(), driveItem);
    program->tree().Refresh();
    ASSERT_TRUE(program->frame().GoToFolder(QString::fromStdString(root() + "it's; here/deep/deeper")));
    ChildNamed(driveItem, "second")->setExpanded(true);
    program->frame().close();
    program.reset();

    UseDrives({{root(), "Test"}});
    program = std::make_unique<Program>();
    QTreeWidgetItem* drive = program->tree().topLevelItem(0);
    QTreeWidgetItem* here = ChildNamed(drive, "it's; here");
    ASSERT_NE(here, nullptr);
    EXPECT_FALSE(here->isExpanded()) << "a fresh start opens nothing by itself";
    program->frame().RestoreLastPlace();
    EXPECT_EQ(program->tree().GetSelectedFolder()->GetPath(), root() + "it's; here/deep/deeper/");
    EXPECT_TRUE(here->isExpanded());
    EXPECT_TRUE(ChildNamed(drive, "second")->isExpanded());
    EXPECT_FALSE(ChildNamed(ChildNamed(here, "deep"), "deeper")->isExpanded());
    EXPECT_EQ(program->list().ShownFolder()->GetPath(), root() + "it's; here/deep/deeper/");
    // Gone since: the tree stops where the path leaves it, on a folder that is there.
    program->frame().close();
    program.reset();
    std::filesystem::remove_all(root() + "it's; here/deep");
    UseDrives({{root(), "Test"}});
    program = std::make_unique<Program>();
    program->frame().RestoreLastPlace();
    EXPECT_EQ(program->tree().GetSelectedFolder()->GetPath(), root() + "it's; here/");
    QSettings().remove("window/lastFolder");
    QSettings().remove("tree/expanded");
}

// A folder dragged from a file manager is gone to; a file takes its folder; what is no local
// folder or file is refused at once.
TEST_F(DesktopTest, AFolderDroppedOnTheWindowIsGoneTo) {
    MakeTree(root(), {"second/notes.txt"});
    CMainFrame& frame = program->frame();
    const auto drop = [&frame](const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        const QPoint at(frame.width() / 2, frame.height() / 2);
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&frame, &enter);
        if (!enter.isAccepted()) return false;
        QDropEvent dropped(QPointF(at), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&frame, &dropped);
        return dropped.isAccepted();
    };
    EXPECT_TRUE(frame.acceptDrops());
    EXPECT_TRUE(drop({QUrl::fromLocalFile(QString::fromStdString(root() + "it's; here"))}));
    EXPECT_EQ(program->tree().GetSelectedFolder()->GetPath(), root() + "it's; here/");
    EXPECT_TRUE(drop({QUrl::fromLocalFile(QString::fromStdString(root() + "second/notes.txt"))}));
    EXPECT_EQ(program->tree().GetSelectedFolder()->GetPath(), root() + "second/");
    EXPECT_FALSE(drop({QUrl("https://tessaly.org/")}));
    EXPECT_FALSE(drop({QUrl::fromLocalFile(QString::fromStdString(root() + "no such folder"))}));
    EXPECT_EQ(program->tree().GetSelectedFolder()->GetPath(), root() + "second/");
}

// View > Summary: the selected folder's whole analysed subtree at a glance, the worst files
// first and each a way to its row; it follows the selection.
TEST_F(DesktopTest, SummaryOfTheSelectedFolder) {
    FolderNode* drive = CFolderView::NodeOf(driveItem);
    FolderNode* second = CFolderView::NodeOf(ChildNamed(driveItem, "second"));
    GiveRecords(*drive, {{"a.bin", 4, 50, 2}, {"b.bin", 8, 50, 70}}, 5);
    GiveRecords(
        *second,
        {{"c.bin", 16, 50, 9}, {"d.bin", 2, 50, 3}, {"e.bin", 2, 50, 3}, {"f.bin", 2, 50, 4}, {"g.part", 2, 50, 2}}, 7);
    CMainFrame& frame = program->frame();
    EXPECT_FALSE(frame.Summary()->isVisible()) << "off until asked for";
    // The verdicts on a disk of 10 ms a piece: b.bin's 69 pieces more are worth mending, c.bin's
    // 8 may help a little; a download being written fragments again.
    frame.Summary()->SetDevice(DeviceCost{0.010, 100e6, platform::DeviceKind::RotationalDisk, false});
    ClickItem(program->tree(), driveItem);
    ASSERT_TRUE(RunCommand(frame, ID_VIEW_SUMMARY));
    ASSERT_TRUE(frame.Summary()->isVisible());
    const QString text = frame.Summary()->Text();
    EXPECT_TRUE(text.contains("7 fragmented files, ")) << text.toStdString();
    EXPECT_TRUE(text.contains(" in 93 fragments")) << text.toStdString();
    EXPECT_TRUE(
        text.contains("\n1 worth defragmenting, 1 marginal, 5 not worth it: their pieces cost 860 ms more on "
                      "each whole read. 1 file will fragment again"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("Free on the disk: ")) << text.toStdString();
    EXPECT_TRUE(text.contains("The worst:\nb.bin: 70 fragments\nc.bin: 9 fragments\nf.bin: 4 fragments\n"))
        << text.toStdString();
    EXPECT_FALSE(text.contains("g.part")) << "five named, no more";
    EXPECT_EQ(frame.Summary()->Chart()->Buckets(), (FragmentBuckets{2, 3, 0, 1, 0, 1}));
    EXPECT_TRUE(frame.Summary()->Chart()->accessibleDescription().contains("65+ fragments: 1 files"));

    // A worst file's link selects its row, in its folder.
    auto* worst = frame.Summary()->findChild<QLabel*>("summaryWorst");
    ASSERT_NE(worst, nullptr);
    const QString html = worst->text();
    const qsizetype at = html.indexOf("href=\"") + 6;
    const QString link = html.mid(at, html.indexOf('"', at) - at);
    EXPECT_TRUE(QMetaObject::invokeMethod(worst, "linkActivated", Q_ARG(QString, link)));
    EXPECT_EQ(program->tree().GetSelectedFolder(), drive);
    ASSERT_EQ(list().SelectedRecords().size(), 1u);
    EXPECT_EQ(list().SelectedRecords().front()->name, "b.bin");

    ClickItem(program->tree(), ChildNamed(driveItem, "second"));
    EXPECT_TRUE(frame.Summary()->Text().contains("5 fragmented files, ")) << frame.Summary()->Text().toStdString();
    ClickItem(program->tree(), ChildNamed(driveItem, "it's; here"));
    EXPECT_TRUE(frame.Summary()->Text().contains("Not analysed")) << frame.Summary()->Text().toStdString();
    ASSERT_TRUE(RunCommand(frame, ID_VIEW_SUMMARY));
    EXPECT_FALSE(frame.Summary()->isVisible());
}

// A saved scan's folders may be another machine's: nothing offers to open them, the summary
// names no free space of this machine's disk, and the next start does not look for them here.
// Dropped on the window, the scan's file opens as Open Scan opens it.
TEST(SavedScan, NothingTakesItsFoldersForThisMachinesOwn) {
    QTemporaryDir dir;
    const std::string store = dir.path().toStdString() + "/server.sqlite";
    history::SavedEntry entry;
    entry.path = "/srv/data/db.bin";
    entry.fragments = 3;
    entry.clusters = 2;
    history::ScanHeader scan;
    scan.folder = "/srv/";
    scan.volume = {"uuid", "/", "ext4", "8:1"};
    scan.host = "server";
    history::Failure failure;
    const auto written = history::Store::Open(store, history::Store::Mode::Write, failure);
    ASSERT_TRUE(written) << failure.detail;
    ASSERT_GT(written->Save(scan, std::vector<history::SavedEntry>{entry}, {}, 0, failure), 0) << failure.detail;
    UseDrives({{dir.path().toStdString() + "/", "Test"}});
    Program program;
    ASSERT_TRUE(program.frame().OpenScan(QString::fromStdString(store), false));
    QTreeWidgetItem* saved = program.tree().topLevelItem(program.tree().topLevelItemCount() - 1);
    program.tree().expandItem(saved);
    QTreeWidgetItem* data = ChildNamed(saved, "data");
    ASSERT_NE(data, nullptr);
    ClickItem(program.tree(), data);
    ASSERT_EQ(program.list().Model()->rowCount(), 1);
    ClickRow(program.list(), 0);
    std::vector<std::pair<QString, bool>> items;
    EXPECT_TRUE(InNextPopup(
        [&] {
            RightClick(program.list().viewport(),
                       program.list().visualRect(program.list().Model()->index(0, 0)).center());
        },
        [&](QMenu& menu) {
            for (const QAction* action : menu.actions()) items.emplace_back(action->text(), action->isEnabled());
        }));
    EXPECT_TRUE(std::find(items.begin(), items.end(), std::pair<QString, bool>{"&Open Containing Folder", false}) !=
                items.end());
    EXPECT_TRUE(std::find(items.begin(), items.end(), std::pair<QString, bool>{"&Copy Path", true}) != items.end());

    ASSERT_TRUE(RunCommand(program.frame(), ID_VIEW_SUMMARY));
    const QString summary = program.frame().Summary()->Text();
    EXPECT_TRUE(summary.contains("1 fragmented files")) << summary.toStdString();
    EXPECT_FALSE(summary.contains("Free on the disk")) << summary.toStdString();
    ASSERT_TRUE(RunCommand(program.frame(), ID_VIEW_SUMMARY));
    for (const std::string& path : program.tree().ExpandedFolderPaths(100)) {
        EXPECT_NE(path.rfind("/srv/", 0), 0u) << path;
    }

    // Dropped on the window, a scan opens as Open Scan opens it.
    const int roots = program.tree().topLevelItemCount();
    QMimeData dragged;
    dragged.setUrls({QUrl::fromLocalFile(QString::fromStdString(store))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&program.frame(), &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &dragged, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&program.frame(), &drop);
    EXPECT_EQ(program.tree().topLevelItemCount(), roots + 1);
}

// File > Export List as CSV writes the list's rows in its order with the report's writer: the
// same bytes as tessaly-report sorted the same way, names with commas, quotes and line breaks
// included; a file that cannot be written is said to be so and nothing is left half written.
TEST(ExportCsv, TheListsRowsAsTheReportWritesThem) {
    TESSALY_REQUIRE_ROOT();
    std::string why;
    auto fs = tessaly::testing::LoopFs::Make("ext4", 200, {"-b", "4096"}, "", &why);
    ASSERT_NE(fs, nullptr) << why;
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs->path("plain.bin"), 6));
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs->path("a, \"quoted\"\nname.bin"), 12, 4096, 24));
    ASSERT_EQ(mkdir(fs->path("sub").c_str(), 0755), 0);
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs->path("sub/deep.bin"), 9, 4096, 40));
    UseDrives({{fs->root(), "Csv"}});
    Program program;
    CMainFrame& frame = program.frame();
    ClickItem(program.tree(), program.tree().topLevelItem(0));
    EXPECT_FALSE(frame.Command(ID_FILE_EXPORT_CSV)->isEnabled()) << "nothing listed yet";
    ASSERT_TRUE(InNextModal([&] { EXPECT_TRUE(RunCommand(frame, ID_ACTION_ANALYSE)); }, {}));
    ASSERT_TRUE(RunCommand(frame, ID_VIEW_SUBFOLDER_ENTRIES));
    ASSERT_EQ(program.list().Model()->rowCount(), 3);
    EXPECT_TRUE(frame.Command(ID_FILE_EXPORT_CSV)->isEnabled());
    program.list().OnColumnClick(kColumnSize);
    if (!program.list().SortDescending()) program.list().OnColumnClick(kColumnSize);

    const QTemporaryDir out;
    const QString path = out.filePath("list.csv");
    QString error;
    ASSERT_TRUE(program.list().WriteCsv(path, error)) << error.toStdString();
    QFile written(path);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray exported = written.readAll();

    QProcess report;
    report.start(QStringLiteral(TESSALY_REPORT_PROGRAM),
                 {"--format=csv", "--sort=size", "--reverse", QString::fromStdString(fs->root())});
    ASSERT_TRUE(report.waitForFinished(60000));
    const QByteArray reported = report.readAllStandardOutput();
    EXPECT_EQ(exported.toStdString(), reported.toStdString());
    EXPECT_TRUE(exported.contains("\"" + QByteArray::fromStdString(fs->path("a, \"\"quoted\"\"\nname.bin")) + "\""));

    // The filter's rows only.
    frame.FilterField()->setText("deep");
    ASSERT_TRUE(program.list().WriteCsv(path, error));
    written.close();
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll().count("\r\n"), 2) << "the headings and the one row shown";
    frame.FilterField()->clear();

    EXPECT_FALSE(program.list().WriteCsv(out.filePath("no such folder/list.csv"), error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(QFile::exists(out.filePath("no such folder/list.csv")));
    // Compared with the scan before (each Analyse is kept), the Change column comes last, as
    // tessaly-report --since writes it.
    ASSERT_TRUE(InNextModal([&] { EXPECT_TRUE(RunCommand(frame, ID_ACTION_ANALYSE)); }, {}));
    ASSERT_TRUE(RunCommand(frame, ID_VIEW_COMPARE_PREVIOUS));
    ASSERT_TRUE(program.list().WriteCsv(path, error)) << error.toStdString();
    written.close();
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    // Rows end in CR LF; a line break alone is inside the quoted name.
    const QList<QByteArray> rows = written.readAll().split('\r');
    ASSERT_EQ(rows.size(), 5) << "the headings, three rows and the end";
    EXPECT_EQ(rows[0], "Path,Size,Frag,Fragments,Date Modified,Change,Exact");
    for (int row = 1; row <= 3; ++row) EXPECT_TRUE(rows[row].endsWith(",same,1")) << rows[row].toStdString();
    ASSERT_TRUE(RunCommand(frame, ID_VIEW_COMPARE_PREVIOUS));

    // The choice is remembered; the tests after this one start without it.
    ASSERT_TRUE(RunCommand(frame, ID_VIEW_SUBFOLDER_ENTRIES));
}

#include "desktop_test.moc"
