// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/file_view.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QFile>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelection>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <unordered_set>
#include <cstdlib>

#include <unistd.h>

#include "history/compare.h"
#include "engine/record_order.h"
#include "engine/subtree.h"
#include "text/csv_table.h"

#include "text/text.h"
#include "ui/defrag_commands.h"
#include "ui/file_info_dialog.h"
#include "ui/file_list_model.h"
#include "ui/focus_look.h"
#include "ui/history_keeper.h"
#include "ui/folder_view.h"  // AnalyseSummary
#include "ui/guide.h"
#include "ui/elided_tooltip.h"
#include "ui/engine_text.h"
#include "ui/icons.h"
#include "ui/keys.h"
#include "ui/resource.h"
#include "ui/status_bar.h"

namespace tessaly::ui {

bool g_listFirstShow = true;

CFileView::CFileView(QWidget* parent) : QTreeView(parent), m_model(new FileListModel(this)) {
    setModel(m_model);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setIconSize(QSize(16, 16));
    setSortingEnabled(false);
    setAccessibleName(tr("Fragmented entries"));
    setAccessibleDescription(tr("The fragmented entries of the folder selected in the folder tree"));
    ShowFocusInSelection(*this);
    QHeaderView* columns = header();
    columns->setSectionsClickable(true);
    columns->setSortIndicatorShown(true);
    columns->setHighlightSections(false);
    columns->setStretchLastSection(false);
    columns->setSectionsMovable(false);
    // Folder stands after Name, hidden while only one folder's entries are listed: a section the
    // header dropped and added back would lose the width the user gave it.
    columns->moveSection(columns->visualIndex(kColumnFolder), 1);
    setColumnHidden(kColumnFolder, true);
    setColumnHidden(kColumnChange, true);
    // The answers stand beside the counts they answer, ahead of Date Modified: shown, they would
    // otherwise begin past the pane's right edge.
    for (size_t i = 0; i < kAnswerColumns.size(); ++i) {
        columns->moveSection(columns->visualIndex(kAnswerColumns[i]),
                             columns->visualIndex(kColumnFragments) + 1 + static_cast<int>(i));
        setColumnHidden(kAnswerColumns[i], true);
    }
    ShowSortIndicator();
    connect(columns, &QHeaderView::sectionClicked, this, &CFileView::OnColumnClick);
    // A reset model clears the selection without saying so.
    connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, &CFileView::fileSelectionChanged);
    connect(m_model, &QAbstractItemModel::modelReset, this, &CFileView::fileSelectionChanged);
}

CFileView::~CFileView() {
    // The accessibility cache hears of the view's end by destroyed(), which the disconnect cuts: a
    // view made later at this address would otherwise get this one's stale interface.
    ForgetAccessibleInterface(*this);
    disconnect(this, nullptr, nullptr, nullptr);
    if (m_setUp) g_listFirstShow = true;
}

void CFileView::showEvent(QShowEvent* event) {
    QTreeView::showEvent(event);
    // The setup waits for the first show because the first column's width is taken from the
    // viewport.
    if (g_listFirstShow) OnShowWindow();
}

void CFileView::OnShowWindow() {
    g_listFirstShow = false;
    m_setUp = true;
    m_iconFile = 0;
    m_iconFolder = 1;
    m_model->SetIcons(LoadSmallIcon(IDI_DOCUMENT), LoadSmallIcon(IDI_FOLDER));

    const int clientWidth = viewport()->width();
    const int w = fontMetrics().horizontalAdvance(QStringLiteral("W"));
    // Folder as wide as Date Modified: the Name column keeps its room and the numbers stay in view.
    const int widths[] = {clientWidth * 4 / 12, 7 * w, 5 * w, 7 * w, 12 * w, 12 * w, 10 * w};
    for (int column = 0; column < header()->count(); ++column) {
        header()->setSectionResizeMode(column, QHeaderView::Interactive);
        header()->resizeSection(column, IsAnswerColumn(column) ? AnswerWidth(column) : widths[column]);
    }
    if (!m_savedColumns.isEmpty()) RestoreColumns(m_savedColumns);
    FitChangeColumn();
}

void CFileView::FitChangeColumn() {
    if (!m_setUp || isColumnHidden(kColumnChange)) return;
    QHeaderView* columns = header();
    // Last of the columns, it would otherwise start where the others end, right of the view.
    const int wanted = std::max(columns->sectionSizeHint(kColumnChange), sizeHintForColumn(kColumnChange));
    columns->resizeSection(kColumnChange, wanted);
    const int over = columns->length() - viewport()->width();
    if (over <= 0) return;
    const int name = columns->sectionSize(kColumnName);
    // Room for a name of about a dozen letters still.
    const int least = std::max(columns->sectionSizeHint(kColumnName), 8 * fontMetrics().horizontalAdvance(u'W'));
    if (name > least) columns->resizeSection(kColumnName, std::max(least, name - over));
}

int CFileView::AnswerWidth(int column) const {
    const int w = fontMetrics().horizontalAdvance(QStringLiteral("W"));
    // An answer's heading is longer than its figures: it stays whole, beside the sort arrow.
    const int heading = header()->fontMetrics().horizontalAdvance(
        m_model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString());
    return std::max(column == kColumnVerdict ? 9 * w : 7 * w, heading + 2 * w);
}

QByteArray CFileView::SaveColumns() const { return header()->saveState(); }

void CFileView::RestoreColumns(const QByteArray& state) {
    // Before the first show the defaults are set then, and the saved widths over them.
    if (!m_setUp) {
        m_savedColumns = state;
        return;
    }
    // The widths only: what is shown and how it is sorted stay this session's.
    std::vector<bool> hidden;
    for (int column = 0; column < header()->count(); ++column) hidden.push_back(isColumnHidden(column));
    if (!state.isEmpty() && !header()->restoreState(state)) return;
    for (int column = 0; column < header()->count(); ++column) setColumnHidden(column, hidden[column]);
    if (header()->visualIndex(kColumnFolder) != 1) header()->moveSection(header()->visualIndex(kColumnFolder), 1);
    // Widths saved before the answer columns were there leave them after Date Modified at the
    // header's default width: they go back beside Fragments, at their own.
    const bool before = header()->visualIndex(kColumnExtraRead) > header()->visualIndex(kColumnDate);
    for (size_t i = 0; i < kAnswerColumns.size(); ++i) {
        header()->moveSection(header()->visualIndex(kAnswerColumns[i]),
                              header()->visualIndex(kColumnFragments) + 1 + static_cast<int>(i));
        if (before) header()->resizeSection(kAnswerColumns[i], AnswerWidth(kAnswerColumns[i]));
    }
    for (int column = 0; column < header()->count(); ++column) {
        header()->setSectionResizeMode(column, QHeaderView::Interactive);
    }
    ShowSortIndicator();
}

void CFileView::ShowSortIndicator() {
    header()->setSortIndicator(m_sortColumn, m_sortDescending != 0 ? Qt::DescendingOrder : Qt::AscendingOrder);
}

void CFileView::SetCompare(bool on) {
    m_compare = on;
    setColumnHidden(kColumnChange, !on);
    if (!on && m_sortColumn == kColumnChange) m_sortColumn = kColumnName;
    if (m_shownFolder) ShowFolder(m_shownFolder);
    if (on) FitChangeColumn();
}

void CFileView::SetAnswerColumn(int column, bool shown) {
    if (!IsAnswerColumn(column)) return;
    setColumnHidden(column, !shown);
    if (!shown && m_sortColumn == column) {
        m_sortColumn = kColumnName;
        m_sortDescending = 0;
        m_model->Sort(m_sortColumn, false);
        ShowSortIndicator();
    }
}

void CFileView::ShowFolder(FolderNode* folder) {
    m_shownFolder = folder;
    m_model->SetChanges(m_compare && m_changesLookup ? m_changesLookup(folder) : nullptr);
    const FileList& files = folder->ScanFiles(false);
    // An analysed folder with nothing fragmented of its own (a disk's root, a home folder) lists
    // what its subfolders hold, rather than an empty list under a summary that counts hundreds.
    // The records earlier scans kept: showing them walks no disk.
    SubtreeRecords subtree;
    if (m_subfolderEntries || (files.empty() && folder->WasScanned())) subtree = CollectSubtreeRecords(*folder);
    m_fromSubfolders = !m_subfolderEntries && !subtree.records.empty();
    if (m_subfolderEntries || m_fromSubfolders) {
        m_model->SetRecords(std::move(subtree.records), folder);
        setColumnHidden(kColumnFolder, false);
        m_model->Sort(m_sortColumn, m_sortDescending != 0);
        ShowSortIndicator();
        KeepCurrentRow();
        WriteStatusBar(subtree.fileCount);
        return;
    }
    // Each record goes in at the top, so equal rows keep the reverse of the scan's order.
    std::vector<FileRecord*> rows;
    rows.reserve(files.size());
    for (auto record = files.rbegin(); record != files.rend(); ++record) rows.push_back(record->get());
    m_model->SetRecords(std::move(rows));
    setColumnHidden(kColumnFolder, true);
    if (m_sortColumn == kColumnFolder) m_sortColumn = kColumnName;
    m_model->Sort(m_sortColumn, m_sortDescending != 0);
    ShowSortIndicator();
    KeepCurrentRow();
    WriteStatusBar(folder->GetFileCount());
}

void CFileView::KeepCurrentRow() {
    // Rows filled afresh have no current one: the keys would act on nothing the eye can find.
    if (m_model->rowCount() > 0 && !currentIndex().isValid()) {
        selectionModel()->setCurrentIndex(m_model->index(0, 0), QItemSelectionModel::NoUpdate);
    }
}

void CFileView::ForgetRows() {
    m_model->SetChanges(nullptr);
    m_model->SetRecords({});
}

void CFileView::SetFilter(const QString& text) {
    // The rows selected stay selected while the filter shows them: found in one pass over the
    // new rows, in runs, as a selection of 100,000 rows one by one costs seconds.
    const std::vector<FileRecord*> selected = SelectedRecords();
    const std::unordered_set<const FileRecord*> wanted(selected.begin(), selected.end());
    const FileRecord* current = m_model->Record(currentIndex().row());
    m_model->SetFilter(text);
    QItemSelection kept;
    int currentRow = -1;
    const int rows = m_model->rowCount();
    const int last = m_model->columnCount() - 1;
    for (int row = 0; row < rows;) {
        const FileRecord* record = m_model->Record(row);
        if (record == current) currentRow = row;
        if (!wanted.contains(record)) {
            ++row;
            continue;
        }
        int end = row;
        while (end + 1 < rows && wanted.contains(m_model->Record(end + 1))) {
            ++end;
            if (m_model->Record(end) == current) currentRow = end;
        }
        kept.append(QItemSelectionRange(m_model->index(row, 0), m_model->index(end, last)));
        row = end + 1;
    }
    selectionModel()->select(kept, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    if (currentRow >= 0)
        selectionModel()->setCurrentIndex(m_model->index(currentRow, 0), QItemSelectionModel::NoUpdate);
}

void CFileView::ShowNothing() {
    ForgetRows();
    m_shownFolder = nullptr;
    m_fromSubfolders = false;
    WriteStatusBar(-1);
}

void CFileView::SetSubfolderEntries(bool on) {
    if (on == m_subfolderEntries) return;
    m_subfolderEntries = on;
    // The shown folder is the tree's selection: the tree says so whenever it changes, and says
    // "none" when the selection went with its disk.
    if (m_shownFolder) {
        ShowFolder(m_shownFolder);
    } else {
        ShowNothing();
    }
}

void CFileView::SelectRecord(const FileRecord* record) {
    const int row = m_model->RowOf(record);
    if (row < 0) return;
    const QModelIndex index = m_model->index(row, 0);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(index, QAbstractItemView::PositionAtCenter);
}

QString CFileView::AnalyseSummaryText(const AnalyseSummary& last) {
    const QString folders = last.folders == 1 ? tr("1 folder") : tr("%1 folders").arg(LocaleNumber(last.folders));
    const QString files = last.files == 1 ? tr("1 file") : tr("%1 files").arg(LocaleNumber(last.files));
    QString text = tr(" Analysed %1, %2: %3 fragmented, %4 unreadable")
                       .arg(folders, files, LocaleNumber(last.fragmented), LocaleNumber(last.unreadable.size()));
    if (last.otherMounts == 1) {
        text += tr(", 1 other file system not entered");
    } else if (last.otherMounts > 1) {
        text += tr(", %1 other file systems not entered").arg(LocaleNumber(last.otherMounts));
    }
    return text;
}

void CFileView::WriteStatusBar(long long fileCount) {
    CStatusBar* const bar = m_statusBar;
    if (!bar) return;
    // The folder's figures, whatever the filter lets through.
    const int rows = static_cast<int>(m_model->AllRecords().size());
    const AnalyseSummary* last = m_lastAnalyse && m_shownFolder ? m_lastAnalyse(m_shownFolder) : nullptr;
    const bool cancelled = m_cancelledAnalyse && m_shownFolder && m_cancelledAnalyse(m_shownFolder);
    const history::RecordChanges* changes =
        m_compare && m_changesLookup && m_shownFolder ? m_changesLookup(m_shownFolder) : nullptr;
    // Compared with the scan before, the third part says what changed since then.
    const QString summary = changes ? QLatin1Char(' ') + HistoryKeeper::Summary(*changes)
                            : last  ? AnalyseSummaryText(*last)
                                    : QString();
    if (fileCount < 0 || !m_shownFolder) {
        bar->SetParts({-1});
        bar->SetText(0, QString());
        return;
    }
    // Hidden entries turned on after the last Analyse: the list is not all there is.
    const QString lacking = !m_shownFolder->IsSaved() && LacksHiddenEntries(*m_shownFolder)
                                ? tr(" Hidden entries not analysed yet")
                                : QString();
    const auto withLacking = [&lacking](std::vector<int> edges) {
        if (!lacking.isEmpty()) {
            edges.back() = 0;
            edges.push_back(-1);
        }
        return edges;
    };
    if (rows == 0) {
        // An empty list says why: nothing measured is not nothing fragmented.
        const QString state = cancelled                     ? tr(" Analysis cancelled")
                              : m_shownFolder->WasScanned() ? tr(" No fragmented files")
                                                            : tr(" Not analysed");
        bar->SetParts(withLacking(summary.isEmpty() ? std::vector<int>{-1} : std::vector<int>{240, -1}));
        bar->SetText(0, state);
        bar->SetName(0, tr("State"));
        bar->SetText(1, summary);
        bar->SetName(1, tr("Last Analyse"));
        if (!lacking.isEmpty()) {
            bar->SetText(bar->PartCount() - 1, lacking);
            bar->SetName(bar->PartCount() - 1, tr("Hidden entries"));
        }
        return;
    }
    // Counts marked "~" are FIEMAP's best: btrfs gives compressed lengths only to root.
    int estimated = 0;
    for (const FileRecord* record : m_model->AllRecords()) estimated += record->exactCounts ? 0 : 1;
    // The summary's part fits its text when the estimate's line follows it.
    bar->SetParts(withLacking(estimated == 0 ? std::vector<int>{120, 240, -1} : std::vector<int>{120, 240, 0, -1}));
    // A saved scan keeps the fragmented entries, not every folder's count of files.
    bar->SetText(0, m_shownFolder->IsSaved()
                        ? tr(" Saved scan")
                        : tr(" Total files : %1").arg(LocaleNumber(static_cast<uint64_t>(fileCount))));
    bar->SetText(1, m_fromSubfolders ? tr(" Fragmented files in subfolders : %1").arg(LocaleNumber(rows))
                                     : tr(" Fragmented files : %1").arg(LocaleNumber(rows)));
    // A cancelled run's partial records are shown; the last whole run's figures no longer fit them.
    bar->SetText(2, cancelled ? tr(" Analysis cancelled") : summary);
    const QString names[] = {tr("Total files"), tr("Fragmented files"), tr("Last Analyse"), tr("Estimates")};
    for (int part = 0; part < 4; ++part) bar->SetName(part, names[part]);
    if (estimated != 0) {
        bar->SetText(3, tr(" %1 counts estimated: run as root for exact counts").arg(LocaleNumber(estimated)));
    }
    if (!lacking.isEmpty()) {
        bar->SetText(bar->PartCount() - 1, lacking);
        bar->SetName(bar->PartCount() - 1, tr("Hidden entries"));
    }
}

void CFileView::OnColumnClick(int column) {
    m_sortDescending = column == m_sortColumn && m_sortDescending == 0 ? 1 : 0;
    m_sortColumn = column;
    m_model->Sort(m_sortColumn, m_sortDescending != 0);
    ShowSortIndicator();
}

void CFileView::SetSortOrder(int column, bool descending) {
    if (column < 0 || column >= m_model->columnCount()) return;
    // An answer column turned off since: its values are not reckoned for a hidden column.
    if (IsAnswerColumn(column) && isColumnHidden(column)) return;
    m_sortColumn = column;
    m_sortDescending = descending ? 1 : 0;
    ShowSortIndicator();
}

FileRecord* CFileView::FirstSelectedRecord() const {
    const int rows = m_model->rowCount();
    int first = rows;
    for (const QItemSelectionRange& range : selectionModel()->selection()) {
        if (range.bottom() >= 0) first = std::min(first, std::max(range.top(), 0));
    }
    return first < rows ? m_model->Record(first) : nullptr;
}

// Marks the selected rows, then collects them from top to bottom. Row 6 selected before row 2
// still comes out as 2, 6, and a row covered by two ranges comes out once.
std::vector<FileRecord*> CFileView::SelectedRecords() const {
    // From the selection's ranges (whole rows here): asking for the selected rows checks every
    // cell of every row, a tenth of a second once all of 100,000 rows are selected.
    const int rows = m_model->rowCount();
    std::vector<bool> selected(static_cast<size_t>(rows));
    for (const QItemSelectionRange& range : selectionModel()->selection()) {
        // The clamping keeps the marks inside the vector: an invalid range, -1 to -1, becomes 0 to
        // -1 and marks nothing.
        for (int row = std::max(range.top(), 0); row <= std::min(range.bottom(), rows - 1); ++row) {
            selected[static_cast<size_t>(row)] = true;
        }
    }
    std::vector<FileRecord*> records;
    for (int row = 0; row < rows; ++row) {
        if (selected[static_cast<size_t>(row)]) records.push_back(m_model->Record(row));
    }
    return records;
}

bool CFileView::viewportEvent(QEvent* event) {
    // Names and paths cut short by their column show whole in their tooltip.
    if (event->type() == QEvent::ToolTip) return ShowElidedText(*this, *static_cast<QHelpEvent*>(event));
    return QTreeView::viewportEvent(event);
}

void CFileView::contextMenuEvent(QContextMenuEvent* event) {
    // Menu keys are handled in keyPressEvent, which places the menu at the current row; taking
    // them here too could open it twice.
    if (event->reason() != QContextMenuEvent::Mouse) return;
    OnRClick(event->globalPos());
}

void CFileView::OnRClick(QPoint globalPos) {
    if (!selectionModel()->hasSelection()) return;
    QMenu menu(this);
    QAction* info = menu.addAction(tr("&Info"));
    QAction* defrag = menu.addAction(tr("&Defrag"));
    menu.addSeparator();
    QAction* open = menu.addAction(tr("&Open Containing Folder"));
    open->setObjectName(QStringLiteral("openContainingFolder"));
    // A saved scan's folders are not this machine's to open.
    const FolderNode* first = SelectedRecords().front()->folder;
    open->setEnabled(first && !first->IsSaved());
    QAction* copy = menu.addAction(tr("&Copy Path"));
    copy->setObjectName(QStringLiteral("copyPath"));
    copy->setShortcut(QKeySequence::Copy);
    menu.setDefaultAction(info);
    const QAction* chosen = menu.exec(globalPos);
    if (!chosen) return;
    // As a command that arrives after the menu's handler has returned.
    void (CFileView::*command)() = chosen == info     ? &CFileView::OnFileInfo
                                   : chosen == defrag ? &CFileView::OnDefragFile
                                   : chosen == open   ? &CFileView::OnOpenContainingFolder
                                                      : &CFileView::OnCopyPath;
    QTimer::singleShot(0, this, command);
}

void CFileView::OnOpenContainingFolder() {
    const std::vector<FileRecord*> selected = SelectedRecords();
    if (selected.empty() || !selected.front()->folder || selected.front()->folder->IsSaved()) return;
    const std::string& folder = selected.front()->folder->GetPath();
    const QByteArray bytes(folder.data(), static_cast<qsizetype>(folder.size()));
    // A URL made of the path's own bytes, for the desktop's opener: no shell ever reads it, and a
    // name that is not UTF-8 keeps its bytes.
    const QUrl url = QUrl::fromEncoded("file://" + bytes.toPercentEncoding("/"), QUrl::StrictMode);
    const GuideOpening how = HowToOpenGuide(geteuid(), std::getenv("SUDO_UID"), std::getenv("PKEXEC_UID"));
    // Run through sudo or pkexec, the file manager starts as the user behind it, not as root.
    const bool opened = how.kind == GuideOpening::AsUser ? OpenAsUser(how.uid, QFile::decodeName(bytes))
                                                         : QDesktopServices::openUrl(url);
    if (!opened) {
        QMessageBox::information(window(), QStringLiteral("Tessaly"),
                                 tr("The folder %1 could not be opened with the desktop's file manager.")
                                     .arg(QString::fromStdString(EscapeForDisplay(folder))));
    }
}

bool CFileView::WriteCsv(const QString& path, QString& error) const {
    // The report's columns, and the answer columns shown, in the list's order; compared with an
    // earlier scan, its Change column last, as tessaly-report --since gives it.
    const history::RecordChanges* changes = m_model->Changes();
    std::vector<EntryColumn> columns{EntryColumn::Path, EntryColumn::Size, EntryColumn::Frag, EntryColumn::Fragments,
                                     EntryColumn::Date};
    const std::pair<int, EntryColumn> answerColumns[] = {{kColumnExtraRead, EntryColumn::ExtraRead},
                                                         {kColumnSlowdown, EntryColumn::Slowdown},
                                                         {kColumnAveragePiece, EntryColumn::AveragePiece},
                                                         {kColumnPiecesPerGiB, EntryColumn::PiecesPerGiB},
                                                         {kColumnVerdict, EntryColumn::Verdict}};
    for (const auto& [column, entryColumn] : answerColumns) {
        if (!isColumnHidden(column)) columns.push_back(entryColumn);
    }
    if (changes) columns.push_back(EntryColumn::Change);
    const CsvTable table(std::move(columns), false);
    RecordAnswers& answers = m_model->Answers();
    std::string text;
    table.AppendHeadings(text);
    for (int row = 0; row < m_model->rowCount(); ++row) {
        const FileRecord& record = *m_model->Record(row);
        const history::RecordChanges::Of* of = changes ? changes->Find(record) : nullptr;
        table.AppendEntry(record, text, of ? history::ChangeName(of->change) : "", [&](EntryColumn column) {
            if (column == EntryColumn::Verdict) return AnswerField(column, answers.Of(record));
            // The cost alone opens no entry.
            Assessment costed;
            costed.cost = answers.CostOf(record);
            return AnswerField(column, costed);
        });
    }
    // Written whole or not at all: a file that was there stays until the new one is complete.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.data(), static_cast<qint64>(text.size())) < 0 ||
        !file.commit()) {
        error = file.errorString();
        return false;
    }
    return true;
}

void CFileView::OnCopyPath() {
    // As the list shows them, one a line: a name holding a line break cannot split its line.
    QStringList paths;
    for (const FileRecord* record : SelectedRecords()) {
        paths << QString::fromStdString(EscapeForDisplay(record->FullPath()));
    }
    if (!paths.isEmpty()) QGuiApplication::clipboard()->setText(paths.join(QLatin1Char('\n')));
}

void CFileView::mouseDoubleClickEvent(QMouseEvent* event) {
    QTreeView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton) OnFileInfo();
}

void CFileView::keyPressEvent(QKeyEvent* event) {
    // Select All is the main window's command, whose shortcut the list carries: while the list
    // has the focus it reaches the list, and only then.
    if (event->matches(QKeySequence::SelectAll)) {
        event->ignore();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        OnCopyPath();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (FileRecord* record = m_model->Record(currentIndex().row())) OpenFileInfo(record);
        return;
    }
    if (IsContextMenuKey(*event)) {
        // At the current row, where the keyboard user's eyes are, not at the mouse.
        const QModelIndex current = currentIndex();
        const QRect row = current.isValid() ? visualRect(current) : QRect();
        OnRClick(viewport()->mapToGlobal(row.isValid() ? row.bottomLeft() : QPoint(0, 0)));
        return;
    }
    QTreeView::keyPressEvent(event);
}

void CFileView::OnFileInfo() {
    const std::vector<FileRecord*> selected = SelectedRecords();
    if (!selected.empty()) OpenFileInfo(selected.front());
}

void CFileView::OpenFileInfo(FileRecord* record) {
    CFileInfoDlg dialog(record, window());
    // Blocks until the dialog closes, and the record has to live that long.
    dialog.exec();
}

void CFileView::OnSelectAll() {
    const int rows = m_model->rowCount();
    if (rows == 0) return;
    // Two corners make a single range, however many rows there are. The check for 0 rows above
    // keeps the second corner from asking for row -1.
    const QItemSelection all(m_model->index(0, 0), m_model->index(rows - 1, m_model->columnCount() - 1));
    selectionModel()->select(all, QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void CFileView::OnDefragFile() {
    const std::vector<FileRecord*> selected = SelectedRecords();
    if (selected.empty()) return;
    emit busyChanged(true);
    DefragFiles(
        window(), selected,
        [this] {
            if (m_shownFolder) ShowFolder(m_shownFolder);
        },
        m_stateChanged);
    emit busyChanged(false);
}

}  // namespace tessaly::ui
