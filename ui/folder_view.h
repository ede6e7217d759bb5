// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The left pane: the local disk file systems and their folders, loaded one level ahead of what
// the user has expanded, each folder iconed by its fragmentation state.

#include <QTreeWidget>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/fragstate.h"
#include "engine/records.h"
#include "engine/unreadable.h"
#include "platform/mounts.h"
#include "ui/defrag_commands.h"

class QTimer;

namespace tessaly::ui {

class HistoryKeeper;

// What the last whole Analyse of a folder's tree found.
struct AnalyseSummary {
    uint64_t folders = 0;
    uint64_t files = 0;
    uint64_t fragmented = 0;
    uint64_t kept = 0;                        // files in one piece taken from the last kept scan, not mapped again
    std::vector<UnreadableEntry> unreadable;  // real failures only
    // Mount points below, left out as du -x leaves them: not entering /proc is no failure.
    uint64_t otherMounts = 0;
};

class CFolderView : public QTreeWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CFolderView)
public:
    explicit CFolderView(QWidget* parent);
    ~CFolderView() override;  // releases the whole folder model

    // The folder of the selected item; null when nothing is selected.
    [[nodiscard]] FolderNode* GetSelectedFolder() const;
    // Shows a folder's new state on its item, if it has one; a drive keeps its icon. Safe from any
    // thread: the change is carried out on the UI thread, in the order the calls were made.
    void SetFolderIcon(const FolderNode& folder, int state);
    // What the engine's work is given to tell of state changes: SetFolderIcon.
    [[nodiscard]] StateChanged IconUpdates();
    // The folder's item; null while the tree shows none for it.
    [[nodiscard]] QTreeWidgetItem* ItemOf(const FolderNode* folder) const;
    void InsertChildren(QTreeWidgetItem* parent, const FolderList& children);
    // Deletes the item and those below it, and forgets them.
    void DeleteItem(QTreeWidgetItem* item);

    // Reads the list of drives again and lists the selected folder's subtree again, keeping the
    // states and records of the folders still there.
    void Refresh();
    // Only the list of drives: what the mount monitor asks for.
    void RefreshDrives();

    // Selects the folder of this path (ending in "/"), opening the tree down to it; false when no
    // folder of the tree has that path (then the deepest one on the way is selected, if any).
    bool SelectFolderPath(const std::string& path);
    // Opens the tree down to this folder and the folder itself, selecting nothing; false when the
    // tree has no such folder.
    bool ExpandFolderPath(const std::string& path);
    // The open folders, each before those below it, at most this many: for the next start.
    [[nodiscard]] std::vector<std::string> ExpandedFolderPaths(size_t most) const;
    // The last whole Analyse run on this folder; null when none was.
    [[nodiscard]] const AnalyseSummary* LastAnalyseOf(const FolderNode* folder) const;
    // The last Analyse run on this folder was cancelled, and no whole one covered it since.
    [[nodiscard]] bool AnalyseCancelledOn(const FolderNode* folder) const;
    // Lists, counts and analyses names beginning with "." or not; lists the shown levels again.
    void SetHiddenEntries(bool on);

    // Where each whole Analyse is kept, and its changes worked out; none keeps nothing.
    void SetHistory(HistoryKeeper* history) { m_history = history; }
    // A scan opened from a history store: a root of its own, after the disks, shown as it was
    // saved; Analyse, Defrag and the Volume Map do not act on it.
    void AddSavedRoot(std::unique_ptr<FolderNode> root);

    // Both act on the selected folder; nothing without one, nor on a saved scan's.
    // full: every file is mapped again, not only those that may have changed since the last scan.
    void OnAnalyse(bool full = false);
    void OnDefragFolder();
    // What answers Defrag Folder's question; the question box unless tests answer it.
    void SetDefragConfirmation(DefragConfirmation confirm) { m_confirmDefrag = std::move(confirm); }
    // The programs Defrag Folder offers the files refused for permission to; the real ones unless
    // tests give stand-ins.
    void SetElevatedPrograms(ElevatedPrograms programs) { m_elevated = std::move(programs); }
    // Selects the record's folder, opening the tree down to it.
    void SelectRecord(const FileRecord* record);

    // A disk's device, file system, size and free space, one a line, as its tooltip shows them;
    // what cannot be read is left out (all of it for a saved scan's root).
    [[nodiscard]] static QString DriveDetails(const FolderNode& root);
    // What a folder's marker says: its tooltip's and a screen reader's words; empty for a folder
    // without one.
    [[nodiscard]] static QString MarkerText(int state);
    // Offers to analyse the selected folder again when its records lack hidden entries that are
    // listed now; true when it was analysed.
    bool OfferHiddenAnalyse();

    // The image-list index an item shows (0 to 6, in the order of the members below).
    [[nodiscard]] static int ImageOf(const QTreeWidgetItem* item);
    [[nodiscard]] static FolderNode* NodeOf(const QTreeWidgetItem* item);

    int m_iconDrive = -1;
    int m_iconFolder = -1;
    int m_iconFolderBlue = -1;
    int m_iconFolderRed = -1;
    int m_iconOpen = -1;
    int m_iconOpenRed = -1;
    int m_iconOpenBlue = -1;

signals:
    // The folder whose entries the list is to show: another one was selected, or the selected
    // one was measured or listed again. Null when nothing is selected.
    void folderSelected(tessaly::FolderNode* folder);
    // Before a scan frees records that the list may be showing.
    void recordsReleasing();
    // Analyse or Defrag Folder began (true) or ended (false).
    void busyChanged(bool busy);
    // Volume Map chosen in the folder's context menu.
    void volumeMapRequested();

protected:
    void showEvent(QShowEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index, const QEvent* event) const override;

private:
    void OnShowWindow();
    // Opens the items down to the deepest folder of the tree on the way to path; null when path
    // lies on no disk of the tree.
    FolderNode* OpenDownTo(const std::string& path);
    void OnItemExpanded(QTreeWidgetItem* item);
    void OnItemCollapsed(QTreeWidgetItem* item);
    void OnMountsChanged();
    void RelistSubtree(FolderNode* node);
    // Takes the items of folders that are going out of the tree, moving the selection to the
    // nearest item that stays, then deletes the nodes.
    void RemoveFolders(std::vector<FolderNode*> nodes);
    void OnSelChanged();
    void OnRClick(QTreeWidgetItem* hit, QPoint globalPos);
    void SetImage(QTreeWidgetItem* item, int index);
    // Scrolls to the item both ways, its name in sight however deep it lies.
    void ScrollIntoSight(QTreeWidgetItem* item);
    void SetFolderIconNow(QTreeWidgetItem* item, int state);
    // A new item for the folder, known to ItemOf.
    QTreeWidgetItem* NewItem(FolderNode* node);

    std::vector<QIcon> m_imageList;
    // Each folder's item, for the engine's reports, which name folders: the model knows no views.
    // UI thread only; an item leaves it when it is deleted.
    std::unordered_map<const FolderNode*, QTreeWidgetItem*> m_items;
    QTreeWidgetItem* m_prevSelection = nullptr;  // selected when the last selection change was handled
    bool m_setUp = false;                        // this view ran the one-time set-up
    std::unique_ptr<platform::MountMonitor> m_mounts;
    QTimer* m_mountsSettle = nullptr;                            // one refresh for a burst of mount-table changes
    std::unordered_map<std::string, AnalyseSummary> m_analyses;  // by the top folder's path
    std::unordered_set<std::string> m_cancelled;                 // top folders' paths
    DefragConfirmation m_confirmDefrag;                          // empty: the question box
    ElevatedPrograms m_elevated;
    HistoryKeeper* m_history = nullptr;
    std::vector<std::unique_ptr<FolderNode>> m_savedRoots;  // after the items: their nodes
};

}  // namespace tessaly::ui
