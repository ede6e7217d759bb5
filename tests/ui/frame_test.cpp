// SPDX-License-Identifier: GPL-2.0-or-later
// The main frame: menu 128, command routing by active pane, Ctrl+A, splitter, status bar, About,
// User Guide.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusTipEvent>
#include <QTest>
#include <fstream>

#include "tests/ui/support.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/resource.h"
#include "ui/status_bar.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

using Items = std::vector<std::pair<QString, bool>>;

// Drives the main window through its menus, routed commands, clicks and keys, then reads back
// action states, pane widths and the status bar. Menus and their entries are addressed by
// position, so the helpers rely on the order that the first test pins down; a new menu entry can
// shift those positions. FrameTest gives each test its own Program on a temporary drive with two
// empty folders. The user guide test needs no window and checks a path lookup alone.
QMenu* Popup(CMainFrame& frame, int index) { return frame.menuBar()->actions().at(index)->menu(); }

// Enabled state of the four pane commands, from the menus as they show.
std::vector<bool> PaneCommands(CMainFrame& frame) {
    const Items view = ShownItems(*Popup(frame, 1));
    const Items action = ShownItems(*Popup(frame, 2));
    // Separators take up an index: in the Action menu 0 is Analyse, 1 a separator, 2 Defrag Folder
    // and 3 Defrag File. File Info is the first entry of View. The result lists the tree's two
    // commands first and the list's two after them.
    return {action[0].second, action[2].second, view[0].second, action[3].second};
}

class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        MakeTree(root(), {"a/", "b/"});
        UseDrives({{root(), "Test"}});
        program = std::make_unique<Program>();
    }
    std::string root() const { return dir.path().toStdString() + "/"; }
    QTemporaryDir dir;
    // Comes after `dir`, so the window is destroyed before its folder is removed.
    std::unique_ptr<Program> program;
};

}  // namespace

TEST_F(FrameTest, MainMenuHoldsTheCommandTableInOrder) {
    CMainFrame& frame = program->frame();
    EXPECT_EQ(frame.windowTitle(), "Tessaly");
    QStringList titles;
    for (const QAction* popup : frame.menuBar()->actions()) titles << popup->text();
    EXPECT_EQ(titles, (QStringList{"&File", "&View", "Action", "&Help"}));

    const auto texts = [&](int index) {
        QStringList result;
        for (const auto& [text, enabled] : ShownItems(*Popup(frame, index))) result << text;
        return result;
    };
    EXPECT_EQ(texts(0), (QStringList{"E&xit"}));
    EXPECT_EQ(texts(1), (QStringList{"File Info", "Entries in Subfolders", "-", "Sort By", "Refresh", "-", "Hidden Entries", "Unreadable Entries…", "-", "&Status Bar"}));
    EXPECT_EQ(texts(2), (QStringList{"Analyse", "-", "Defrag Folder", "Defrag File", "-", QString::fromUtf8("Volume Map\u2026")}));
    EXPECT_EQ(texts(3), (QStringList{"User Guide", "-", "&About Tessaly..."}));
    // Select All stands in none of the four menus, so its shortcut can be checked only on the
    // command's action.
    EXPECT_EQ(frame.Command(ID_EDIT_SELECT_ALL)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_A));
    for (int command : {ID_APP_EXIT, ID_VIEW_FILE_INFO, ID_ACTION_ANALYSE, ID_ACTION_DEFRAG_FOLDER,
                        ID_ACTION_DEFRAG_FILE, ID_HELP_USER_GUIDE, ID_APP_ABOUT}) {
        EXPECT_FALSE(frame.Command(command)->isChecked()) << command;
    }
    EXPECT_TRUE(frame.Command(ID_VIEW_STATUS_BAR)->isChecked());
}

TEST_F(FrameTest, PaneCommandsAreEnabledOnlyForTheActivePane) {
    CMainFrame& frame = program->frame();
    // Analyse, Defrag Folder, File Info, Defrag File
    EXPECT_EQ(PaneCommands(frame), (std::vector<bool>{false, false, false, false}));
    // With no active pane there is nobody to take the command, and routing reports that by
    // returning false.
    EXPECT_FALSE(frame.RouteCommand(ID_ACTION_ANALYSE, false));

    ClickItem(program->tree(), program->tree().topLevelItem(0));
    EXPECT_EQ(PaneCommands(frame), (std::vector<bool>{true, true, false, false}));

    // The drive has no records, so this click lands in an empty list. Being the active pane is
    // enough to enable the list's two commands, even with no row to act on.
    Click(program->list().viewport(), QPoint(5, 5));
    EXPECT_EQ(PaneCommands(frame), (std::vector<bool>{false, false, true, true}));

    for (int index : {0, 3}) {
        for (const auto& [text, enabled] : ShownItems(*Popup(frame, index))) EXPECT_TRUE(enabled) << text.toStdString();
    }
    EXPECT_TRUE(ShownItems(*Popup(frame, 1)).back().second);  // Status Bar
}

TEST_F(FrameTest, CtrlASelectsTheListOnlyWhileItIsTheActivePane) {
    FolderNode* root = CFolderView::NodeOf(program->tree().topLevelItem(0));
    // The records have to be on the node before the click below, because selecting the folder is
    // what fills the list.
    GiveRecords(*root, {{"one"}, {"two"}, {"three"}}, 3);
    CFileView& list = program->list();
    ClickItem(program->tree(), program->tree().topLevelItem(0));
    ASSERT_EQ(list.Model()->rowCount(), 3);
    const auto selected = [&] { return list.SelectedRecords().size(); };

    // The click on the drive made the tree the active pane, so Ctrl+A must leave the list's
    // selection alone.
    QTest::keyClick(&program->tree(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(selected(), 0u);
    ClickRow(list, 0);
    EXPECT_EQ(selected(), 1u);
    QTest::keyClick(&list, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(selected(), 3u);
}

TEST_F(FrameTest, LeftPaneTakesFourTwelfthsOfTheClientWidthAndKeepsIt) {
    EXPECT_EQ(CMainFrame::LeftPaneWidth(900), 300);
    // The division rounds down: 100 * 4 / 12 is 33.
    EXPECT_EQ(CMainFrame::LeftPaneWidth(100), 33);
    CMainFrame& frame = program->frame();
    ASSERT_EQ(frame.width(), 900);
    EXPECT_EQ(program->tree().width(), 300);
    frame.resize(1200, 600);
    QApplication::processEvents();
    // The left pane keeps its pixels when the window grows. Of the 1200 pixels about 900 remain
    // for the list, and the bound of 850 leaves room for the splitter handle and borders.
    EXPECT_EQ(program->tree().width(), 300);
    EXPECT_GT(program->list().width(), 850);
}

TEST_F(FrameTest, StatusBarShowsNoPromptsAndToggles) {
    CMainFrame& frame = program->frame();
    CStatusBar* bar = frame.StatusBar();
    ASSERT_EQ(bar, g_statusBar);
    // A QMainWindow normally answers this event by showing the text in its status bar, so the
    // frame has to intercept it for the bar to stay empty.
    QStatusTipEvent prompt(QStringLiteral("Quit the application"));
    QApplication::sendEvent(&frame, &prompt);
    ShownItems(*Popup(frame, 0));
    EXPECT_TRUE(bar->currentMessage().isEmpty());
    EXPECT_EQ(bar->PartCount(), 0);

    ASSERT_TRUE(frame.RouteCommand(ID_VIEW_STATUS_BAR, true));
    // isHidden looks at the bar's own flag, so the result does not depend on whether the window
    // around it is visible.
    EXPECT_TRUE(bar->isHidden());
    ShownItems(*Popup(frame, 1));
    EXPECT_FALSE(frame.Command(ID_VIEW_STATUS_BAR)->isChecked());
    frame.RouteCommand(ID_VIEW_STATUS_BAR, true);
    EXPECT_FALSE(bar->isHidden());
    EXPECT_TRUE(frame.Command(ID_VIEW_STATUS_BAR)->isChecked());
}

TEST_F(FrameTest, AboutBoxShowsNameAndVersion) {
    QString version;
    // The dialog runs inside RouteCommand, which returns once the callback accepts it. The version
    // is copied out because the label may be gone by the time it is compared.
    EXPECT_TRUE(InNextModal([&] { program->frame().RouteCommand(ID_APP_ABOUT, true); },
                            [&](QDialog& about) {
                                EXPECT_EQ(about.windowTitle(), "About");
                                version = about.findChild<QLabel*>("version")->text();
                                about.accept();
                            }));
    EXPECT_EQ(version, "Tessaly  v1.8");
}

TEST_F(FrameTest, ExitClosesTheMainWindow) {
    ASSERT_TRUE(program->frame().RouteCommand(ID_APP_EXIT, true));
    // Exit hides the window but leaves the frame object in place, so it can still be queried here.
    EXPECT_FALSE(program->frame().isVisible());
}

TEST(UserGuide, IsFoundBesideTheProgramOrInItsDataFolder) {
    QTemporaryDir prefix;
    const QString bin = prefix.filePath("bin");
    const QString share = prefix.filePath("share/tessaly");
    ASSERT_TRUE(QDir().mkpath(bin) && QDir().mkpath(share));
    // Both folders exist but neither holds an index.html, and the lookup answers with an empty
    // path.
    EXPECT_TRUE(UserGuidePath(bin).isEmpty());
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before the lookup runs.
    std::ofstream((share + "/index.html").toStdString()) << "<html></html>";
    // The canonical path has no ".." or symbolic links left in it, so the result must be in that
    // resolved form too.
    EXPECT_EQ(UserGuidePath(bin), QFileInfo(share + "/index.html").canonicalFilePath());
    std::ofstream((bin + "/index.html").toStdString()) << "<html></html>";
    // With a guide in both places, the one beside the program wins.
    EXPECT_EQ(UserGuidePath(bin), QFileInfo(bin + "/index.html").canonicalFilePath());
}
