// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/main_frame.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QEvent>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>
#include <QScreen>
#include <QSettings>
#include <QSplitter>

#include "engine/analysis.h"
#include "engine/text.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/volume_map_dialog.h"
#include "ui/icons.h"
#include "ui/resource.h"
#include "ui/status_bar.h"
#include "ui/unreadable_dialog.h"

namespace tessaly::ui {

namespace {
// The two entries keys are read in the constructor and written as soon as their command runs; the
// other five are read in RestorePreferences and written in closeEvent. Changing a key's text makes
// value() fall back to its default, so the user's stored choice is lost.
const QString kSubfolderEntriesKey = QStringLiteral("view/entriesInSubfolders");
const QString kHiddenEntriesKey = QStringLiteral("view/hiddenEntries");
const QString kGeometryKey = QStringLiteral("window/geometry");
const QString kSplitterKey = QStringLiteral("window/splitter");
const QString kStatusBarKey = QStringLiteral("view/statusBar");
const QString kSortColumnKey = QStringLiteral("list/sortColumn");
const QString kSortDescendingKey = QStringLiteral("list/sortDescending");

// Three quarters of the screen area left free by panels: 1920 x 1040 gives 1440 x 780. With no
// screen the fallback gives 768 x 576.
QSize DefaultWindowSize() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize available = screen ? screen->availableGeometry().size() : QSize(1024, 768);
    return available * 3 / 4;
}
}  // namespace

// The order matters: the menus fill m_commands, which the setChecked calls further down index
// without a check, and the panes must exist before the stored view settings are applied to them.
CMainFrame::CMainFrame(CCmdTarget* app, QSize size) : m_app(app) {
    setWindowTitle(QStringLiteral("Tessaly"));
    // A QSize with a negative side, as a default-constructed one has, asks for the default size.
    // This comes before OnCreateClient, which divides the width set here.
    resize(size.isValid() ? size : DefaultWindowSize());

    QMenuBar* bar = menuBar();
    QMenu* file = bar->addMenu(tr("&File"));
    // Ctrl+Q, as every Linux desktop program quits; named outright, as QKeySequence::Quit is
    // empty where no desktop theme supplies it.
    AddCommand(file, ID_APP_EXIT, tr("E&xit"))->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QMenu* view = bar->addMenu(tr("&View"));
    AddCommand(view, ID_VIEW_FILE_INFO, tr("File Info"));
    AddCommand(view, ID_VIEW_SUBFOLDER_ENTRIES, tr("Entries in Subfolders"))->setCheckable(true);
    view->addSeparator();
    // The list's columns, so that it can be sorted without the mouse; filled as it opens, with
    // whatever columns the list has then.
    m_sortMenu = view->addMenu(tr("Sort By"));
    connect(m_sortMenu, &QMenu::aboutToShow, this, &CMainFrame::FillSortMenu);
    AddCommand(view, ID_VIEW_REFRESH, tr("Refresh"))->setShortcut(QKeySequence(Qt::Key_F5));
    view->addSeparator();
    AddCommand(view, ID_VIEW_HIDDEN_ENTRIES, tr("Hidden Entries"))->setCheckable(true);
    AddCommand(view, ID_VIEW_UNREADABLE_ENTRIES, tr("Unreadable Entries…"));
    view->addSeparator();
    AddCommand(view, ID_VIEW_STATUS_BAR, tr("&Status Bar"))->setCheckable(true);
    QMenu* action = bar->addMenu(tr("Action"));
    AddCommand(action, ID_ACTION_ANALYSE, tr("Analyse"));
    action->addSeparator();
    AddCommand(action, ID_ACTION_DEFRAG_FOLDER, tr("Defrag Folder"));
    AddCommand(action, ID_ACTION_DEFRAG_FILE, tr("Defrag File"));
    action->addSeparator();
    AddCommand(action, ID_ACTION_VOLUME_MAP, tr("Volume Map\u2026"));
    QMenu* help = bar->addMenu(tr("&Help"));
    AddCommand(help, ID_HELP_USER_GUIDE, tr("User Guide"));
    help->addSeparator();
    AddCommand(help, ID_APP_ABOUT, tr("&About Tessaly..."));
    // Sort By is left out of this list because it is rebuilt by FillSortMenu each time it opens.
    // The others ask the command targets again on opening, so their enabled states match the
    // selection of that moment.
    for (QMenu* menu : {file, view, action, help}) {
        connect(menu, &QMenu::aboutToShow, this, [this, menu] { UpdateCommandUI(menu); });
    }

    // The accelerator: in the frame, not in any menu.
    AddCommand(nullptr, ID_EDIT_SELECT_ALL, QString())->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));
    // F6 moves between the panes as Tab does; F10 opens the menu bar's first menu.
    AddCommand(nullptr, ID_NEXT_PANE, QString())
        ->setShortcuts({QKeySequence(Qt::Key_F6), QKeySequence(Qt::SHIFT | Qt::Key_F6)});
    // Not a command: it has no number and does not go through RouteCommand, so no pane can take it
    // over.
    auto* menuKey = new QAction(this);
    menuKey->setShortcut(QKeySequence(Qt::Key_F10));
    connect(menuKey, &QAction::triggered, this, [this] {
        if (!menuBar()->actions().isEmpty()) menuBar()->setActiveAction(menuBar()->actions().first());
    });
    addAction(menuKey);

    OnCreateClient(width());

    m_wndStatusBar = new CStatusBar(this);
    setStatusBar(m_wndStatusBar);
    g_statusBar = m_wndStatusBar;
    m_commands[ID_VIEW_STATUS_BAR]->setChecked(true);

    // Before the tree's first show lists anything.
    const bool hiddenEntries = QSettings().value(kHiddenEntriesKey, false).toBool();
    // Sets the engine's switch directly. The tree's own SetHiddenEntries would also list the shown
    // levels again, and nothing is listed yet.
    tessaly::SetHiddenEntries(hiddenEntries);
    m_commands[ID_VIEW_HIDDEN_ENTRIES]->setChecked(hiddenEntries);

    const bool subfolderEntries = QSettings().value(kSubfolderEntriesKey, false).toBool();
    m_fileView->SetSubfolderEntries(subfolderEntries);
    m_commands[ID_VIEW_SUBFOLDER_ENTRIES]->setChecked(subfolderEntries);
}

CMainFrame::~CMainFrame() {
    // The panes go first, while the bar they write to still exists.
    delete m_wndSplitter;
    // Deleting the splitter also deletes both panes and takes it off the frame's child list, so
    // the base destructor does not delete it a second time.
    m_wndSplitter = nullptr;
    // The bar itself is a child of the frame and goes in the base destructor; the shared pointer
    // is cleared before that so that it never points to a deleted bar.
    g_statusBar = nullptr;
}

// Ties a command number to an action in three places: the lambda routes it when triggered, data()
// lets UpdateCommandUI read it back, and m_commands serves lookups by number. Without a menu the
// action is added to the frame, since a shortcut works only for an action that belongs to some
// widget.
QAction* CMainFrame::AddCommand(QMenu* menu, int command, const QString& text) {
    auto* action = new QAction(text, this);
    action->setData(command);
    connect(action, &QAction::triggered, this, [this, command] { RouteCommand(command, true); });
    if (menu) {
        menu->addAction(action);
    } else {
        addAction(action);
    }
    m_commands[command] = action;
    return action;
}

void CMainFrame::OnCreateClient(int clientWidth) {
    const int left = LeftPaneWidth(clientWidth);
    m_wndSplitter = new QSplitter(Qt::Horizontal, this);
    m_wndSplitter->setChildrenCollapsible(false);
    m_folderView = new CFolderView(m_wndSplitter);
    m_fileView = new CFileView(m_wndSplitter);
    m_wndSplitter->addWidget(m_folderView);
    m_wndSplitter->addWidget(m_fileView);
    // Resizing the window keeps the left width; the right pane takes the rest.
    m_wndSplitter->setStretchFactor(0, 0);
    m_wndSplitter->setStretchFactor(1, 1);
    // The handle takes its share too: a client width of 1440 with a left pane of 400 and a handle
    // of 5 leaves 1035 for the list.
    m_wndSplitter->setSizes({left, clientWidth - left - m_wndSplitter->handleWidth()});
    setCentralWidget(m_wndSplitter);
    WatchPane(m_folderView, m_folderView);
    WatchPane(m_fileView, m_fileView);
    // A press on the column header goes to the header, not to the list, so it is mapped to the
    // list's target as well.
    WatchPane(m_fileView->header(), m_fileView);
    WatchPane(m_fileView->header()->viewport(), m_fileView);
    setWindowIcon(LoadIconResource(IDI_APP));
}

// Makes presses and focus on this widget count for the target. A scroll area's mouse events arrive
// at its viewport and scroll bars rather than at the area itself, so each of these parts gets the
// filter and its own map entry.
void CMainFrame::WatchPane(QWidget* pane, CCmdTarget* target) {
    pane->installEventFilter(this);
    m_paneOfWidget[pane] = target;
    if (auto* area = qobject_cast<QAbstractScrollArea*>(pane)) {
        for (QWidget* part : {area->viewport(), static_cast<QWidget*>(area->verticalScrollBar()),
                              static_cast<QWidget*>(area->horizontalScrollBar())}) {
            part->installEventFilter(this);
            m_paneOfWidget[part] = target;
        }
    }
}

bool CMainFrame::eventFilter(QObject* watched, QEvent* event) {
    // The active pane is the one that last took the keyboard focus (click, Tab, F6), or was
    // pressed on where a press moves no focus (its scroll bars).
    // The focus Qt gives back as the window activates or a menu closes is not the user's choice
    // (so no pane is active at start, though Qt puts the focus into the tree).
    const QEvent::Type type = event->type();
    // The cast is valid only for a FocusIn event, so the type is tested first.
    const Qt::FocusReason reason = type == QEvent::FocusIn ? static_cast<QFocusEvent*>(event)->reason() : Qt::NoFocusReason;
    const bool chosenFocus = type == QEvent::FocusIn && reason != Qt::ActiveWindowFocusReason &&
                             reason != Qt::PopupFocusReason;
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick || chosenFocus) {
        const auto pane = m_paneOfWidget.find(watched);
        // A press within the pane that is already active stops here, which spares asking every
        // command again on each click.
        if (pane != m_paneOfWidget.end() && pane->second != m_activePane) {
            m_activePane = pane->second;
            for (QAction* popup : menuBar()->actions()) {
                if (popup->menu()) UpdateCommandUI(popup->menu());
            }
        }
    }
    // The event must go on to the widget; returning true here would swallow the click or the focus
    // change.
    return QMainWindow::eventFilter(watched, event);
}

// Command numbers are built from the logical column, which stays the same when the header is
// rearranged. If the header shows logical column 5 in second place, the second item sends
// ID_VIEW_SORT_BY_FIRST + 5 and OnCmdMsg gets 5 back by subtracting. These items are not entered
// in m_commands, so Command() does not find them.
void CMainFrame::FillSortMenu() {
    m_sortMenu->clear();
    delete m_sortGroup;
    m_sortGroup = new QActionGroup(m_sortMenu);
    const QAbstractItemModel* model = m_fileView->model();
    // In the order the header shows them: Folder stands after Name.
    for (int visual = 0; visual < model->columnCount(); ++visual) {
        const int column = m_fileView->header()->logicalIndex(visual);
        const int command = ID_VIEW_SORT_BY_FIRST + column;
        QAction* item = m_sortMenu->addAction(model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
        item->setData(command);
        item->setCheckable(true);
        item->setChecked(column == m_fileView->m_sortColumn);
        // The group is exclusive by default, so checking one column unchecks the previous one.
        m_sortGroup->addAction(item);
        connect(item, &QAction::triggered, this, [this, command] { RouteCommand(command, true); });
    }
}

// With two panes, forward and backward are the same step, so both F6 shortcuts come here. Focus in
// the list, elsewhere or nowhere leads to the tree.
void CMainFrame::NextPane() {
    QWidget* focused = QApplication::focusWidget();
    const bool inTree = focused && (focused == m_folderView || m_folderView->isAncestorOf(focused));
    QWidget* next = inTree ? static_cast<QWidget*>(m_fileView) : static_cast<QWidget*>(m_folderView);
    // The reason given must be neither ActiveWindow nor Popup, or eventFilter would not take this
    // as the user's choice and the active pane would stay the old one.
    next->setFocus(Qt::OtherFocusReason);
}

// On a first start the stored byte arrays are empty; restoreGeometry and restoreState then refuse
// them and the constructor's sizes stay.
void CMainFrame::RestorePreferences() {
    const QSettings settings;
    restoreGeometry(settings.value(kGeometryKey).toByteArray());
    m_wndSplitter->restoreState(settings.value(kSplitterKey).toByteArray());
    const bool statusBar = settings.value(kStatusBarKey, true).toBool();
    m_wndStatusBar->setVisible(statusBar);
    m_commands[ID_VIEW_STATUS_BAR]->setChecked(statusBar);
    const int column = settings.value(kSortColumnKey, 0).toInt();
    // A stored column outside the list's present range is ignored together with its direction:
    // with 6 columns, 0 to 5 are taken and 6 is not. Only the fields are set; no sorting is done
    // here.
    if (column >= 0 && column < m_fileView->model()->columnCount()) {
        m_fileView->m_sortColumn = column;
        m_fileView->m_sortDescending = settings.value(kSortDescendingKey, false).toBool() ? 1 : 0;
    }
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // Preferences only; the model is never stored.
    QSettings settings;
    settings.setValue(kGeometryKey, saveGeometry());
    settings.setValue(kSplitterKey, m_wndSplitter->saveState());
    // isHidden() tells whether the bar itself was switched off, while isVisible() would also be
    // false whenever the window is not shown.
    settings.setValue(kStatusBarKey, !m_wndStatusBar->isHidden());
    settings.setValue(kSortColumnKey, m_fileView->m_sortColumn);
    settings.setValue(kSortDescendingKey, m_fileView->m_sortDescending != 0);
    QMainWindow::closeEvent(event);
}

bool CMainFrame::event(QEvent* event) {
    // Menu prompts and tooltips never reach the status bar: it shows only the list's counts.
    if (event->type() == QEvent::StatusTip) return true;
    return QMainWindow::event(event);
}

// Offers the command to the active pane, then the frame, then the application, and stops at the
// first that returns true. With execute false this only asks whether anyone serves it, which is
// how UpdateCommandUI decides what to enable. Before any pane is active the first target is null
// and is skipped.
bool CMainFrame::RouteCommand(int command, bool execute) {
    for (CCmdTarget* target : {m_activePane, static_cast<CCmdTarget*>(this), m_app}) {
        if (target && target->OnCmdMsg(command, execute)) return true;
    }
    return false;
}

// True means that the command is served here, false passes it on to the application. With execute
// false a case must change nothing, as this is called for every menu item whenever a menu opens.
bool CMainFrame::OnCmdMsg(int command, bool execute) {
    // The sort commands are a run of numbers, one for each column, and are tested before the
    // switch. No other command number may fall inside that run, or it would be taken for a sort.
    const int sortColumn = command - ID_VIEW_SORT_BY_FIRST;
    if (sortColumn >= 0 && sortColumn < m_fileView->model()->columnCount()) {
        // As a click on that column's header.
        if (execute) m_fileView->OnColumnClick(sortColumn);
        return true;
    }
    switch (command) {
    case ID_ACTION_VOLUME_MAP: {
        // The selected folder's disk, whichever pane is active.
        const FolderNode* folder = m_folderView->GetSelectedFolder();
        if (!folder) return false;
        if (execute) RunVolumeMap(this, *folder);
        return true;
    }
    case ID_VIEW_SUBFOLDER_ENTRIES:
        if (execute) {
            const bool on = !m_fileView->SubfolderEntries();
            m_fileView->SetSubfolderEntries(on);
            // Triggering a checkable action has already flipped its mark; setting it from the
            // view's new state keeps both in step.
            m_commands[ID_VIEW_SUBFOLDER_ENTRIES]->setChecked(on);
            QSettings().setValue(kSubfolderEntriesKey, on);
        }
        return true;
    case ID_VIEW_STATUS_BAR:
        if (execute) {
            m_wndStatusBar->setVisible(m_wndStatusBar->isHidden());
            m_commands[ID_VIEW_STATUS_BAR]->setChecked(!m_wndStatusBar->isHidden());
        }
        return true;
    case ID_NEXT_PANE:
        if (execute) NextPane();
        return true;
    case ID_VIEW_REFRESH:
        if (execute) m_folderView->Refresh();
        return true;
    case ID_VIEW_HIDDEN_ENTRIES:
        if (execute) {
            const bool on = !HiddenEntries();
            m_folderView->SetHiddenEntries(on);
            m_commands[ID_VIEW_HIDDEN_ENTRIES]->setChecked(on);
            QSettings().setValue(kHiddenEntriesKey, on);
        }
        return true;
    case ID_VIEW_UNREADABLE_ENTRIES: {
        // Served while the selected folder's tree has a whole Analyse behind it.
        const FolderNode* folder = m_folderView->GetSelectedFolder();
        const AnalyseSummary* last = m_folderView->LastAnalyseOf(folder);
        if (!last) return false;
        if (execute) {
            CUnreadableDlg dialog(last->unreadable, QString::fromStdString(EscapeForDisplay(folder->GetPath())), this);
            dialog.exec();
        }
        return true;
    }
    default:
        return false;
    }
}

void CMainFrame::UpdateCommandUI(QMenu* menu) {
    for (QAction* action : menu->actions()) {
        // Separators and submenus such as Sort By carry no command number; routing them would ask
        // for command 0 and disable them.
        if (action->isSeparator() || action->menu()) continue;
        const int command = action->data().toInt();
        action->setEnabled(RouteCommand(command, false));
        // The marks are taken from the real state, since it can also change without the action
        // being triggered, as in RestorePreferences.
        if (command == ID_VIEW_STATUS_BAR) action->setChecked(!m_wndStatusBar->isHidden());
        if (command == ID_VIEW_HIDDEN_ENTRIES) action->setChecked(HiddenEntries());
        if (command == ID_VIEW_SUBFOLDER_ENTRIES) action->setChecked(m_fileView->SubfolderEntries());
    }
}

QAction* CMainFrame::Command(int command) const {
    // Looked up with find, as operator[] would add a null action for an unknown number.
    const auto found = m_commands.find(command);
    return found == m_commands.end() ? nullptr : found->second;
}

}  // namespace tessaly::ui
