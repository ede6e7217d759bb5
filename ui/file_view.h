// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The right pane: the fragmented entries of the folder selected in the tree, five sortable
// columns, and the two counts in the status bar.

#include <QByteArray>
#include <QTreeView>
#include <functional>
#include <vector>

#include "engine/records.h"
#include "ui/process_state.h"

namespace tessaly::history {
struct RecordChanges;
}

namespace tessaly::ui {

class CStatusBar;
class FileListModel;
struct AnalyseSummary;

class CFileView : public QTreeView {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CFileView)
public:
    explicit CFileView(QWidget* parent);
    ~CFileView() override;

    // Shows the records of the folder's last scan, in the order the user last chose; scans nothing.
    void ShowFolder(FolderNode* folder);
    // Drops the rows before a scan frees the records they point to; ShowFolder fills them again.
    void ForgetRows();
    // Lists only the entries whose name holds this text, case aside; empty: all. Kept from folder
    // to folder, as the filter field shows it.
    void SetFilter(const QString& text);
    // Every fragmented entry of the shown folder's analysed subtree, with a Folder column, or
    // only the folder's own; shows the folder again either way, from the records kept.
    void SetSubfolderEntries(bool on);
    // Where the counts are written; none: they are not.
    void SetStatusBar(CStatusBar* bar) { m_statusBar = bar; }
    // The last whole Analyse of a folder's tree, for the status bar's summary.
    using AnalyseLookup = std::function<const AnalyseSummary*(const FolderNode*)>;
    void SetAnalyseLookup(AnalyseLookup lookup) { m_lastAnalyse = std::move(lookup); }
    // Whether the last Analyse of a folder's tree was cancelled, for the status bar.
    using CancelLookup = std::function<bool(const FolderNode*)>;
    void SetCancelLookup(CancelLookup lookup) { m_cancelledAnalyse = std::move(lookup); }
    // Told of the folder states that Defrag's measuring again changes (the tree's icons).
    void SetStateReport(StateChanged report) { m_stateChanged = std::move(report); }
    // What changed in a folder's tree since the scan before its last Analyse; null when unknown.
    using ChangesLookup = std::function<const history::RecordChanges*(const FolderNode*)>;
    void SetChangesLookup(ChangesLookup lookup) { m_changesLookup = std::move(lookup); }
    // A Change column and the changes' counts in the status bar (View ▸ Compare with Previous Scan).
    void SetCompare(bool on);
    [[nodiscard]] bool Compare() const { return m_compare; }
    // An answer column (kAnswerColumns) shown or hidden (View ▸ Columns).
    void SetAnswerColumn(int column, bool shown);
    // The columns' widths, for the next start; restoring keeps what is shown and the sort order.
    [[nodiscard]] QByteArray SaveColumns() const;
    void RestoreColumns(const QByteArray& state);
    // The folder holds no fragmented entry of its own, so its subfolders' are listed.
    [[nodiscard]] bool ShowsSubfoldersOnly() const { return m_fromSubfolders; }
    // Makes the record's row the current and only selected one, if it is shown.
    void SelectRecord(const FileRecord* record);
    [[nodiscard]] bool SubfolderEntries() const { return m_subfolderEntries; }
    [[nodiscard]] FolderNode* ShownFolder() const { return m_shownFolder; }
    // No folder selected: no rows, and a status bar with one empty part.
    void ShowNothing();

    // " Analysed 260 folders, 4,020 files: 15 fragmented, 3 unreadable"
    [[nodiscard]] static QString AnalyseSummaryText(const AnalyseSummary& last);

    // Sorts as a click on that column's header does: the same column again reverses the order.
    void OnColumnClick(int column);
    // The order to use from the next ShowFolder on (the one the user left at the last exit).
    void SetSortOrder(int column, bool descending);
    [[nodiscard]] int SortColumn() const { return m_sortColumn; }
    [[nodiscard]] bool SortDescending() const { return m_sortDescending != 0; }
    void OnFileInfo();
    void OnSelectAll();
    void OnDefragFile();
    // The first selected entry's folder in the desktop's file manager.
    void OnOpenContainingFolder();
    // The selected entries' paths on the clipboard, one a line.
    void OnCopyPath();
    // The rows shown, in their order, as tessaly-report writes CSV; false with a reason in error
    // when the file could not be written (then nothing is left of it).
    bool WriteCsv(const QString& path, QString& error) const;

    [[nodiscard]] FileListModel* Model() const { return m_model; }
    // The selected records, in the list's current order.
    [[nodiscard]] std::vector<FileRecord*> SelectedRecords() const;
    // The first of them, found without walking the rows; null when none is selected.
    [[nodiscard]] FileRecord* FirstSelectedRecord() const;

    int m_iconFolder = -1;
    int m_iconFile = -1;

signals:
    // The selected rows changed, or the rows themselves did.
    void fileSelectionChanged();
    // Defrag File began (true) or ended (false).
    void busyChanged(bool busy);

protected:
    void showEvent(QShowEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnShowWindow();
    // The Change column, as it is shown: as wide as its heading and texts, and in view, the
    // Name column giving up what the columns would take beyond the list's width.
    void FitChangeColumn();
    void OnRClick(QPoint globalPos);
    void OpenFileInfo(FileRecord* record);
    void WriteStatusBar(long long fileCount);
    void ShowSortIndicator();
    void KeepCurrentRow();
    // An answer column's width before the user sets one.
    [[nodiscard]] int AnswerWidth(int column) const;

    FileListModel* m_model;
    int m_sortColumn = 0;
    int m_sortDescending = 0;
    CStatusBar* m_statusBar = nullptr;
    AnalyseLookup m_lastAnalyse;
    CancelLookup m_cancelledAnalyse;
    StateChanged m_stateChanged;
    ChangesLookup m_changesLookup;
    bool m_compare = false;
    QByteArray m_savedColumns;  // restored at the first show
    bool m_setUp = false;       // this view ran the one-time set-up
    FolderNode* m_shownFolder = nullptr;
    bool m_subfolderEntries = false;
    bool m_fromSubfolders = false;
};

}  // namespace tessaly::ui
