// SPDX-License-Identifier: GPL-2.0-or-later
// Everything without a mouse: real key events into the real window.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QTest>
#include <QTreeWidgetItem>

#include "tests/ui/support.h"
#include "ui/file_info_dialog.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/resource.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

// Starts each test with the drive selected and its three records in the list, none of them
// selected. Tests send their keys through Key, which picks the receiving widget from the current
// focus, so a test sets the focus first and then types.
class KeyboardTest : public OneDriveTest {
protected:
    void SetUp() override {
        Start({"a/", "b/"});
        drive = CFolderView::NodeOf(driveItem);
        // The numbers are what the Size column sorts by. In order of name the rows are one, three,
        // two; by rising size they are two, three, one, exactly the reverse.
        GiveRecords(*drive, {{"one", 3}, {"two", 1}, {"three", 2}}, 3);
        // Comes after GiveRecords, since the list is filled when the drive becomes the current
        // item.
        program->tree().setCurrentItem(driveItem);
        ASSERT_EQ(program->list().Model()->rowCount(), 3);
    }
    // Into the widget that has the window's focus, as the window system delivers a key.
    void Key(int key, Qt::KeyboardModifiers modifiers = {}) const {
        // An open menu takes the keyboard before the window does, so it comes first. Otherwise the
        // frame's own focus widget is used, which is known even while the window is not the active
        // one.
        QWidget* focused = QApplication::activePopupWidget();
        if (!focused) focused = program->frame().focusWidget();
        // A failed ASSERT returns from Key alone; the test that called it goes on.
        ASSERT_NE(focused, nullptr);
        QTest::keyClick(focused, static_cast<Qt::Key>(key), modifiers);
    }
    // Analyse and Defrag Folder (the tree's), File Info and Defrag File (the list's), as the
    // main menu would show them.
    std::vector<bool> PaneCommands() const {
        // Asks the actions themselves and opens no menu, so the focus under test is not disturbed.
        std::vector<bool> result;
        for (int command : {ID_ACTION_ANALYSE, ID_ACTION_DEFRAG_FOLDER, ID_VIEW_FILE_INFO, ID_ACTION_DEFRAG_FILE}) {
            result.push_back(program->frame().Command(command)->isEnabled());
        }
        return result;
    }
    // Goes by the model's rows, so the result is the order after sorting, not the order in which
    // the records were given.
    QStringList Names() const {
        QStringList names;
        for (int row = 0; row < program->list().Model()->rowCount(); ++row) {
            names << program->list().Model()->index(row, 0).data().toString();
        }
        return names;
    }
    FolderNode* drive = nullptr;
};

// A folder selected in the tree and no row in the list: whichever pane has the focus.
const std::vector<bool> kFolderSelected{true, true, false, false};

}  // namespace

// Each key must move the focus to the other pane and leave the commands alone. Starting from the
// tree, the five keys give list, tree, list, tree, list; the odd number leaves the focus in the
// list, where the Ctrl+A at the end needs it.
TEST_F(KeyboardTest, TabShiftTabAndF6MoveBetweenThePanesAndTheCommandsStayAsTheSelectionsAre) {
    program->tree().setFocus(Qt::ActiveWindowFocusReason);
    EXPECT_EQ(PaneCommands(), kFolderSelected);

    const std::pair<int, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_Tab, {}}, {Qt::Key_Tab, Qt::ShiftModifier}, {Qt::Key_F6, {}},
        {Qt::Key_F6, {}},  {Qt::Key_F6, Qt::ShiftModifier},
    };
    QWidget* expected = &program->list();
    for (const auto& [key, modifiers] : keys) {
        Key(key, modifiers);
        EXPECT_EQ(QApplication::focusWidget(), expected) << key;
        EXPECT_EQ(PaneCommands(), kFolderSelected) << key;
        // With two panes, forward and backward lead to the same place, so the expected one simply
        // alternates. The cast gives both branches of the conditional one pointer type.
        expected = expected == &program->list() ? static_cast<QWidget*>(&program->tree()) : &program->list();
    }
    // Ctrl+A reaches the list once the keyboard chose it; the rows' commands follow.
    Key(Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(program->list().SelectedRecords().size(), 3u);
    EXPECT_EQ(PaneCommands(), (std::vector<bool>{true, true, true, true}));
}

// The rows stand in order of name, so End reaches "two" and Home "one". Two different rows show
// that the dialog follows the current row and not a fixed one.
TEST_F(KeyboardTest, EnterOpensFileInfoOfTheCurrentRowAndEscapeClosesIt) {
    program->list().setFocus(Qt::TabFocusReason);
    Key(Qt::Key_Down);  // onto the first row: "one"
    Key(Qt::Key_End);   // the last: "two"
    QString shown;
    bool closed = false;
    EXPECT_TRUE(InNextModal([this] { Key(Qt::Key_Return); },
                            [&](QDialog& dialog) {
                                shown = static_cast<CFileInfoDlg&>(dialog).ControlText(1001);
                                QTest::keyClick(&dialog, Qt::Key_Escape);
                                // Read within the callback, while the dialog object is sure to
                                // exist still.
                                closed = !dialog.isVisible();
                            }));
    EXPECT_EQ(shown, "two");
    EXPECT_TRUE(closed);
    Key(Qt::Key_Home);
    // Qt has separate codes for the main Return key and the keypad's Enter, so handling one does
    // not cover the other.
    EXPECT_TRUE(InNextModal([this] { Key(Qt::Key_Enter, Qt::KeypadModifier); },
                            [&](QDialog& dialog) {
                                shown = static_cast<CFileInfoDlg&>(dialog).ControlText(1001);
                                dialog.reject();
                            }));
    EXPECT_EQ(shown, "one");
}

TEST_F(KeyboardTest, MenuKeyAndShiftF10OpenTheFocusedPanesMenuAtItsCurrentItem) {
    CFolderView& tree = program->tree();
    CFileView& list = program->list();
    QTreeWidgetItem* b = ChildNamed(tree.topLevelItem(0), "b");
    ASSERT_NE(b, nullptr);
    // Given before b is selected, so that the list has a second row to open its menu on.
    GiveRecords(*CFolderView::NodeOf(b), {{"x"}, {"y"}}, 2);
    QCursor::setPos(0, 0);  // far from both items: the menu must not open at the mouse
    const std::pair<int, Qt::KeyboardModifiers> keys[] = {{Qt::Key_Menu, {}}, {Qt::Key_F10, Qt::ShiftModifier}};
    for (const auto& [key, modifiers] : keys) {
        tree.setFocus(Qt::TabFocusReason);
        tree.setCurrentItem(b);
        QStringList items;
        QPoint at;
        // The init captures copy key and modifiers, because C++17 lambdas can't capture structured
        // bindings directly.
        EXPECT_TRUE(InNextPopup([&, key = key, modifiers = modifiers] { Key(key, modifiers); },
                                [&](QMenu& menu) {
                                    for (const QAction* action : menu.actions()) items << action->text();
                                    at = menu.pos();
                                }))
            << key;
        // The texts come from the actions themselves here, where a separator's is empty;
        // ShownItems would give "-".
        EXPECT_EQ(items, (QStringList{"&Analyse", "", "Defrag &Folder", "", QString::fromUtf8("&Volume Map\u2026")}));
        // The menu's corner lies at the bottom left of the item, in screen coordinates, so the
        // item stays readable above it.
        EXPECT_EQ(at, tree.viewport()->mapToGlobal(tree.visualItemRect(b).bottomLeft()));

        list.setFocus(Qt::TabFocusReason);
        list.setCurrentIndex(list.Model()->index(1, 0));
        // The same list took the tree's items, and the callback appends to it.
        items.clear();
        EXPECT_TRUE(InNextPopup([&, key = key, modifiers = modifiers] { Key(key, modifiers); },
                                [&](QMenu& menu) {
                                    for (const QAction* action : menu.actions()) items << action->text();
                                    at = menu.pos();
                                }))
            << key;
        EXPECT_EQ(items, (QStringList{"&Info", "&Defrag", "", "&Open Containing Folder", "&Copy Path"}));
        EXPECT_EQ(at, list.viewport()->mapToGlobal(list.visualRect(list.Model()->index(1, 0)).bottomLeft()));
    }
    // The list's menu still needs a selection.
    list.clearSelection();
    // clearSelection leaves the current row as it is, so a current row without a selection is not
    // enough to open the menu.
    EXPECT_FALSE(InNextPopup([this] { Key(Qt::Key_Menu); }, [](QMenu&) {}));
}

TEST_F(KeyboardTest, SortByDoesWhatAHeaderClickDoesWithTheCurrentColumnChecked) {
    CMainFrame& frame = program->frame();
    QMenu* view = frame.menuBar()->actions().at(1)->menu();
    QMenu* sortBy = nullptr;
    for (QAction* action : view->actions()) {
        // Found by its text, so the test does not depend on its position in the View menu.
        if (action->text() == "Sort By") sortBy = action->menu();
    }
    ASSERT_NE(sortBy, nullptr);
    // Chooses an item of Sort By from the keyboard: Alt+V, onto Sort By, Right, Down to it, Return.
    const auto choose = [&](int downs) {
        program->list().setFocus(Qt::TabFocusReason);
        Key(Qt::Key_V, Qt::AltModifier);
        QApplication::processEvents();
        ASSERT_EQ(QApplication::activePopupWidget(), view);
        // Moves the highlight straight to Sort By instead of counting key presses through the View
        // menu. Right then opens the submenu with its first item active, so 0 downs means Name and
        // 1 means Size.
        view->setActiveAction(sortBy->menuAction());
        QTest::keyClick(view, Qt::Key_Right);
        ASSERT_EQ(QApplication::activePopupWidget(), sortBy);
        QStringList checked;
        for (const QAction* item : sortBy->actions()) {
            if (item->isChecked()) checked << item->text();
        }
        // One check mark, no more and no fewer, whichever column is sorted by at the time.
        EXPECT_EQ(checked.size(), 1);
        for (int i = 0; i < downs; ++i) QTest::keyClick(sortBy, Qt::Key_Down);
        QTest::keyClick(sortBy, Qt::Key_Return);
        QApplication::processEvents();
    };
    QStringList headings;
    // Popping the menu up lets it prepare itself through aboutToShow before its items are read.
    sortBy->popup({});
    for (const QAction* item : sortBy->actions()) headings << item->text();
    sortBy->close();
    EXPECT_EQ(headings, (QStringList{"Name", "Size", "Frag", "Fragments", "Date Modified"}));

    EXPECT_EQ(Names(), (QStringList{"one", "three", "two"}));
    choose(1);  // Size
    EXPECT_EQ(Names(), (QStringList{"two", "three", "one"}));
    choose(1);  // Size again: flipped
    EXPECT_EQ(Names(), (QStringList{"one", "three", "two"}));
    // Falling size gives the same order as rising name, so the names alone could not tell the two
    // apart. That is why the direction is checked here, and both column and direction after Name
    // is chosen below.
    EXPECT_EQ(program->list().SortDescending(), true);
    choose(0);  // Name
    EXPECT_EQ(Names(), (QStringList{"one", "three", "two"}));
    EXPECT_EQ(program->list().SortColumn(), 0);
    EXPECT_EQ(program->list().SortDescending(), false);
}

TEST_F(KeyboardTest, F10AndAltReachTheMenuBar) {
    QMenuBar* bar = program->frame().menuBar();
    program->tree().setFocus(Qt::TabFocusReason);
    Key(Qt::Key_F10);
    EXPECT_EQ(QApplication::activePopupWidget(), bar->actions().at(0)->menu());
    // Key sends to an open popup first, so with this one left open Alt would go to the menu and
    // not to the window.
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    QApplication::processEvents();

    Key(Qt::Key_Alt);
    EXPECT_NE(bar->activeAction(), nullptr) << "Alt alone highlights the first menu";
    // Leaves the menu bar again, so that no highlight remains when the test ends.
    Key(Qt::Key_Escape);
}

TEST_F(KeyboardTest, CtrlQQuitsFromEitherPane) {
    for (bool fromList : {false, true}) {
        // The old program has to be gone before the next is made. Assigning alone would build the
        // new one while the old one still existed.
        program.reset();
        program = std::make_unique<Program>();
        program->frame().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&program->frame()));
        QWidget* pane = fromList ? static_cast<QWidget*>(&program->list()) : &program->tree();
        pane->setFocus(Qt::TabFocusReason);
        // Makes sure that it is the key that takes the window away, and not that it was never
        // shown.
        ASSERT_TRUE(program->frame().isVisible());
        Key(Qt::Key_Q, Qt::ControlModifier);
        EXPECT_FALSE(program->frame().isVisible()) << (fromList ? "from the list" : "from the tree");
    }
}
