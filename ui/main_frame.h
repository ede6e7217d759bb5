// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The main window: main menu 128 with the command table, the Ctrl+A accelerator, the status bar,
// and the splitter that holds the folder tree and the file list.

#include <QMainWindow>
#include <map>

#include "ui/command_target.h"

class QAction;
class QActionGroup;
class QMenu;
class QSplitter;

namespace tessaly::ui {

class CFolderView;
class CFileView;
class CStatusBar;

class CMainFrame : public QMainWindow, public CCmdTarget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CMainFrame)
public:
    // app serves the application's commands; size is the window's size at creation (the
    // system's default when empty).
    explicit CMainFrame(CCmdTarget* app, QSize size = {});
    ~CMainFrame() override;

    // Routes a main-menu or accelerator command: active pane, frame, application. False when
    // nothing on the route serves it; then nothing is done.
    bool RouteCommand(int command, bool execute);
    bool OnCmdMsg(int command, bool execute) override;

    [[nodiscard]] QAction* Command(int command) const;
    [[nodiscard]] CCmdTarget* ActivePane() const { return m_activePane; }
    [[nodiscard]] CFolderView* FolderView() const { return m_folderView; }
    [[nodiscard]] CFileView* FileView() const { return m_fileView; }
    [[nodiscard]] CStatusBar* StatusBar() const { return m_wndStatusBar; }
    [[nodiscard]] QSplitter* Splitter() const { return m_wndSplitter; }

    // Window geometry, splitter, Status Bar and the list's order as the user left them.
    void RestorePreferences();

    // Left pane width for a client area w pixels wide.
    static int LeftPaneWidth(int clientWidth) { return clientWidth * 4 / 12; }

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* AddCommand(QMenu* menu, int command, const QString& text);
    void OnCreateClient(int clientWidth);
    void UpdateCommandUI(QMenu* menu);
    void FillSortMenu();
    void NextPane();
    void WatchPane(QWidget* pane, CCmdTarget* target);

    QSplitter* m_wndSplitter = nullptr;
    CStatusBar* m_wndStatusBar = nullptr;
    CFolderView* m_folderView = nullptr;
    CFileView* m_fileView = nullptr;
    CCmdTarget* m_app;
    CCmdTarget* m_activePane = nullptr;  // the pane that last took the focus; none at start
    QMenu* m_sortMenu = nullptr;
    QActionGroup* m_sortGroup = nullptr;  // the Sort By items, remade as the menu opens
    std::map<int, QAction*> m_commands;
    std::map<QObject*, CCmdTarget*> m_paneOfWidget;
};

}  // namespace tessaly::ui
