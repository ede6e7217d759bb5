// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The main window: main menu 128 with the command table, the toolbar, the Ctrl+A accelerator,
// the status bar, and the splitter that holds the folder tree and the file list. It owns one
// QAction per command and the two panes, and wires them together in ConnectSignals().

#include <QMainWindow>
#include <QPointer>
#include <map>
#include <string>
#include <vector>

class QAction;
class QDockWidget;
class QActionGroup;
class QLabel;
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
class CVolumeMapDlg;
class CSummaryPanel;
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
    // The list's filter: the entries whose name holds its text (Ctrl+F).
    [[nodiscard]] QLineEdit* FilterField() const { return m_filter; }
    [[nodiscard]] QLabel* FilterCount() const { return m_filterCount; }

    // Selects the folder at this path (typed, chosen or given), opening the tree down to it. False
    // when the tree shows no such folder: then the selection stays and the location bar says so.
    bool GoToFolder(const QString& path);
    // Opens a scan kept in a history store (File ▸ Open Scan…, or `tessaly FILE`) as a root of the
    // tree; askWhich: let the user pick when the store holds several. False when none was shown.
    bool OpenScan(const QString& path, bool askWhich = true);
    [[nodiscard]] HistoryKeeper* History() const { return m_history; }

    // Window geometry, splitter, toolbar, Status Bar and the list's order as the user left them.
    void RestorePreferences();
    // The folders opened in the tree and the one selected at the last exit, open and selected
    // again where the tree still has them.
    void RestoreLastPlace();
    // The folders gone to last (Open Folder, the location bar, a drop, Analyse), latest first.
    [[nodiscard]] static std::vector<std::string> RecentFolders();
    static void ClearRecentFolders();

    // Selects the record's folder in the tree, opening it down to there, and its row in the list.
    void ShowRecord(const FileRecord* record);
    // The same for an entry's full path (as the Volume Map keeps it); false when the tree or the
    // folder's records no longer hold it.
    bool ShowRecordAt(const QByteArray& fullPath);
    // View > Summary, beside the panes while shown.
    [[nodiscard]] CSummaryPanel* Summary() const { return m_summary; }
    // The Volume Map window while it is open; null otherwise.
    [[nodiscard]] CVolumeMapDlg* VolumeMap() const;

    // Left pane width for a client area w pixels wide.
    static int LeftPaneWidth(int clientWidth) { return clientWidth * 4 / 12; }

protected:
    bool event(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QAction* AddCommand(QMenu* menu, int command, const QString& text);
    void BuildMenus();
    void BuildToolBar();
    void BuildLocationBar();
    void BuildSummary();
    void OnSummary(bool on);
    // "12 of 324" beside the filter while it hides rows.
    void ShowFilterCount();
    void OnOpenFolder();
    void OnExportCsv();
    // Goes to the folder of this path (the tree's bytes, ending in "/"); shown names it in the
    // complaint when the tree has no such folder.
    bool GoToPath(const std::string& path, const QString& shown);
    static void AddRecentFolder(const std::string& path);
    void FillRecentMenu();
    void OnOpenScan();
    void OnCompare(bool on);
    // View > Columns: an answer column shown or hidden, and remembered.
    void OnAnswerColumn(int column, bool on);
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
    // The open map drawn again once work that moves data or frees records has ended.
    void RedrawVolumeMap();
    // The open map marks the cells of the list's first selected file.
    void MarkSelectionOnMap();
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
    QLineEdit* m_filter = nullptr;
    QDockWidget* m_summaryDock = nullptr;
    CSummaryPanel* m_summary = nullptr;
    QLabel* m_filterCount = nullptr;
    CTessalyApp* m_app;
    QMenu* m_sortMenu = nullptr;
    QMenu* m_recentMenu = nullptr;
    QActionGroup* m_sortGroup = nullptr;  // the Sort By items, remade as the menu opens
    std::map<int, QAction*> m_commands;
    QPointer<CVolumeMapDlg> m_volumeMap;
    int m_busy = 0;  // Analyse or a defragmentation under way (they nest: a defrag re-measures)
};

}  // namespace tessaly::ui
