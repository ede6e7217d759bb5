// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The main window: main menu 128 with the command table, the toolbar, the Ctrl+A accelerator,
// the status bar, and the splitter that holds the folder tree and the file list. It owns one
// QAction per command and the two panes, and wires them together in ConnectSignals().

#include <QMainWindow>
#include <map>

class QAction;
class QActionGroup;
class QLineEdit;
class QMenu;
class QSplitter;
class QToolBar;

namespace tessaly {
class FolderNode;
struct FileRecord;
}  // namespace tessaly

namespace tessaly::ui {

class CFolderView;
class CFileView;
class CStatusBar;
class CTessalyApp;
class HistoryKeeper;

class CMainFrame : public QMainWindow {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CMainFrame)
public:
    // app serves Exit, About and User Guide; size is the window's size at creation (the system's
    // default when empty).
    explicit CMainFrame(CTessalyApp* app, QSize size = {});
    ~CMainFrame() override;

    // The action of a command number; null for a number the window does not have.
    [[nodiscard]] QAction* Command(int command) const;
    [[nodiscard]] CFolderView* FolderView() const { return m_folderView; }
    [[nodiscard]] CFileView* FileView() const { return m_fileView; }
    [[nodiscard]] CStatusBar* StatusBar() const { return m_wndStatusBar; }
    [[nodiscard]] QSplitter* Splitter() const { return m_wndSplitter; }
    [[nodiscard]] QToolBar* ToolBar() const { return m_toolBar; }
    // The location bar: the selected folder's path, and a typed one to go to.
    [[nodiscard]] QLineEdit* LocationBar() const { return m_location; }

    // Selects the folder at this path (typed, chosen or given), opening the tree down to it. False
    // when the tree shows no such folder: then the selection stays and the location bar says so.
    bool GoToFolder(const QString& path);
    // Opens a scan kept in a history store (File ▸ Open Scan…, or `tessaly FILE`) as a root of the
    // tree; askWhich: let the user pick when the store holds several. False when none was shown.
    bool OpenScan(const QString& path, bool askWhich = true);
    [[nodiscard]] HistoryKeeper* History() const { return m_history; }

    // Window geometry, splitter, toolbar, Status Bar and the list's order as the user left them.
    void RestorePreferences();
    // Selects the record's folder in the tree, opening it down to there, and its row in the list.
    void ShowRecord(const FileRecord* record);

    // Left pane width for a client area w pixels wide.
    static int LeftPaneWidth(int clientWidth) { return clientWidth * 4 / 12; }

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QAction* AddCommand(QMenu* menu, int command, const QString& text);
    void BuildMenus();
    void BuildToolBar();
    void BuildLocationBar();
    void OnOpenFolder();
    void OnOpenScan();
    void OnCompare(bool on);
    // The title and the location bar name the selected folder.
    void ShowLocation(const FolderNode* folder);
    void OnCreateClient(int clientWidth);
    // Every path from a pane, an action or the work in progress to another: the one place to read.
    void ConnectSignals();
    // The enabled state of every command, from the selections and the work in progress.
    void UpdateCommands();
    void SetBusy(bool busy);
    void FillSortMenu();
    void NextPane();
    void OnVolumeMap();
    void OnUnreadableEntries();
    void OnSubfolderEntries(bool on);
    void OnHiddenEntries(bool on);
    void OnStatusBar(bool on);

    QSplitter* m_wndSplitter = nullptr;
    CStatusBar* m_wndStatusBar = nullptr;
    HistoryKeeper* m_history = nullptr;
    CFolderView* m_folderView = nullptr;
    CFileView* m_fileView = nullptr;
    QToolBar* m_toolBar = nullptr;
    QToolBar* m_locationBar = nullptr;
    QLineEdit* m_location = nullptr;
    CTessalyApp* m_app;
    QMenu* m_sortMenu = nullptr;
    QActionGroup* m_sortGroup = nullptr;  // the Sort By items, remade as the menu opens
    std::map<int, QAction*> m_commands;
    int m_busy = 0;  // Analyse or a defragmentation under way (they nest: a defrag re-measures)
};

}  // namespace tessaly::ui
