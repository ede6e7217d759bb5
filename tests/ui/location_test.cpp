// SPDX-License-Identifier: GPL-2.0-or-later
// Where the user is: the path in the title and the location bar, a typed path or Open Folder to go
// somewhere, a tree that scrolls sideways to a deep folder, File Information naming the folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidgetItem>

#include "tests/ui/support.h"
#include "text/text.h"
#include "ui/file_info_dialog.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/resource.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

// Appended to a path to build the whole expected title, so the title must match exactly and not
// merely contain the path.
const QString kDash = QString::fromUtf8(" \u2014 Tessaly");

// Gives each test its own temporary tree, shown as the only drive of a fresh Program. Members are
// destroyed in reverse order of declaration, so program goes before dir: the window is closed
// while its folders still exist. Keep dir declared first.
class LocationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // A name ending in a slash becomes a folder, any other a file. The line break in
        // "odd\nname/" is a real one, and alpha/file.txt is there as a path that exists but is no
        // folder.
        MakeTree(root(), {"alpha/", "beta/inner/", "odd\nname/", "alpha/file.txt"});
        // Program is handed no drives, so they are set before it is made.
        UseDrives({{root(), "Test"}});
        program = std::make_unique<Program>();
    }
    // Ends in a slash, so names can be appended directly and the result compared with a folder's
    // GetPath().
    std::string root() const { return dir.path().toStdString() + "/"; }
    QString Root() const { return QString::fromStdString(root()); }
    // Empty when nothing is selected, so a comparison fails with a message instead of
    // dereferencing null.
    std::string Selected() const {
        const FolderNode* folder = program->tree().GetSelectedFolder();
        return folder ? folder->GetPath() : std::string();
    }
    // Types into the location bar as the user would, and presses Enter.
    void Type(const QString& text) {
        QLineEdit* bar = program->frame().LocationBar();
        bar->setFocus();
        // The bar already holds the selected folder's path, and typed keys would be added to it.
        // Deleting it separately also makes an empty text work: no key is typed then, and Enter
        // meets an empty bar.
        bar->selectAll();
        QTest::keyClick(bar, Qt::Key_Backspace);
        QTest::keyClicks(bar, text);
        QTest::keyClick(bar, Qt::Key_Return);
    }
    QTemporaryDir dir;
    std::unique_ptr<Program> program;
};

}  // namespace

TEST_F(LocationTest, TitleAndLocationBarFollowTheSelectionWithOddNamesEscaped) {
    CMainFrame& frame = program->frame();
    ASSERT_TRUE(program->tree().SelectFolderPath(root() + "beta/inner/"));
    EXPECT_EQ(frame.windowTitle(), Root() + "beta/inner/" + kDash);
    EXPECT_EQ(frame.LocationBar()->text(), Root() + "beta/inner/");

    ASSERT_TRUE(program->tree().SelectFolderPath(root() + "odd\nname/"));
    // The list's escape: no line break reaches the title bar.
    EXPECT_FALSE(frame.windowTitle().contains(QLatin1Char('\n')));
    EXPECT_EQ(frame.windowTitle(), QString::fromStdString(EscapeForDisplay(root() + "odd\nname/")) + kDash);
    EXPECT_EQ(frame.LocationBar()->text() + kDash, frame.windowTitle());
}

TEST_F(LocationTest, EnterOnATypedPathSelectsItsFolder) {
    ASSERT_TRUE(program->tree().SelectFolderPath(root() + "alpha/"));
    // With or without the final slash, through "..": the folder the path names.
    for (const QString& typed : {Root() + "beta/inner", Root() + "beta/", Root() + "alpha/../beta/inner/"}) {
        // Start from alpha each time: the first and third paths both lead to beta/inner/, so a
        // selection left over from an earlier round could pass for success.
        ASSERT_TRUE(program->tree().SelectFolderPath(root() + "alpha/"));
        Type(typed);
        const std::string wanted = typed.contains("inner") ? root() + "beta/inner/" : root() + "beta/";
        EXPECT_EQ(Selected(), wanted) << typed.toStdString();
        // The bar shows the folder's own path, not what was typed: "beta/inner" gains its slash
        // and "alpha/../" is gone.
        EXPECT_EQ(program->frame().LocationBar()->text(), QString::fromStdString(wanted));
    }
}

TEST_F(LocationTest, AnUnknownPathKeepsTheSelectionAndSaysSo) {
    // The relative case would name a real folder if it were resolved against the drive's root; it
    // must be refused all the same.
    const struct {
        const char* what;
        QString typed;
    } cases[] = {
        {"missing", Root() + "beta/missing/"},
        {"a file", Root() + "alpha/file.txt"},
        {"relative", QStringLiteral("beta")},
        {"outside the drives", QStringLiteral("/usr")},
        {"empty", QString()},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(program->tree().SelectFolderPath(root() + "alpha/"));
        Type(c.typed);
        EXPECT_EQ(Selected(), root() + "alpha/") << c.what;
        EXPECT_TRUE(program->frame().LocationBar()->toolTip().contains("is not a folder")) << c.what;
    }
    // Going somewhere real again takes the complaint away.
    Type(Root() + "beta");
    EXPECT_EQ(Selected(), root() + "beta/");
    EXPECT_FALSE(program->frame().LocationBar()->toolTip().contains("is not a folder"));
}

TEST_F(LocationTest, OpenFolderSelectsTheChosenFolder) {
    ASSERT_TRUE(program->tree().SelectFolderPath(root() + "alpha/"));
    EXPECT_EQ(program->frame().Command(ID_FILE_OPEN_FOLDER)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_O));
    const bool shown = InNextModal([&] { RunCommand(program->frame(), ID_FILE_OPEN_FOLDER); },
                                   [&](QDialog& dialog) {
                                       auto& chooser = static_cast<QFileDialog&>(dialog);
                                       chooser.setDirectory(Root() + "beta/inner");
                                       // QFileDialog declares accept() protected; as a slot it can
                                       // still be invoked by name.
                                       QMetaObject::invokeMethod(&chooser, "accept");
                                   });
    EXPECT_TRUE(shown);
    EXPECT_EQ(Selected(), root() + "beta/inner/");
}

TEST(DeepFolder, TheTreeScrollsSidewaysToItAndFileInformationNamesIt) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string root = dir.path().toStdString() + "/";
    std::string deep;
    for (int level = 0; level < 30; ++level) deep += "level" + std::to_string(level) + "/";
    MakeTree(root, {deep});
    UseDrives({{root, "Test"}});
    Program program(QSize(700, 500));
    CFolderView& tree = program.tree();
    ASSERT_TRUE(tree.SelectFolderPath(root + deep));
    QApplication::processEvents();
    QApplication::processEvents();
    // A maximum above 0 means the tree is wider than its pane; otherwise the checks below would
    // hold without any scrolling.
    EXPECT_GT(tree.horizontalScrollBar()->maximum(), 0);
    // The deep folder's name is in sight, not right of the pane.
    const QRect rect = tree.visualItemRect(tree.currentItem());
    // The rectangle is in viewport coordinates, so a negative left would mean the tree scrolled
    // past the item's start.
    EXPECT_GE(rect.left(), 0);
    EXPECT_LE(rect.left() + tree.fontMetrics().horizontalAdvance("level29"), tree.viewport()->width());

    auto record = MakeRecord({"deep.bin"});
    // The record is made from a name alone; the dialog's path comes from the folder set here.
    record->folder = tree.GetSelectedFolder();
    CFileInfoDlg info(record.get(), nullptr);
    const QString whole = QStringLiteral("In ") + QString::fromStdString(root + deep);
    // The label's object name is its control number in decimal, the same 1011 that ControlText
    // takes below.
    const auto* folder = info.findChild<QLabel*>(QStringLiteral("1011"));
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->toolTip(), whole);
    // Both ends stay: the start of the path and the folder it ends in.
    const QString shown = info.ControlText(1011);
    EXPECT_TRUE(shown.startsWith("In /")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("level29/")) << shown.toStdString();
    // U+2026 is the ellipsis: it shows that the label was shortened between the two ends, while
    // the tooltip keeps the whole path.
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_EQ(info.ControlText(1001), "deep.bin");
}
