// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The right pane: the fragmented entries of the folder selected in the tree, five sortable
// columns, and the two counts in the status bar.

#include <QTreeView>
#include <vector>

#include "engine/records.h"
#include "ui/command_target.h"
#include "ui/process_state.h"

namespace tessaly::ui {

class FileListModel;
struct AnalyseSummary;

class CFileView : public QTreeView, public CCmdTarget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CFileView)
public:
    explicit CFileView(QWidget* parent);
    ~CFileView() override;

    // Shows the records of the folder's last scan, in the order the user last chose; scans nothing.
    void ShowFolder(FolderNode* folder);
    // Drops the rows before a scan frees the records they point to; ShowFolder fills them again.
    void ForgetRows();
    // Every fragmented entry of the shown folder's analysed subtree, with a Folder column, or
    // only the folder's own; shows the folder again either way, from the records kept.
    void SetSubfolderEntries(bool on);
    // Makes the record's row the current and only selected one, if it is shown.
    void SelectRecord(const FileRecord* record);
    [[nodiscard]] bool SubfolderEntries() const { return m_subfolderEntries; }
    [[nodiscard]] FolderNode* ShownFolder() const { return m_shownFolder; }
    // No folder selected: no rows, and a status bar with one empty part.
    void ShowNothing();

    // " Analysed 260 folders, 4,020 files: 15 fragmented, 3 unreadable"
    [[nodiscard]] static QString AnalyseSummaryText(const AnalyseSummary& last);

    bool OnCmdMsg(int command, bool execute) override;
    void OnColumnClick(int column);
    void OnFileInfo();
    void OnSelectAll();
    void OnDefragFile();

    [[nodiscard]] FileListModel* Model() const { return m_model; }
    // The selected records, in the list's current order.
    [[nodiscard]] std::vector<FileRecord*> SelectedRecords() const;

    int m_iconFolder = -1;
    int m_iconFile = -1;
    int m_sortColumn = 0;
    int m_sortDescending = 0;

protected:
    void showEvent(QShowEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void OnShowWindow();
    void OnRClick(QPoint globalPos);
    void OpenFileInfo(FileRecord* record);
    void WriteStatusBar(long long fileCount);
    void PlaceFolderColumn();

    FileListModel* m_model;
    FolderNode* m_shownFolder = nullptr;
    bool m_subfolderEntries = false;
    bool m_folderColumnSized = false;
};

}  // namespace tessaly::ui
