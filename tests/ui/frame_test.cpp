// SPDX-License-Identifier: GPL-2.0-or-later
// The main frame: menu 128, the toolbar, what enables each command, Ctrl+A, splitter, status bar,
// About, User Guide.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QMenuBar>
#include <QSplitter>
#include <QStatusTipEvent>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <fstream>
#include <functional>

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

// The index is a menu's place in the bar: 0 File, 1 View, 2 Action, 3 Help, the order the first
// test below checks. It has to exist in the bar, as at() does no lookup by name and has no
// fallback.
QMenu* Popup(CMainFrame& frame, int index) { return frame.menuBar()->actions().at(index)->menu(); }

// Enabled state of the four pane commands, from the menus as they show.
std::vector<bool> PaneCommands(CMainFrame& frame) {
    const Items view = ShownItems(*Popup(frame, 1));
    const Items action = ShownItems(*Popup(frame, 2));
    // Separators count as items, so the positions come from the menus' full lists: in Action, 0 is
    // Analyse, 1 a separator, 2 Defrag Folder, 3 Defrag File; in View, 0 is File Info. An item
    // inserted before one of these shifts the numbers, and they must be changed here too.
    return {action[0].second, action[2].second, view[0].second, action[3].second};
}

// Starts the program on a drive holding two empty folders, a and b. No folder is selected and no
// records exist at that point; a test that needs rows hands them to a node with GiveRecords.
class FrameTest : public OneDriveTest {
protected:
    void SetUp() override { Start({"a/", "b/"}); }
};

}  // namespace

// Compares texts and order exactly, ampersands included. PaneCommands reads items by position and
// other tests pick menus by index, so a change in this table reaches further than this test.
TEST_F(FrameTest, MainMenuHoldsTheCommandTableInOrder) {
    CMainFrame& frame = program->frame();
    EXPECT_EQ(frame.windowTitle(), "Tessaly");
    QStringList titles;
    for (const QAction* popup : frame.menuBar()->actions()) titles << popup->text();
    EXPECT_EQ(titles, (QStringList{"&File", "&View", "&Action", "&Help"}));

    // Drops the enabled flag, which depends on the selection, and keeps the texts, with "-" for a
    // separator.
    const auto texts = [&](int index) {
        QStringList result;
        for (const auto& [text, enabled] : ShownItems(*Popup(frame, index))) result << text;
        return result;
    };
    EXPECT_EQ(texts(0), (QStringList{QString::fromUtf8("&Open Folder\u2026"), "Open &Recent",
                                     QString::fromUtf8("Open &Scan\u2026"), "-",
                                     QString::fromUtf8("&Export List as CSV\u2026"), "-", "E&xit"}));
    EXPECT_EQ(texts(1), (QStringList{"File Info", "Entries in Subfolders", "&Compare with Previous Scan", "-",
                                     "Colu&mns", "Sort By", "Refresh", "-", "Hidden Entries", "Unreadable Entries…",
                                     "-", "&Toolbar", "S&ummary", "&Status Bar"}));
    EXPECT_EQ(texts(2), (QStringList{"&Analyse", "-", "Defrag &Folder", "Defrag F&ile", "-",
                                     QString::fromUtf8("&Volume Map\u2026")}));
    EXPECT_EQ(texts(3), (QStringList{"User Guide", "-", "&About Tessaly..."}));
    // Select All stands in none of the four lists above, so it can be reached here by its command
    // id alone.
    EXPECT_EQ(frame.Command(ID_EDIT_SELECT_ALL)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_A));
    EXPECT_EQ(frame.Command(ID_ACTION_ANALYSE)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));
    // These carry out something and have no on or off state, so no check mark may show. The status
    // bar below is a toggle and starts out on.
    for (int command : {ID_APP_EXIT, ID_VIEW_FILE_INFO, ID_ACTION_ANALYSE, ID_ACTION_DEFRAG_FOLDER,
                        ID_ACTION_DEFRAG_FILE, ID_HELP_USER_GUIDE, ID_APP_ABOUT}) {
        EXPECT_FALSE(frame.Command(command)->isChecked()) << command;
    }
    EXPECT_TRUE(frame.Command(ID_VIEW_STATUS_BAR)->isChecked());
}

// Every item of the Action menu and of both context menus can be reached by its letter, no letter
// twice in one menu; no key is given to two commands; Ctrl+M opens the Volume Map.
TEST_F(FrameTest, MenusHaveMnemonicsAndEveryShortcutOneCommand) {
    CMainFrame& frame = program->frame();
    CFolderView& tree = program->tree();
    // MnemonicFaults gives its findings as text, empty when there are none. Comparing with ""
    // instead of testing for emptiness prints the faults when the check fails.
    EXPECT_EQ(MnemonicFaults(frame.menuBar()->actions()).toStdString(), "");
    EXPECT_EQ(MnemonicFaults(Popup(frame, 2)->actions()).toStdString(), "");

    QTreeWidgetItem* a = ChildNamed(tree.topLevelItem(0), "a");
    ASSERT_NE(a, nullptr);
    // One record is enough to give the list a row for the second context menu.
    GiveRecords(*CFolderView::NodeOf(a), {{"x"}}, 1);
    // Stands until a menu opens and check overwrites it. If no popup came, the comparison below
    // would fail on this text instead of passing on an empty string.
    QString faults = "not opened";
    const auto check = [&](QMenu& menu) { faults = MnemonicFaults(menu.actions()); };
    EXPECT_TRUE(InNextPopup([&] { RightClick(tree.viewport(), tree.visualItemRect(a).center()); }, check));
    EXPECT_EQ(faults.toStdString(), "");
    // Selecting a fills the list with its record, and the click on the row selects it: the list's
    // menu opens for a selection.
    ClickItem(tree, a);
    ClickRow(program->list(), 0);
    // The first menu left this empty, which would pass for a good result if the second never
    // opened.
    faults = "not opened";
    EXPECT_TRUE(InNextPopup(
        [&] {
            RightClick(program->list().viewport(),
                       program->list().visualRect(program->list().Model()->index(0, 0)).center());
        },
        check));
    EXPECT_EQ(faults.toStdString(), "");

    QStringList keys;
    // findChildren searches all levels below the frame, so actions in submenus and those that
    // stand in no menu, such as Select All, are counted too.
    for (const QAction* action : frame.findChildren<QAction*>()) {
        for (const QKeySequence& key : action->shortcuts()) keys << key.toString();
    }
    // A key given to two commands is in the list twice, so count gives 2 and the failure names the
    // key.
    for (const QString& key : keys) EXPECT_EQ(keys.count(key), 1) << key.toStdString();
    EXPECT_EQ(frame.Command(ID_ACTION_VOLUME_MAP)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_M));
    // A window shortcut fires only in the active window, which a loaded machine may not have made
    // this one yet.
    frame.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
    // Folder a is still selected from the click above, which is what enables the command.
    // Rejecting the dialog ends its modal loop, so that keyClick can return.
    const bool opened = InNextModal([&] { QTest::keyClick(&frame, Qt::Key_M, Qt::ControlModifier); },
                                    [](QDialog& dialog) { dialog.reject(); });
    EXPECT_TRUE(opened) << "Ctrl+M opens the map of the selected folder's disk";
}

// Walks through the selections one at a time: nothing, a folder, a folder with the focus in the
// empty list, a folder with rows, a selected row, another folder. Focus must make no difference; a
// selected folder enables the first two commands and a selected row the other two.
TEST_F(FrameTest, FolderCommandsFollowTheTreesFolderAndFileCommandsTheListsRows) {
    CMainFrame& frame = program->frame();
    CFolderView& tree = program->tree();
    CFileView& list = program->list();
    // Analyse, Defrag Folder, File Info, Defrag File
    EXPECT_EQ(PaneCommands(frame), (std::vector<bool>{false, false, false, false})) << "nothing selected yet";
    // The Volume Map is not among the four PaneCommands reads, so its action is asked directly; it
    // goes with the folder as Analyse does.
    EXPECT_FALSE(frame.Command(ID_ACTION_VOLUME_MAP)->isEnabled());

    // As "tessaly FOLDER" starts: a folder selected, and neither pane clicked.
    ASSERT_TRUE(tree.SelectFolderPath(root() + "a/"));
    EXPECT_EQ(PaneCommands(frame), (std::vector<bool>{true, true, false, false}));
    EXPECT_TRUE(frame.Command(ID_ACTION_VOLUME_MAP)->isEnabled());

    // A click into the list, which has no rows: the folder is still the tree's.
    Click(list.viewport(), QPoint(5, 5));
    // Without this the next check could pass simply because the focus had never left the tree.
    ASSERT_EQ(QApplication::focusWidget(), &list);
    EXPECT_EQ(PaneCommands(frame), (std::vector<bool>{true, true, false, false}));

    FolderNode* a = tree.GetSelectedFolder();
    GiveRecords(*a, {{"one"}, {"two"}}, 2);
    // Making the current item current again emits no signal in Qt, so the selection goes to b and
    // back for the list to take up the two records a has just been given.
    tree.setCurrentItem(ChildNamed(tree.topLevelItem(0), "b"));
    tree.setCurrentItem(ChildNamed(tree.topLevelItem(0), "a"));
    ASSERT_EQ(list.Model()->rowCount(), 2);
    EXPECT_EQ(PaneCommands(frame), (std::vector<bool>{true, true, false, false})) << "no row selected";
    ClickRow(list, 1);
    EXPECT_EQ(PaneCommands(frame), (std::vector<bool>{true, true, true, true}));
    tree.setCurrentItem(ChildNamed(tree.topLevelItem(0), "b"));  // another folder: its rows, none selected
    EXPECT_EQ(PaneCommands(frame), (std::vector<bool>{true, true, false, false}));

    // Export asks for rows; b lists none.
    const QString exportItem = QString::fromUtf8("&Export List as CSV\u2026");
    for (int index : {0, 3}) {
        // Separators are held to this as well: "-" is not the Export text, so it is expected to be
        // reported as enabled. In Help no item is called Export, so there all must be enabled.
        for (const auto& [text, enabled] : ShownItems(*Popup(frame, index)))
            EXPECT_EQ(enabled, text != exportItem) << text.toStdString();
    }
    EXPECT_TRUE(ShownItems(*Popup(frame, 1)).back().second);  // Status Bar
}

TEST_F(FrameTest, MainMenuAnalyseActsOnTheTreesFolderWhilstTheListHasTheFocus) {
    CMainFrame& frame = program->frame();
    CFolderView& tree = program->tree();
    CFileView& list = program->list();
    // As its key is pressed with the focus in the list, and as the menu item is chosen.
    const std::pair<std::string, std::function<void()>> ways[] = {
        {"a/", [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_R, Qt::ControlModifier); }},
        {"b/", [&] { EXPECT_TRUE(RunCommand(frame, ID_ACTION_ANALYSE)); }},
    };
    // Each way has a folder of its own. A summary left by the key's run on a/ therefore can't pass
    // for the result of the menu's run on b/.
    for (const auto& [folder, way] : ways) {
        // The offscreen platform gives the window back no activation when a dialog closes.
        frame.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
        ASSERT_TRUE(tree.SelectFolderPath(root() + folder));
        Click(list.viewport(), QPoint(5, 5));
        ASSERT_EQ(QApplication::focusWidget(), &list);
        // While it runs, nothing else may act on the model: the work's commands are grayed.
        std::vector<bool> whileRunning;
        // The states are read inside the callback, while the dialog is up. If it never came,
        // whileRunning would stay empty and differ from the four false values below.
        EXPECT_TRUE(InNextModal(way, [&](QDialog&) { whileRunning = PaneCommands(frame); })) << folder;
        EXPECT_EQ(whileRunning, (std::vector<bool>{false, false, false, false}));
        EXPECT_TRUE(frame.Command(ID_ACTION_ANALYSE)->isEnabled()) << "and enabled again after";
        const AnalyseSummary* last = tree.LastAnalyseOf(tree.GetSelectedFolder());
        ASSERT_NE(last, nullptr) << folder;
        // The folder was made empty, so the count is the folder itself and nothing below it.
        EXPECT_EQ(last->folders, 1u);
        // Had the command taken the root instead of the selected folder, the summary would be
        // found here.
        EXPECT_EQ(tree.LastAnalyseOf(CFolderView::NodeOf(tree.topLevelItem(0))), nullptr) << "not the drive";
    }
}

TEST_F(FrameTest, TheToolbarCarriesTheMenusOwnActions) {
    CMainFrame& frame = program->frame();
    QToolBar* bar = frame.ToolBar();
    ASSERT_NE(bar, nullptr);
    const std::vector<QAction*> expected{frame.Command(ID_ACTION_ANALYSE), frame.Command(ID_VIEW_REFRESH),
                                         frame.Command(ID_ACTION_DEFRAG_FOLDER), frame.Command(ID_ACTION_VOLUME_MAP),
                                         frame.Command(ID_VIEW_FILE_INFO)};
    const QList<QAction*> actions = bar->actions();
    // Compares pointers, in order: the toolbar must hold the very QAction objects the frame keeps,
    // not copies with the same text.
    EXPECT_EQ(std::vector<QAction*>(actions.begin(), actions.end()), expected);
    std::vector<QAction*> inMenus;
    for (const QAction* popup : frame.menuBar()->actions()) {
        // Looks at the items directly in each menu and does not go down into submenus, so a
        // toolbar command has to stand at the top level of a menu.
        for (QAction* item : popup->menu()->actions()) inMenus.push_back(item);
    }
    for (QAction* action : expected) {
        EXPECT_NE(std::find(inMenus.begin(), inMenus.end(), action), inMenus.end()) << action->text().toStdString();
        EXPECT_FALSE(action->icon().isNull()) << action->text().toStdString();
    }
    // Grayed on the toolbar as in the menu: one state.
    auto* analyse = qobject_cast<QToolButton*>(bar->widgetForAction(frame.Command(ID_ACTION_ANALYSE)));
    ASSERT_NE(analyse, nullptr);
    // No folder has been selected yet, so Analyse is off. Selecting a/ below must turn the button
    // on through the shared action, with nothing done to the button itself.
    EXPECT_FALSE(analyse->isEnabled());
    ASSERT_TRUE(program->tree().SelectFolderPath(root() + "a/"));
    EXPECT_TRUE(analyse->isEnabled());

    EXPECT_TRUE(frame.Command(ID_VIEW_TOOLBAR)->isChecked());
    ASSERT_TRUE(RunCommand(frame, ID_VIEW_TOOLBAR));
    // isHidden tells whether the bar itself was hidden, whatever the state of the window around
    // it.
    EXPECT_TRUE(bar->isHidden());
    EXPECT_FALSE(frame.Command(ID_VIEW_TOOLBAR)->isChecked());
    // Goes round the command on purpose: the check mark has to follow the bar's visibility, not
    // count how often the command was run.
    bar->show();  // as the toolbar area's own menu does it
    EXPECT_TRUE(frame.Command(ID_VIEW_TOOLBAR)->isChecked());
}

TEST_F(FrameTest, CtrlASelectsTheListOnlyWhileItHasTheFocus) {
    FolderNode* root = CFolderView::NodeOf(program->tree().topLevelItem(0));
    // Given before the root is clicked, so that the click fills the list from these records.
    GiveRecords(*root, {{"one"}, {"two"}, {"three"}}, 3);
    CFileView& list = program->list();
    ClickItem(program->tree(), program->tree().topLevelItem(0));
    ASSERT_EQ(list.Model()->rowCount(), 3);
    const auto selected = [&] { return list.SelectedRecords().size(); };

    // The tree was clicked last and has the focus. Ctrl+A sent there must leave the list's
    // selection at none; after a click on a row the same key takes it from 1 to 3.
    QTest::keyClick(&program->tree(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(selected(), 0u);
    ClickRow(list, 0);
    EXPECT_EQ(selected(), 1u);
    QTest::keyClick(&list, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(selected(), 3u);
}

TEST_F(FrameTest, LeftPaneTakesFourTwelfthsOfTheClientWidthAndKeepsIt) {
    EXPECT_EQ(CMainFrame::LeftPaneWidth(900), 300);
    // 100 * 4 / 12 is 33.3, and the fraction is dropped.
    EXPECT_EQ(CMainFrame::LeftPaneWidth(100), 33);
    CMainFrame& frame = program->frame();
    // The 300 expected below is a third of this width, so with any other start the figures would
    // mean nothing.
    ASSERT_EQ(frame.width(), 900);
    EXPECT_EQ(program->tree().width(), 300);
    frame.resize(1200, 600);
    QApplication::processEvents();
    // A third of 1200 would be 400: the share is applied at the start, and later the added width
    // goes to the list. That leaves the list 900 less the splitter's handle and borders, hence the
    // looser bound of 850.
    EXPECT_EQ(program->tree().width(), 300);
    EXPECT_GT(program->list().width(), 850);
}

TEST_F(FrameTest, StatusBarShowsNoPromptsAndToggles) {
    CMainFrame& frame = program->frame();
    CStatusBar* bar = frame.StatusBar();
    QStatusTipEvent prompt(QStringLiteral("Quit the application"));
    // By default QMainWindow answers this event by showing the tip in its status bar, so an empty
    // message means that the frame kept it from getting there.
    QApplication::sendEvent(&frame, &prompt);
    ShownItems(*Popup(frame, 0));
    EXPECT_TRUE(bar->currentMessage().isEmpty());
    // With no folder selected there is nothing to report, and the bar has no parts.
    EXPECT_EQ(bar->PartCount(), 0);

    ASSERT_TRUE(RunCommand(frame, ID_VIEW_STATUS_BAR));
    EXPECT_TRUE(bar->isHidden());
    // The View menu is shown first, so the check mark is read as a user opening the menu would
    // find it.
    ShownItems(*Popup(frame, 1));
    EXPECT_FALSE(frame.Command(ID_VIEW_STATUS_BAR)->isChecked());
    RunCommand(frame, ID_VIEW_STATUS_BAR);
    EXPECT_FALSE(bar->isHidden());
    EXPECT_TRUE(frame.Command(ID_VIEW_STATUS_BAR)->isChecked());
}

TEST_F(FrameTest, AboutBoxShowsNameVersionLicenceAndHomePage) {
    // Filled while the box is open and compared after it has closed. If it never opened they stay
    // empty, and the comparisons below fail.
    QString version, licence, homePage;
    EXPECT_TRUE(InNextModal([&] { RunCommand(program->frame(), ID_APP_ABOUT); },
                            [&](QDialog& about) {
                                EXPECT_EQ(about.windowTitle(), "About");
                                version = about.findChild<QLabel*>("version")->text();
                                licence = about.findChild<QLabel*>("licence")->text();
                                homePage = about.findChild<QLabel*>("homePage")->text();
                                // Every text in sight, none under the button.
                                const QRect ok = about.findChild<QPushButton*>()->geometry();
                                for (const QLabel* label : about.findChildren<QLabel*>()) {
                                    // QRect's bottom() is the last row inside the rectangle, so a
                                    // label ending just above the button has a smaller value than
                                    // the button's top.
                                    EXPECT_LT(label->geometry().bottom(), ok.top()) << label->text().toStdString();
                                    EXPECT_TRUE(about.rect().contains(label->geometry()))
                                        << label->text().toStdString();
                                }
                                about.accept();
                            }));
    EXPECT_EQ(version, "Tessaly  v1.8");
    EXPECT_EQ(licence, "Licence: GNU GPL 2.0 or later");
    EXPECT_TRUE(homePage.startsWith("<a href=\"https://")) << homePage.toStdString();
}

TEST_F(FrameTest, ExitClosesTheMainWindow) {
    ASSERT_TRUE(RunCommand(program->frame(), ID_APP_EXIT));
    EXPECT_FALSE(program->frame().isVisible());
}

// Needs no window and so no fixture: UserGuidePath takes the program's folder as an argument, and
// a temporary prefix with bin and share/tessaly stands for an installation.
TEST(UserGuide, IsFoundBesideTheProgramOrInItsDataFolder) {
    QTemporaryDir prefix;
    const QString bin = prefix.filePath("bin");
    const QString share = prefix.filePath("share/tessaly");
    ASSERT_TRUE(QDir().mkpath(bin) && QDir().mkpath(share));
    EXPECT_TRUE(UserGuidePath(bin).isEmpty());
    // The stream is a temporary, destroyed at the end of the statement, so the file is written and
    // closed before the next lookup.
    std::ofstream((share + "/index.html").toStdString()) << "<html></html>";
    // The canonical form has no ".." or symbolic links left in it, which a path found by way of
    // bin, or a linked temporary folder, might otherwise contain.
    EXPECT_EQ(UserGuidePath(bin), QFileInfo(share + "/index.html").canonicalFilePath());
    std::ofstream((bin + "/index.html").toStdString()) << "<html></html>";
    // Both files exist now, and the one beside the program wins.
    EXPECT_EQ(UserGuidePath(bin), QFileInfo(bin + "/index.html").canonicalFilePath());
}
