// SPDX-License-Identifier: GPL-2.0-or-later
// What users of desktop disk tools reach for first: the list's Open Containing Folder and Copy
// Path, its filter, recent folders, a folder dropped on the window, the list as CSV.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QTest>
#include <QUrl>

#include "tests/ui/support.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/resource.h"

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

#include "desktop_test.moc"
