// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the widget tests share: a machine whose only drives are folders the test chose, records
// made by hand, the real program window, and ways to act inside menus and modal dialogs.

#include <gtest/gtest.h>

#include <QDialog>
#include <QMenu>
#include <QPoint>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/records.h"
#include "ui/app.h"

class QTreeWidgetItem;
class QWidget;

namespace tessaly::ui {
class CMainFrame;
class CFolderView;
class CFileView;
}  // namespace tessaly::ui

namespace tessaly::uitest {

struct Drive {
    std::string root;  // ends in "/"
    std::string label;
};
// Only these drives are fixed; everything else is the real machine's volume services. Call before
// anything asks for the roots.
void UseDrives(const std::vector<Drive>& drives);

struct RecordSpec {
    std::string name;
    uint64_t sizeKb = 1;
    uint64_t fragPercent = 10;
    uint64_t fragments = 2;
    int modifiedMinute = 0;
    bool isFolder = false;
};
std::unique_ptr<FileRecord> MakeRecord(const RecordSpec& spec);
// One run of an extent list, in clusters.
Extent MakeRun(int64_t start, int64_t end, int64_t lcn, bool isVirtual, bool fragmented, uint8_t flags = 0);
// Puts the records into the folder as a scan would, with fileCount files found; the state changes
// are told to changed (a tree's IconUpdates, where its icons are to follow).
void GiveRecords(FolderNode& folder, const std::vector<RecordSpec>& specs, int fileCount,
                 const StateChanged& changed = {});

// Makes folders (relative paths, "a/b/") and small files ("a/x.txt") under root.
void MakeTree(const std::string& root, const std::vector<std::string>& entries);

// The real program: application object and main window, shown, of the given size.
struct Program {
    explicit Program(QSize size = QSize(900, 600));
    ~Program();
    ui::CTessalyApp app;
    ui::CMainFrame& frame() const;
    ui::CFolderView& tree() const;
    ui::CFileView& list() const;
};

// A test of the real program on one drive labelled "Test": dir, holding what Start makes in it.
class OneDriveTest : public ::testing::Test {
protected:
    // Makes the entries in dir (as MakeTree does) and starts the program on it.
    void Start(const std::vector<std::string>& entries);
    // Ends the program and starts it again, so that the tree lists what was made since.
    void Restart();
    [[nodiscard]] std::string root() const { return dir.path().toStdString() + "/"; }
    QTemporaryDir dir;
    std::unique_ptr<Program> program;
    QTreeWidgetItem* driveItem = nullptr;  // the drive's item
};

// The texts of an item's children, in their order.
QStringList ChildTexts(const QTreeWidgetItem* parent);
// The child item with this text; null when there is none.
QTreeWidgetItem* ChildNamed(const QTreeWidgetItem* parent, const QString& text);

void Click(QWidget* viewport, QPoint where, Qt::MouseButton button = Qt::LeftButton);
void ClickItem(ui::CFolderView& tree, QTreeWidgetItem* item);
void ClickRow(ui::CFileView& list, int row, Qt::KeyboardModifiers modifiers = {});
// A right click as the window system reports it: press, then the context-menu request.
void RightClick(QWidget* viewport, QPoint where);

// Runs action on the next popup menu that opens while `during` runs; false when none opened.
bool InNextPopup(const std::function<void()>& during, const std::function<void(QMenu&)>& action);
// The same for the next dialog that shows: onShow runs as it shows, before its loop runs; action
// runs inside its loop.
bool InNextModal(const std::function<void()>& during, const std::function<void(QDialog&)>& action,
                 const std::function<void(QDialog&)>& onShow = {});
// What is wrong with the mnemonics of these menu items: each item without one and each letter
// taken twice, one line each; empty when nothing is.
QString MnemonicFaults(const QList<QAction*>& items);
// Chooses the action with this text in an open menu (as Down-Return would).
void Choose(QMenu& menu, const QString& text);

// Carries out a command of the main window as its menu item or key would: only while it is
// enabled. False when it is grayed (then nothing is done).
bool RunCommand(ui::CMainFrame& frame, int command);

// Texts of a menu's items, "-" for separators; and whether each is enabled, after the menu's
// own update before it shows.
std::vector<std::pair<QString, bool>> ShownItems(QMenu& menu);

}  // namespace tessaly::uitest
