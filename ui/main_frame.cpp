// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/main_frame.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QEvent>
#include <QCloseEvent>
#include <QDir>
#include <QDockWidget>
#include <QFile>
#include <QUrl>
#include <QMimeData>
#include <QDropEvent>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QRegularExpression>
#include <QMessageBox>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QStyle>
#include <QToolBar>
#include <QToolTip>

#include "engine/analysis.h"
#include "engine/volumes.h"
#include "text/text.h"
#include "ui/app.h"
#include "ui/engine_text.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/history_keeper.h"
#include "ui/volume_map_dialog.h"
#include "ui/icons.h"
#include "ui/resource.h"
#include "ui/status_bar.h"
#include "ui/summary_panel.h"
#include "ui/unreadable_dialog.h"

namespace tessaly::ui {

namespace {
const QString kSubfolderEntriesKey = QStringLiteral("view/entriesInSubfolders");
const QString kCompareKey = QStringLiteral("view/compareWithPrevious");
const QString kAnswerColumnsKey = QStringLiteral("view/answerColumns");
// The answer columns' names in the preferences, in the list's order.
const char* const kAnswerColumnNames[] = {"extraRead", "slowdown", "averagePiece", "piecesPerGiB", "verdict"};
const QString kHiddenEntriesKey = QStringLiteral("view/hiddenEntries");
const QString kGeometryKey = QStringLiteral("window/geometry");
const QString kSplitterKey = QStringLiteral("window/splitter");
const QString kStatusBarKey = QStringLiteral("view/statusBar");
const QString kToolBarKey = QStringLiteral("view/toolBar");
const QString kSummaryKey = QStringLiteral("view/summary");
const QString kSortColumnKey = QStringLiteral("list/sortColumn");
const QString kSortDescendingKey = QStringLiteral("list/sortDescending");
const QString kColumnsKey = QStringLiteral("list/columns");
const QString kRecentKey = QStringLiteral("recent/folders");
const QString kLastFolderKey = QStringLiteral("window/lastFolder");
const QString kExpandedKey = QStringLiteral("tree/expanded");
// As many as a menu shows at a glance; as many open folders as are worth opening again at start.
constexpr int kRecentFolders = 10;
constexpr size_t kExpandedFolders = 200;

// Paths are bytes: kept as bytes, so a name that is not UTF-8 comes back as it was.
QVariant PathValue(const std::string& path) { return QByteArray(path.data(), static_cast<qsizetype>(path.size())); }
std::vector<std::string> PathList(const QVariant& value) {
    std::vector<std::string> paths;
    for (const QVariant& item : value.toList()) paths.push_back(item.toByteArray().toStdString());
    return paths;
}
QVariant PathListValue(const std::vector<std::string>& paths) {
    QVariantList list;
    for (const std::string& path : paths) list << PathValue(path);
    return list;
}

// Three quarters of the screen area left free by panels: 1920 x 1040 gives 1440 x 780. With no
// screen the fallback gives 768 x 576.
QSize DefaultWindowSize() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize available = screen ? screen->availableGeometry().size() : QSize(1024, 768);
    return available * 3 / 4;
}
}  // namespace

CMainFrame::CMainFrame(CTessalyApp* app, QSize size) : m_app(app) {
    setWindowTitle(QStringLiteral("Tessaly"));
    resize(size.isValid() ? size : DefaultWindowSize());

    m_history = new HistoryKeeper(this);
    OnCreateClient(width());
    m_wndStatusBar = new CStatusBar(this);
    setStatusBar(m_wndStatusBar);
    BuildMenus();
    BuildToolBar();
    BuildLocationBar();
    BuildSummary();
    ConnectSignals();

    m_commands[ID_VIEW_STATUS_BAR]->setChecked(true);
    // A folder dragged from a file manager is gone to, as typed into the location bar.
    setAcceptDrops(true);
    // Before the tree's first show lists anything.
    const bool hiddenEntries = QSettings().value(kHiddenEntriesKey, false).toBool();
    tessaly::SetHiddenEntries(hiddenEntries);
    m_commands[ID_VIEW_HIDDEN_ENTRIES]->setChecked(hiddenEntries);

    const bool subfolderEntries = QSettings().value(kSubfolderEntriesKey, false).toBool();
    m_fileView->SetSubfolderEntries(subfolderEntries);
    m_commands[ID_VIEW_SUBFOLDER_ENTRIES]->setChecked(subfolderEntries);
    const bool compare = QSettings().value(kCompareKey, false).toBool();
    m_fileView->SetCompare(compare);
    m_commands[ID_VIEW_COMPARE_PREVIOUS]->setChecked(compare);
    const QStringList answerColumns = QSettings().value(kAnswerColumnsKey).toStringList();
    for (size_t i = 0; i < kAnswerColumns.size(); ++i) {
        const bool shown = answerColumns.contains(QLatin1String(kAnswerColumnNames[i]));
        m_fileView->SetAnswerColumn(kAnswerColumns[i], shown);
        m_commands[ID_VIEW_COLUMN_FIRST + static_cast<int>(i)]->setChecked(shown);
    }
    UpdateCommands();
}

CMainFrame::~CMainFrame() {
    // The panes go first, while the bar they write to still exists.
    delete m_wndSplitter;
    m_wndSplitter = nullptr;
}

QAction* CMainFrame::AddCommand(QMenu* menu, int command, const QString& text) {
    auto* action = new QAction(text, this);
    action->setData(command);
    if (menu) {
        menu->addAction(action);
    } else {
        addAction(action);
    }
    m_commands[command] = action;
    return action;
}

void CMainFrame::BuildMenus() {
    QMenuBar* bar = menuBar();
    QMenu* file = bar->addMenu(tr("&File"));
    // Ctrl+O, as file managers and disk-usage tools open a folder.
    AddCommand(file, ID_FILE_OPEN_FOLDER, tr("&Open Folder\u2026"))->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    m_recentMenu = file->addMenu(tr("Open &Recent"));
    m_recentMenu->setObjectName(QStringLiteral("recentFolders"));
    AddCommand(file, ID_FILE_OPEN_SCAN, tr("Open &Scan\u2026"))
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_O));
    file->addSeparator();
    AddCommand(file, ID_FILE_EXPORT_CSV, tr("&Export List as CSV\u2026"));
    file->addSeparator();
    // Ctrl+Q, as every Linux desktop program quits; named outright, as QKeySequence::Quit is
    // empty where no desktop theme supplies it.
    AddCommand(file, ID_APP_EXIT, tr("E&xit"))->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QMenu* view = bar->addMenu(tr("&View"));
    AddCommand(view, ID_VIEW_FILE_INFO, tr("File Info"));
    AddCommand(view, ID_VIEW_SUBFOLDER_ENTRIES, tr("Entries in Subfolders"))->setCheckable(true);
    AddCommand(view, ID_VIEW_COMPARE_PREVIOUS, tr("&Compare with Previous Scan"))->setCheckable(true);
    view->addSeparator();
    // The answers beside each entry, off until asked for: each costs a look at the entry's map.
    QMenu* columns = view->addMenu(tr("Colu&mns"));
    columns->setObjectName(QStringLiteral("columns"));
    for (size_t i = 0; i < kAnswerColumns.size(); ++i) {
        const int column = kAnswerColumns[i];
        QAction* item = AddCommand(columns, ID_VIEW_COLUMN_FIRST + static_cast<int>(i),
                                   m_fileView->Model()->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
        item->setCheckable(true);
        item->setToolTip(m_fileView->Model()->headerData(column, Qt::Horizontal, Qt::ToolTipRole).toString());
    }
    columns->setToolTipsVisible(true);
    // The list's columns, so that it can be sorted without the mouse; filled as it opens, with
    // whatever columns the list has then.
    m_sortMenu = view->addMenu(tr("Sort By"));
    AddCommand(view, ID_VIEW_REFRESH, tr("Refresh"))->setShortcut(QKeySequence(Qt::Key_F5));
    view->addSeparator();
    AddCommand(view, ID_VIEW_HIDDEN_ENTRIES, tr("Hidden Entries"))->setCheckable(true);
    AddCommand(view, ID_VIEW_UNREADABLE_ENTRIES, tr("Unreadable Entries…"));
    view->addSeparator();
    AddCommand(view, ID_VIEW_TOOLBAR, tr("&Toolbar"))->setCheckable(true);
    AddCommand(view, ID_VIEW_SUMMARY, tr("S&ummary"))->setCheckable(true);
    AddCommand(view, ID_VIEW_STATUS_BAR, tr("&Status Bar"))->setCheckable(true);
    QMenu* action = bar->addMenu(tr("&Action"));
    // Ctrl+R, as file managers and disk-usage tools rescan; F5 is Refresh, which only lists again.
    AddCommand(action, ID_ACTION_ANALYSE, tr("&Analyse"))->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    // Analyse maps again only the files the last kept scan did not know in one piece, or that
    // changed since; deduplication can split a file without changing it, so this maps them all.
    AddCommand(action, ID_ACTION_ANALYSE_FULL, tr("Analyse in F&ull"))
        ->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));
    action->addSeparator();
    AddCommand(action, ID_ACTION_DEFRAG_FOLDER, tr("Defrag &Folder"));
    AddCommand(action, ID_ACTION_DEFRAG_FILE, tr("Defrag F&ile"));
    action->addSeparator();
    // Ctrl+M: the map; no other command of the window or its panes takes it.
    AddCommand(action, ID_ACTION_VOLUME_MAP, tr("&Volume Map\u2026"))->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    QMenu* help = bar->addMenu(tr("&Help"));
    AddCommand(help, ID_HELP_USER_GUIDE, tr("User Guide"));
    help->addSeparator();
    AddCommand(help, ID_APP_ABOUT, tr("&About Tessaly..."));

    // The accelerator is the list's: it selects the list's rows while the list has the focus.
    QAction* selectAll = AddCommand(nullptr, ID_EDIT_SELECT_ALL, QString());
    removeAction(selectAll);
    selectAll->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));
    selectAll->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_fileView->addAction(selectAll);
    // F6 moves between the panes as Tab does; F10 opens the menu bar's first menu.
    AddCommand(nullptr, ID_NEXT_PANE, QString())
        ->setShortcuts({QKeySequence(Qt::Key_F6), QKeySequence(Qt::SHIFT | Qt::Key_F6)});
    auto* menuKey = new QAction(this);
    menuKey->setShortcut(QKeySequence(Qt::Key_F10));
    connect(menuKey, &QAction::triggered, this, [this] {
        if (!menuBar()->actions().isEmpty()) menuBar()->setActiveAction(menuBar()->actions().first());
    });
    addAction(menuKey);
}

void CMainFrame::BuildToolBar() {
    m_toolBar = new QToolBar(tr("Toolbar"), this);
    m_toolBar->setObjectName(QStringLiteral("mainToolBar"));
    m_toolBar->setMovable(false);
    m_toolBar->setFloatable(false);
    m_toolBar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_toolBar->setIconSize(QSize(16, 16));
    addToolBar(Qt::TopToolBarArea, m_toolBar);
    // The desktop's icon where its theme has one, else our own art.
    const struct {
        int command;
        const char* themeName;
        QIcon fallback;
    } buttons[] = {
        {ID_ACTION_ANALYSE, "system-search", LoadSmallIcon(IDI_APP)},
        {ID_VIEW_REFRESH, "view-refresh", style()->standardIcon(QStyle::SP_BrowserReload)},
        {ID_ACTION_DEFRAG_FOLDER, nullptr, LoadSmallIcon(IDI_FOLDER_RED)},
        {ID_ACTION_VOLUME_MAP, "drive-harddisk", LoadSmallIcon(IDI_DRIVE)},
        {ID_VIEW_FILE_INFO, "document-properties", LoadSmallIcon(IDI_DOCUMENT)},
    };
    for (const auto& button : buttons) {
        QAction* command = m_commands.at(button.command);
        command->setIcon(button.themeName ? QIcon::fromTheme(QLatin1String(button.themeName), button.fallback)
                                          : button.fallback);
        m_toolBar->addAction(command);
    }
    // A button says what it does at once: it opens no further choice, so no ellipsis.
    m_commands.at(ID_ACTION_VOLUME_MAP)->setIconText(tr("Volume Map"));
    // The menus keep their items without pictures, as before the toolbar.
    for (const auto& button : buttons) m_commands.at(button.command)->setIconVisibleInMenu(false);
    m_commands[ID_VIEW_TOOLBAR]->setChecked(true);
}

void CMainFrame::BuildLocationBar() {
    // A row of its own under the buttons, so that a long path has the window's whole width.
    addToolBarBreak(Qt::TopToolBarArea);
    m_locationBar = new QToolBar(tr("Location"), this);
    m_locationBar->setObjectName(QStringLiteral("locationBar"));
    m_locationBar->setMovable(false);
    m_locationBar->setFloatable(false);
    auto* caption = new QLabel(tr("&Location:"), m_locationBar);
    m_location = new QLineEdit(m_locationBar);
    m_location->setObjectName(QStringLiteral("location"));
    m_location->setClearButtonEnabled(false);
    m_location->setToolTip(tr("The selected folder; type a folder's path and press Enter to go there"));
    caption->setBuddy(m_location);
    caption->setContentsMargins(4, 0, 4, 0);
    m_locationBar->addWidget(caption);
    m_locationBar->addWidget(m_location);

    // The list's filter at the bar's end, as file managers place their search.
    auto* filterCaption = new QLabel(tr("F&ilter:"), m_locationBar);
    m_filter = new QLineEdit(m_locationBar);
    m_filter->setObjectName(QStringLiteral("filter"));
    m_filter->setClearButtonEnabled(true);
    m_filter->setPlaceholderText(tr("Name contains\u2026 (Ctrl+F)"));
    m_filter->setToolTip(tr("Lists only the entries whose name holds this text, in upper or lower case"));
    m_filter->setMaximumWidth(fontMetrics().horizontalAdvance(QLatin1Char('x')) * 32);
    filterCaption->setBuddy(m_filter);
    filterCaption->setContentsMargins(8, 0, 4, 0);
    m_filterCount = new QLabel(m_locationBar);
    m_filterCount->setObjectName(QStringLiteral("filterCount"));
    m_filterCount->setContentsMargins(4, 0, 4, 0);
    m_locationBar->addWidget(filterCaption);
    m_locationBar->addWidget(m_filter);
    m_locationBar->addWidget(m_filterCount);
    // Ctrl+F from anywhere in the window; Escape in the field clears it and goes back to the list.
    AddCommand(nullptr, ID_EDIT_FILTER, QString())->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_F));
    auto* clear = new QAction(m_filter);
    clear->setShortcut(QKeySequence(Qt::Key_Escape));
    clear->setShortcutContext(Qt::WidgetShortcut);
    connect(clear, &QAction::triggered, this, [this] {
        m_filter->clear();
        m_fileView->setFocus(Qt::ShortcutFocusReason);
    });
    m_filter->addAction(clear);
    addToolBar(Qt::TopToolBarArea, m_locationBar);
}

void CMainFrame::BuildSummary() {
    m_summaryDock = new QDockWidget(tr("Summary"), this);
    m_summaryDock->setObjectName(QStringLiteral("summaryDock"));
    m_summaryDock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable);
    m_summary = new CSummaryPanel(m_summaryDock);
    m_summaryDock->setWidget(m_summary);
    addDockWidget(Qt::RightDockWidgetArea, m_summaryDock);
    // Off until asked for: the panes keep the whole width.
    m_summaryDock->hide();
}

void CMainFrame::OnSummary(bool on) {
    m_summaryDock->setVisible(on);
    m_commands[ID_VIEW_SUMMARY]->setChecked(on);
    if (on) m_summary->ShowFolder(m_folderView->GetSelectedFolder());
}

void CMainFrame::ShowFilterCount() {
    const FileListModel* model = m_fileView->Model();
    const auto all = static_cast<uint64_t>(model->AllRecords().size());
    const auto shown = static_cast<uint64_t>(model->rowCount());
    m_filterCount->setText(model->Filter().isEmpty() ? QString()
                                                     : tr("%1 of %2").arg(LocaleNumber(shown), LocaleNumber(all)));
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
    m_wndSplitter->setSizes({left, clientWidth - left - m_wndSplitter->handleWidth()});
    setCentralWidget(m_wndSplitter);
    setWindowIcon(LoadIconResource(IDI_APP));
}

void CMainFrame::ConnectSignals() {
    CFolderView* const tree = m_folderView;
    CFileView* const list = m_fileView;
    const auto command = [this](int id, auto&& slot) {
        connect(m_commands.at(id), &QAction::triggered, this, std::forward<decltype(slot)>(slot));
    };

    // The commands. Analyse and Defrag Folder act on the tree's folder, File Info and Defrag
    // File on the list's rows, whichever pane had the focus.
    command(ID_FILE_OPEN_FOLDER, [this] { OnOpenFolder(); });
    command(ID_FILE_EXPORT_CSV, [this] { OnExportCsv(); });
    command(ID_FILE_OPEN_SCAN, [this] { OnOpenScan(); });
    command(ID_VIEW_COMPARE_PREVIOUS, [this](bool on) { OnCompare(on); });
    for (size_t i = 0; i < kAnswerColumns.size(); ++i) {
        command(ID_VIEW_COLUMN_FIRST + static_cast<int>(i),
                [this, column = kAnswerColumns[i]](bool on) { OnAnswerColumn(column, on); });
    }
    command(ID_APP_EXIT, [this] { close(); });
    command(ID_VIEW_FILE_INFO, [list] { list->OnFileInfo(); });
    command(ID_VIEW_SUBFOLDER_ENTRIES, [this](bool on) { OnSubfolderEntries(on); });
    command(ID_VIEW_REFRESH, [tree] { tree->Refresh(); });
    command(ID_VIEW_HIDDEN_ENTRIES, [this](bool on) { OnHiddenEntries(on); });
    command(ID_VIEW_UNREADABLE_ENTRIES, [this] { OnUnreadableEntries(); });
    command(ID_VIEW_TOOLBAR, [this](bool on) { m_toolBar->setVisible(on); });
    command(ID_VIEW_SUMMARY, [this](bool on) { OnSummary(on); });
    connect(m_summaryDock, &QDockWidget::visibilityChanged, this,
            [this] { m_commands[ID_VIEW_SUMMARY]->setChecked(!m_summaryDock->isHidden()); });
    connect(m_summary, &CSummaryPanel::entryClicked, this, &CMainFrame::ShowRecordAt);
    command(ID_VIEW_STATUS_BAR, [this](bool on) { OnStatusBar(on); });
    command(ID_ACTION_ANALYSE, [tree] {
        if (const FolderNode* folder = tree->GetSelectedFolder()) AddRecentFolder(folder->GetPath());
        tree->OnAnalyse();
    });
    command(ID_ACTION_ANALYSE_FULL, [tree] {
        if (const FolderNode* folder = tree->GetSelectedFolder()) AddRecentFolder(folder->GetPath());
        tree->OnAnalyse(true);
    });
    command(ID_ACTION_DEFRAG_FOLDER, [tree] { tree->OnDefragFolder(); });
    command(ID_ACTION_DEFRAG_FILE, [list] { list->OnDefragFile(); });
    command(ID_ACTION_VOLUME_MAP, [this] { OnVolumeMap(); });
    command(ID_HELP_USER_GUIDE, [this] { m_app->OnUserGuide(); });
    command(ID_APP_ABOUT, [this] { m_app->OnAppAbout(); });
    command(ID_EDIT_SELECT_ALL, [list] { list->OnSelectAll(); });
    command(ID_NEXT_PANE, [this] { NextPane(); });
    command(ID_EDIT_FILTER, [this] {
        m_filter->setFocus(Qt::ShortcutFocusReason);
        m_filter->selectAll();
    });
    connect(m_filter, &QLineEdit::textChanged, list, &CFileView::SetFilter);
    connect(list->Model(), &QAbstractItemModel::modelReset, this, &CMainFrame::ShowFilterCount);
    // Down or Enter goes on into the rows the filter left.
    connect(m_filter, &QLineEdit::returnPressed, list, [list] { list->setFocus(Qt::OtherFocusReason); });
    connect(m_sortMenu, &QMenu::aboutToShow, this, &CMainFrame::FillSortMenu);
    connect(m_recentMenu, &QMenu::aboutToShow, this, &CMainFrame::FillRecentMenu);
    // Hidden from the toolbar area's own menu, the item follows.
    connect(m_toolBar, &QToolBar::visibilityChanged, this,
            [this] { m_commands[ID_VIEW_TOOLBAR]->setChecked(!m_toolBar->isHidden()); });

    // The panes: the list shows what the tree selects, lets go of rows before a scan frees their
    // records, and writes its counts into the bar, with the summary of the tree's last Analyse.
    connect(tree, &CFolderView::folderSelected, this, [this, list](FolderNode* folder) {
        if (folder) {
            list->ShowFolder(folder);
        } else {
            list->ShowNothing();
        }
        ShowLocation(folder);
        if (!m_summaryDock->isHidden()) m_summary->ShowFolder(folder);
        UpdateCommands();
    });
    connect(tree, &CFolderView::recordsReleasing, list, &CFileView::ForgetRows);
    connect(m_location, &QLineEdit::returnPressed, this, [this] { GoToFolder(m_location->text()); });
    connect(tree, &CFolderView::volumeMapRequested, this, &CMainFrame::OnVolumeMap);
    list->SetStatusBar(m_wndStatusBar);
    list->SetAnalyseLookup([tree](const FolderNode* folder) { return tree->LastAnalyseOf(folder); });
    list->SetCancelLookup([tree](const FolderNode* folder) { return tree->AnalyseCancelledOn(folder); });
    // Defrag File measures its folders again; the tree's icons follow their states.
    list->SetStateReport(tree->IconUpdates());
    tree->SetHistory(m_history);
    list->SetChangesLookup([this](const FolderNode* folder) { return m_history->ChangesFor(folder); });
    connect(m_history, &HistoryKeeper::problem, this,
            [this](const QString& message) { statusBar()->showMessage(message, 10000); });
    connect(list, &CFileView::fileSelectionChanged, this, &CMainFrame::UpdateCommands);
    // The open map marks the selected file's cells.
    connect(list, &CFileView::fileSelectionChanged, this, &CMainFrame::MarkSelectionOnMap);

    // The work in progress: nothing else acts on the model until it is over.
    connect(tree, &CFolderView::busyChanged, this, &CMainFrame::SetBusy);
    connect(list, &CFileView::busyChanged, this, &CMainFrame::SetBusy);
}

void CMainFrame::UpdateCommands() {
    const FolderNode* folder = m_folderView->GetSelectedFolder();
    const bool rows = m_fileView->selectionModel()->hasSelection();
    const bool idle = m_busy == 0;
    // A saved scan's folder is shown, never measured or mended here.
    const bool here = folder && !folder->IsSaved();
    const std::pair<int, bool> rules[] = {
        {ID_ACTION_ANALYSE, here && idle},
        {ID_ACTION_ANALYSE_FULL, here && idle},
        {ID_ACTION_DEFRAG_FOLDER, here && idle},
        {ID_ACTION_VOLUME_MAP, here && idle},
        // While the selected folder's tree has a whole Analyse behind it.
        {ID_VIEW_UNREADABLE_ENTRIES, idle && m_folderView->LastAnalyseOf(folder)},
        {ID_VIEW_FILE_INFO, rows && idle},
        {ID_ACTION_DEFRAG_FILE, rows && idle && (!folder || !folder->IsSaved())},
        {ID_FILE_OPEN_SCAN, idle},
        {ID_VIEW_REFRESH, idle},
        {ID_FILE_OPEN_FOLDER, idle},
        {ID_FILE_EXPORT_CSV, idle && m_fileView->Model()->rowCount() > 0},
        {ID_VIEW_HIDDEN_ENTRIES, idle},
        {ID_VIEW_SUBFOLDER_ENTRIES, idle},
    };
    for (const auto& [id, enabled] : rules) m_commands.at(id)->setEnabled(enabled);
}

void CMainFrame::SetBusy(bool busy) {
    m_busy += busy ? 1 : -1;
    UpdateCommands();
    if (m_busy == 0 && !busy) {
        RedrawVolumeMap();
        if (!m_summaryDock->isHidden()) m_summary->ShowFolder(m_folderView->GetSelectedFolder());
    }
}

void CMainFrame::FillSortMenu() {
    m_sortMenu->clear();
    delete m_sortGroup;
    m_sortGroup = new QActionGroup(m_sortMenu);
    const QAbstractItemModel* model = m_fileView->model();
    // In the order the header shows them: Folder stands after Name.
    for (int visual = 0; visual < model->columnCount(); ++visual) {
        const int column = m_fileView->header()->logicalIndex(visual);
        if (m_fileView->isColumnHidden(column)) continue;
        const int command = ID_VIEW_SORT_BY_FIRST + column;
        QAction* item = m_sortMenu->addAction(model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
        item->setData(command);
        item->setCheckable(true);
        item->setChecked(column == m_fileView->SortColumn());
        m_sortGroup->addAction(item);
        // As a click on that column's header.
        connect(item, &QAction::triggered, m_fileView, [this, column] { m_fileView->OnColumnClick(column); });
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

void CMainFrame::RestorePreferences() {
    const QSettings settings;
    restoreGeometry(settings.value(kGeometryKey).toByteArray());
    m_wndSplitter->restoreState(settings.value(kSplitterKey).toByteArray());
    OnStatusBar(settings.value(kStatusBarKey, true).toBool());
    const bool toolBar = settings.value(kToolBarKey, true).toBool();
    m_toolBar->setVisible(toolBar);
    m_commands[ID_VIEW_TOOLBAR]->setChecked(toolBar);
    OnSummary(settings.value(kSummaryKey, false).toBool());
    m_fileView->SetSortOrder(settings.value(kSortColumnKey, 0).toInt(),
                             settings.value(kSortDescendingKey, false).toBool());
    m_fileView->RestoreColumns(settings.value(kColumnsKey).toByteArray());
}

void CMainFrame::ShowRecord(const FileRecord* record) {
    m_folderView->SelectRecord(record);
    m_fileView->SelectRecord(record);
}

void CMainFrame::closeEvent(QCloseEvent* event) {
    // Preferences only; the model is never stored.
    QSettings settings;
    settings.setValue(kGeometryKey, saveGeometry());
    settings.setValue(kSplitterKey, m_wndSplitter->saveState());
    settings.setValue(kStatusBarKey, !m_wndStatusBar->isHidden());
    settings.setValue(kToolBarKey, !m_toolBar->isHidden());
    settings.setValue(kSummaryKey, !m_summaryDock->isHidden());
    settings.setValue(kSortColumnKey, m_fileView->SortColumn());
    settings.setValue(kSortDescendingKey, m_fileView->SortDescending());
    settings.setValue(kColumnsKey, m_fileView->SaveColumns());
    const FolderNode* selected = m_folderView->GetSelectedFolder();
    settings.setValue(kLastFolderKey, selected && !selected->IsSaved() ? PathValue(selected->GetPath()) : QVariant());
    settings.setValue(kExpandedKey, PathListValue(m_folderView->ExpandedFolderPaths(kExpandedFolders)));
    QMainWindow::closeEvent(event);
}

bool CMainFrame::event(QEvent* event) {
    // Menu prompts and tooltips never reach the status bar: it shows only the list's counts.
    if (event->type() == QEvent::StatusTip) return true;
    return QMainWindow::event(event);
}

void CMainFrame::OnVolumeMap() {
    // The selected folder's disk; a click on an entry's cell shows that entry in both panes.
    const FolderNode* folder = m_folderView->GetSelectedFolder();
    if (!folder) return;
    const FolderNode& root = folder->GetRoot();
    if (!m_volumeMap) {
        m_volumeMap = new CVolumeMapDlg(root, this);
        m_volumeMap->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_volumeMap, &CVolumeMapDlg::entryClicked, this, &CMainFrame::ShowRecordAt);
    } else if (m_volumeMap->RootPath() != root.GetPath()) {
        m_volumeMap->Rebuild(root);
    }
    MarkSelectionOnMap();
    m_volumeMap->show();
    m_volumeMap->raise();
    m_volumeMap->activateWindow();
}

CVolumeMapDlg* CMainFrame::VolumeMap() const { return m_volumeMap.data(); }

void CMainFrame::MarkSelectionOnMap() {
    if (m_volumeMap) m_volumeMap->SetSelectedRecord(m_fileView->FirstSelectedRecord());
}

void CMainFrame::RedrawVolumeMap() {
    if (!m_volumeMap) return;
    for (const FolderNode* root : g_volumes.GetRoots()) {
        if (root->GetPath() != m_volumeMap->RootPath()) continue;
        m_volumeMap->Rebuild(*root);
        MarkSelectionOnMap();
        return;
    }
    // Its disk has left the tree: nothing is left to draw.
    m_volumeMap->close();
}

bool CMainFrame::ShowRecordAt(const QByteArray& fullPath) {
    const qsizetype slash = fullPath.lastIndexOf('/');
    if (slash < 0) return false;
    const std::string folderPath = fullPath.left(slash + 1).toStdString();
    const std::string name = fullPath.mid(slash + 1).toStdString();
    // The records of the folder as they are now: the map keeps only paths.
    if (!m_folderView->SelectFolderPath(folderPath)) return false;
    const FolderNode* folder = m_folderView->GetSelectedFolder();
    if (!folder) return false;
    for (const auto& record : folder->GetFiles()) {
        if (record->name == name) {
            ShowRecord(record.get());
            return true;
        }
    }
    return false;
}

void CMainFrame::OnUnreadableEntries() {
    const FolderNode* folder = m_folderView->GetSelectedFolder();
    const AnalyseSummary* last = m_folderView->LastAnalyseOf(folder);
    if (!last) return;
    CUnreadableDlg dialog(last->unreadable, QString::fromStdString(EscapeForDisplay(folder->GetPath())), this);
    dialog.exec();
}

void CMainFrame::OnSubfolderEntries(bool on) {
    m_fileView->SetSubfolderEntries(on);
    m_commands[ID_VIEW_SUBFOLDER_ENTRIES]->setChecked(on);
    QSettings().setValue(kSubfolderEntriesKey, on);
}

void CMainFrame::OnHiddenEntries(bool on) {
    m_folderView->SetHiddenEntries(on);
    m_commands[ID_VIEW_HIDDEN_ENTRIES]->setChecked(on);
    QSettings().setValue(kHiddenEntriesKey, on);
}

void CMainFrame::OnStatusBar(bool on) {
    m_wndStatusBar->setVisible(on);
    m_commands[ID_VIEW_STATUS_BAR]->setChecked(on);
}

void CMainFrame::ShowLocation(const FolderNode* folder) {
    // The path as the list shows odd names: bytes that are no text never reach the title.
    const QString path = folder ? QString::fromStdString(EscapeForDisplay(folder->GetPath())) : QString();
    // "<where> — <program>", the desktop's order for a window that shows one place.
    // A saved scan's folder says whose and when it is: the root's name holds the host and time.
    const QString whose = folder && folder->IsSaved()
                              ? QStringLiteral(" \u2014 ") + QString::fromStdString(folder->GetRoot().GetDisplayName())
                              : QString();
    setWindowTitle(path.isEmpty() ? QStringLiteral("Tessaly") : path + whose + QStringLiteral(" \u2014 Tessaly"));
    // The cursor at the end: a long path shows the folder it ends in, the one the user is in.
    m_location->setText(path);
}

bool CMainFrame::GoToFolder(const QString& typed) {
    const QString trimmed = typed.trimmed();
    const FolderNode* before = m_folderView->GetSelectedFolder();
    // The selected folder's own text again: nothing to go to.
    if (before && trimmed == QString::fromStdString(EscapeForDisplay(before->GetPath()))) return true;
    QString expanded = trimmed;
    if (expanded == QLatin1String("~") || expanded.startsWith(QLatin1String("~/"))) {
        expanded.replace(0, 1, QDir::homePath());
    }
    const QFileInfo info(expanded);
    // The tree holds real paths: links and "." or ".." lead to the folder they name.
    const QString path = info.isAbsolute() && info.isDir() ? info.canonicalFilePath() : QString();
    const QByteArray bytes = QFile::encodeName(path);
    const std::string wanted =
        path.isEmpty() ? std::string() : bytes.toStdString() + (path.endsWith(QLatin1Char('/')) ? "" : "/");
    return GoToPath(wanted, trimmed);
}

bool CMainFrame::GoToPath(const std::string& wanted, const QString& shown) {
    const FolderNode* before = m_folderView->GetSelectedFolder();
    QTreeWidgetItem* previous = m_folderView->ItemOf(before);
    if (!wanted.empty() && m_folderView->SelectFolderPath(wanted)) {
        m_location->setToolTip(tr("The selected folder; type a folder's path and press Enter to go there"));
        QToolTip::hideText();
        AddRecentFolder(wanted);
        return true;
    }
    // The search may have stopped on a folder on the way: the user's place stays where it was.
    if (previous && m_folderView->currentItem() != previous) {
        m_folderView->setCurrentItem(previous);
        m_folderView->scrollToItem(previous);
    }
    const QString message = tr("%1 is not a folder of a local disk the tree shows").arg(shown);
    m_location->setToolTip(message);
    QToolTip::showText(m_location->mapToGlobal(QPoint(0, m_location->height())), message, m_location);
    return false;
}

std::vector<std::string> CMainFrame::RecentFolders() { return PathList(QSettings().value(kRecentKey)); }

void CMainFrame::ClearRecentFolders() { QSettings().remove(kRecentKey); }

void CMainFrame::AddRecentFolder(const std::string& path) {
    std::vector<std::string> recent = RecentFolders();
    std::erase(recent, path);
    recent.insert(recent.begin(), path);
    if (recent.size() > static_cast<size_t>(kRecentFolders)) recent.resize(kRecentFolders);
    QSettings().setValue(kRecentKey, PathListValue(recent));
}

void CMainFrame::FillRecentMenu() {
    m_recentMenu->clear();
    const std::vector<std::string> recent = RecentFolders();
    int number = 0;
    for (const std::string& path : recent) {
        QString shown = QString::fromStdString(EscapeForDisplay(path));
        // An ampersand of the path is no mnemonic; the number before it is.
        shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
        ++number;
        QAction* item = m_recentMenu->addAction(number < 10 ? QStringLiteral("&%1 %2").arg(number).arg(shown)
                                                            : QStringLiteral("%1 %2").arg(number).arg(shown));
        item->setEnabled(m_busy == 0);
        connect(item, &QAction::triggered, this, [this, path] {
            if (!GoToPath(path, QString::fromStdString(EscapeForDisplay(path)))) {
                // Gone, or no longer on a disk the tree shows: not offered again.
                std::vector<std::string> left = RecentFolders();
                std::erase(left, path);
                QSettings().setValue(kRecentKey, PathListValue(left));
            }
        });
    }
    if (!recent.empty()) m_recentMenu->addSeparator();
    QAction* clear = m_recentMenu->addAction(tr("&Clear List"));
    clear->setEnabled(!recent.empty());
    connect(clear, &QAction::triggered, this, [] { ClearRecentFolders(); });
}

void CMainFrame::RestoreLastPlace() {
    const QSettings settings;
    // Parents first, as they were saved: each opening lists the level the next one needs.
    for (const std::string& path : PathList(settings.value(kExpandedKey))) m_folderView->ExpandFolderPath(path);
    const std::string last = settings.value(kLastFolderKey).toByteArray().toStdString();
    // A folder gone since leaves the tree where the search for it stopped: the disk above it.
    if (!last.empty()) m_folderView->SelectFolderPath(last);
}

namespace {
// The local folder a drag carries, or the folder of the file it carries; empty for anything else.
QString DroppedFolder(const QMimeData* data, QString* file) {
    if (!data || !data->hasUrls() || data->urls().isEmpty()) return {};
    const QUrl url = data->urls().first();
    if (!url.isLocalFile()) return {};
    const QFileInfo info(url.toLocalFile());
    if (info.isDir()) return info.absoluteFilePath();
    if (!info.isFile()) return {};
    if (file) *file = info.canonicalFilePath();
    return info.absolutePath();
}
}  // namespace

void CMainFrame::dragEnterEvent(QDragEnterEvent* event) {
    if (m_busy == 0 && !DroppedFolder(event->mimeData(), nullptr).isEmpty()) event->acceptProposedAction();
}

void CMainFrame::dragMoveEvent(QDragMoveEvent* event) {
    if (m_busy == 0 && !DroppedFolder(event->mimeData(), nullptr).isEmpty()) event->acceptProposedAction();
}

void CMainFrame::dropEvent(QDropEvent* event) {
    QString file;
    const QString folder = DroppedFolder(event->mimeData(), &file);
    if (m_busy != 0 || folder.isEmpty()) return;
    event->acceptProposedAction();
    // A scan kept by tessaly-report --save (an SQLite file) opens as Open Scan opens it.
    if (!file.isEmpty()) {
        QFile dropped(file);
        if (dropped.open(QIODevice::ReadOnly) && dropped.read(16) == QByteArray("SQLite format 3", 16)) {
            OpenScan(file);
            return;
        }
    }
    // A file dropped: its folder, and its row if it is a fragmented entry the list holds.
    if (!file.isEmpty() && ShowRecordAt(QFile::encodeName(file))) return;
    GoToFolder(folder);
}

void CMainFrame::OnExportCsv() {
    const FolderNode* folder = m_fileView->ShownFolder();
    // Named after the folder, in the user's own folder: the list's disk may be read only.
    QString name = folder ? QFileInfo(QString::fromStdString(folder->GetDisplayName())).fileName() : QString();
    name.remove(QRegularExpression(QStringLiteral("[/()]")));
    const QString start = QDir::home().filePath(
        (name.trimmed().isEmpty() ? QStringLiteral("fragmented") : name.trimmed()) + QStringLiteral(".csv"));
    const QString path = QFileDialog::getSaveFileName(this, tr("Export List as CSV"), start, tr("CSV files (*.csv)"));
    if (path.isEmpty()) return;
    QString error;
    if (!m_fileView->WriteCsv(path, error)) {
        QMessageBox::warning(this, QStringLiteral("Tessaly"),
                             tr("The list could not be written to %1: %2").arg(path, error));
    }
}

void CMainFrame::OnOpenScan() {
    const QString chosen = QFileDialog::getOpenFileName(
        this, tr("Open Scan"), QFileInfo(QString::fromStdString(m_history->StorePath())).path(),
        tr("Tessaly scans (*.sqlite *.db);;All files (*)"));
    if (!chosen.isEmpty()) OpenScan(chosen);
}

bool CMainFrame::OpenScan(const QString& path, bool askWhich) {
    auto opened = m_history->OpenScans(path, this, askWhich);
    for (auto& scan : opened) m_folderView->AddSavedRoot(std::move(scan.tree.root));
    return !opened.empty();
}

void CMainFrame::OnCompare(bool on) {
    m_fileView->SetCompare(on);
    m_commands[ID_VIEW_COMPARE_PREVIOUS]->setChecked(on);
    QSettings().setValue(kCompareKey, on);
}

void CMainFrame::OnAnswerColumn(int column, bool on) {
    m_fileView->SetAnswerColumn(column, on);
    QStringList shown;
    for (size_t i = 0; i < kAnswerColumns.size(); ++i) {
        if (!m_fileView->isColumnHidden(kAnswerColumns[i])) shown << QLatin1String(kAnswerColumnNames[i]);
    }
    QSettings().setValue(kAnswerColumnsKey, shown);
}

void CMainFrame::OnOpenFolder() {
    const FolderNode* selected = m_folderView->GetSelectedFolder();
    const QString start = selected ? QString::fromStdString(selected->GetPath()) : QDir::homePath();
    const QString chosen = QFileDialog::getExistingDirectory(this, tr("Open Folder"), start);
    if (!chosen.isEmpty()) GoToFolder(chosen);
}

QAction* CMainFrame::Command(int command) const {
    // Looked up with find, as operator[] would add a null action for an unknown number.
    const auto found = m_commands.find(command);
    return found == m_commands.end() ? nullptr : found->second;
}

}  // namespace tessaly::ui
