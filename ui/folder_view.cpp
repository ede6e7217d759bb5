// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/folder_view.h"

#include <QApplication>
#include <algorithm>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QHeaderView>
#include <QScrollBar>
#include <QMenu>
#include <QMessageBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QPushButton>
#include <QToolTip>
#include <sys/statvfs.h>

#include "engine/analysis.h"
#include "engine/record_order.h"
#include "engine/subtree.h"
#include "engine/volumes.h"
#include "text/text.h"
#include "ui/analyse_dialog.h"
#include "ui/defrag_commands.h"
#include "ui/elided_tooltip.h"
#include "ui/engine_text.h"
#include "ui/focus_look.h"
#include "ui/history_keeper.h"
#include "ui/icons.h"
#include "ui/keys.h"
#include "ui/process_state.h"
#include "ui/resource.h"

namespace tessaly::ui {

bool g_treeFirstShow = true;

namespace {

constexpr int kNodeRole = Qt::UserRole;
constexpr int kImageRole = Qt::UserRole + 1;

// Children sort by their names as the engine compares them: case folded to lower case.
class FolderItem : public QTreeWidgetItem {
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override {
        const FolderNode* mine = CFolderView::NodeOf(this);
        const FolderNode* theirs = CFolderView::NodeOf(&other);
        if (!mine || !theirs) return QTreeWidgetItem::operator<(other);
        return CompareNamesNoCase(mine->GetDisplayName(), theirs->GetDisplayName()) < 0;
    }
};

// The mount that holds path: the one whose mount point is the longest start of it.
const platform::Mount* MountHolding(const std::vector<platform::Mount>& mounts, const std::string& path) {
    const platform::Mount* best = nullptr;
    for (const platform::Mount& mount : mounts) {
        if (path.starts_with(mount.root) && (!best || mount.root.size() > best->root.size())) best = &mount;
    }
    return best;
}

}  // namespace

QTreeWidgetItem* CFolderView::NewItem(FolderNode* node) {
    const QString text = node->GetParent() || node->IsSaved()
                             ? QString::fromStdString(EscapeForDisplay(node->GetDisplayName()))
                             : DriveName(*node);  // a saved scan's top is named by when and where
    auto* item = new FolderItem(QStringList(text));
    item->setData(0, kNodeRole, QVariant::fromValue(reinterpret_cast<quintptr>(node)));
    // A disk says what it is to a screen reader as its tooltip does to the eye.
    if (!node->GetParent()) item->setData(0, Qt::AccessibleDescriptionRole, DriveDetails(*node));
    m_items[node] = item;
    return item;
}

QTreeWidgetItem* CFolderView::ItemOf(const FolderNode* folder) const {
    const auto found = m_items.find(folder);
    return found == m_items.end() ? nullptr : found->second;
}

void CFolderView::DeleteItem(QTreeWidgetItem* item) {
    // The items below it go with it.
    std::vector<const QTreeWidgetItem*> pending{item};
    while (!pending.empty()) {
        const QTreeWidgetItem* at = pending.back();
        pending.pop_back();
        if (const auto found = m_items.find(NodeOf(at)); found != m_items.end() && found->second == at) {
            m_items.erase(found);
        }
        for (int i = 0; i < at->childCount(); ++i) pending.push_back(at->child(i));
    }
    delete item;
}

CFolderView::CFolderView(QWidget* parent) : QTreeWidget(parent) {
    setColumnCount(1);
    // Hidden, but what a screen reader calls the column.
    setHeaderLabel(tr("Folders"));
    setHeaderHidden(true);
    setAccessibleName(tr("Folders"));
    setAccessibleDescription(tr("The local disks and their folders. %1. %2.")
                                 .arg(MarkerText(kHoldsFragmented), MarkerText(kFragmentedBelow)));
    setWhatsThis(accessibleDescription());
    ShowFocusInSelection(*this);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setUniformRowHeights(true);
    // The column as wide as its widest shown row, so that a deep folder scrolls into sight
    // rather than ending as an elided stub; uniform rows keep the measuring cheap.
    header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    header()->setStretchLastSection(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setIconSize(QSize(16, 16));
    setRootIsDecorated(true);
    setItemsExpandable(true);
    setExpandsOnDoubleClick(true);
    connect(this, &QTreeWidget::itemExpanded, this, &CFolderView::OnItemExpanded);
    // Collapsing loads as expanding does: a child without subfolders is listed afresh each time,
    // so one made in it since then gets its expand button.
    connect(this, &QTreeWidget::itemCollapsed, this, &CFolderView::OnItemExpanded);
    connect(this, &QTreeWidget::itemCollapsed, this, &CFolderView::OnItemCollapsed);
    connect(this, &QTreeWidget::itemSelectionChanged, this, &CFolderView::OnSelChanged);
}

CFolderView::~CFolderView() {
    // No handler may run while the items go, and no scan may reach a tree that is gone.
    // The accessibility cache hears of the view's end by destroyed(), which the disconnect cuts: a
    // view made later at this address would otherwise get this one's stale interface.
    ForgetAccessibleInterface(*this);
    disconnect(this, nullptr, nullptr, nullptr);
    if (m_setUp) g_treeFirstShow = true;
    m_prevSelection = nullptr;
    clear();
    m_items.clear();
    g_volumes.DeleteRoots();
    m_savedRoots.clear();
}

void CFolderView::AddSavedRoot(std::unique_ptr<FolderNode> root) {
    QTreeWidgetItem* item = NewItem(root.get());
    SetImage(item, m_iconDrive);
    addTopLevelItem(item);
    InsertChildren(item, root->GetSubfoldersAsListed());
    m_savedRoots.push_back(std::move(root));
    setCurrentItem(item);
    expandItem(item);
}

FolderNode* CFolderView::NodeOf(const QTreeWidgetItem* item) {
    return item ? reinterpret_cast<FolderNode*>(item->data(0, kNodeRole).value<quintptr>()) : nullptr;
}

int CFolderView::ImageOf(const QTreeWidgetItem* item) { return item ? item->data(0, kImageRole).toInt() : -1; }

void CFolderView::showEvent(QShowEvent* event) {
    QTreeWidget::showEvent(event);
    if (g_treeFirstShow) OnShowWindow();
}

void CFolderView::OnShowWindow() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    g_treeFirstShow = false;
    m_setUp = true;

    const std::pair<int*, int> icons[] = {
        {&m_iconDrive, IDI_DRIVE},          {&m_iconFolder, IDI_FOLDER}, {&m_iconFolderBlue, IDI_FOLDER_BLUE},
        {&m_iconFolderRed, IDI_FOLDER_RED}, {&m_iconOpen, IDI_OPEN},     {&m_iconOpenRed, IDI_OPEN_RED},
        {&m_iconOpenBlue, IDI_OPEN_BLUE},
    };
    for (const auto& [member, id] : icons) {
        *member = static_cast<int>(m_imageList.size());
        m_imageList.push_back(LoadSmallIcon(id));
    }

    for (FolderNode* root : g_volumes.GetRoots()) {
        QTreeWidgetItem* item = NewItem(root);
        SetImage(item, m_iconDrive);
        addTopLevelItem(item);
        InsertChildren(item, root->GetSubfolders());
    }

    // Disks mounted and unmounted while the program runs come and go by themselves.
    m_mounts = std::make_unique<platform::MountMonitor>();
    if (m_mounts->fd() >= 0) {
        m_mountsSettle = new QTimer(this);
        m_mountsSettle->setSingleShot(true);
        m_mountsSettle->setInterval(200);
        connect(m_mountsSettle, &QTimer::timeout, this, &CFolderView::OnMountsChanged);
        auto* notifier = new QSocketNotifier(m_mounts->fd(), QSocketNotifier::Read, this);
        // Whatever the monitor says of the change, the list of drives is read again: it is cheap,
        // and a change taken with an earlier one must not be missed.
        connect(notifier, &QSocketNotifier::activated, this, [this] {
            m_mounts->Drain();
            m_mountsSettle->start();
        });
    }
    QApplication::restoreOverrideCursor();
}

void CFolderView::OnMountsChanged() {
    // Not while a dialog's work runs on the model: the change waits until it has ended.
    if (QApplication::activeModalWidget() || QApplication::activePopupWidget()) {
        m_mountsSettle->start(500);
        return;
    }
    RefreshDrives();
}

void CFolderView::RefreshDrives() {
    VolumeRegistry::RootChanges changes = g_volumes.RefreshRoots();
    RemoveFolders(std::move(changes.removed));
    const std::list<FolderNode*>& roots = g_volumes.GetRoots();
    for (FolderNode* root : changes.added) {
        const int index = static_cast<int>(std::distance(roots.begin(), std::find(roots.begin(), roots.end(), root)));
        QTreeWidgetItem* item = NewItem(root);
        SetImage(item, m_iconDrive);
        insertTopLevelItem(index, item);
        InsertChildren(item, root->GetSubfolders());
    }
}

void CFolderView::Refresh() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    RefreshDrives();
    // A saved scan is shown as it was saved: nothing of it is listed here.
    if (FolderNode* selected = GetSelectedFolder(); selected && !selected->IsSaved()) {
        // A selected folder removed since: from the nearest folder above it that is still there.
        FolderNode* from = selected;
        while (from->GetParent() && !QFileInfo(QString::fromStdString(from->GetPath())).isDir())
            from = from->GetParent();
        RelistSubtree(from);
        if (FolderNode* now = GetSelectedFolder()) emit folderSelected(now);
    }
    QApplication::restoreOverrideCursor();
}

void CFolderView::RelistSubtree(FolderNode* node) {
    QTreeWidgetItem* item = ItemOf(node);
    FolderList removed;
    const std::vector<FolderNode*> added = node->RefreshSubfolders(removed);
    std::vector<FolderNode*> gone;
    for (auto& child : removed) gone.push_back(child.release());
    RemoveFolders(std::move(gone));
    // New folders get items where their siblings have them; elsewhere expanding inserts them.
    if (item && (item->childCount() > 0 || item->isExpanded())) {
        for (FolderNode* child : added) {
            QTreeWidgetItem* childItem = NewItem(child);
            item->addChild(childItem);
            SetFolderIconNow(childItem, child->GetState());
            if (item->isExpanded() || !item->parent()) InsertChildren(childItem, child->GetSubfolders());
        }
        item->sortChildren(0, Qt::AscendingOrder);
    }
    // A folder that took a fragmented subtree with it changes its parents' state.
    if (!removed.empty()) UpdateFragState(node, IconUpdates());
    for (const auto& child : node->GetSubfolders()) {
        if (std::find(added.begin(), added.end(), child.get()) != added.end()) continue;
        QTreeWidgetItem* childItem = ItemOf(child.get());
        // Only what was listed before needs listing again; the rest is listed when it is opened.
        if (childItem && childItem->childCount() > 0) RelistSubtree(child.get());
    }
}

void CFolderView::RemoveFolders(std::vector<FolderNode*> nodes) {
    if (nodes.empty()) return;
    for (FolderNode* node : nodes) {
        QTreeWidgetItem* item = ItemOf(node);
        if (!item) continue;
        // The selection moves to the nearest item that stays, as when the user collapses.
        const QList<QTreeWidgetItem*> selection = selectedItems();
        QTreeWidgetItem* selected = selection.isEmpty() ? nullptr : selection.first();
        bool inside = false;
        for (QTreeWidgetItem* at = selected; at; at = at->parent()) inside |= at == item;
        if (inside) {
            if (item->parent()) {
                setCurrentItem(item->parent());
            } else {
                // A drive that went with the selection: nothing is selected and the list is empty.
                blockSignals(true);
                setCurrentItem(nullptr);
                clearSelection();
                blockSignals(false);
                m_prevSelection = nullptr;
                emit folderSelected(nullptr);
            }
        }
        for (QTreeWidgetItem* at = m_prevSelection; at; at = at->parent()) {
            if (at == item) m_prevSelection = nullptr;
        }
        DeleteItem(item);
    }
    for (FolderNode* node : nodes) delete node;
}

void CFolderView::OnItemCollapsed(QTreeWidgetItem* item) {
    // No command may act on a folder the user cannot see.
    const QList<QTreeWidgetItem*> selected = selectedItems();
    for (QTreeWidgetItem* at = selected.isEmpty() ? nullptr : selected.first(); at; at = at->parent()) {
        if (at->parent() == item) {
            setCurrentItem(item);
            return;
        }
    }
}

void CFolderView::InsertChildren(QTreeWidgetItem* parent, const FolderList& children) {
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(children.size()));
    for (const auto& child : children) {
        QTreeWidgetItem* item = NewItem(child.get());
        items.append(item);
    }
    parent->addChildren(items);
    for (const auto& child : children) {
        SetFolderIconNow(ItemOf(child.get()), child->GetState());
    }
    parent->sortChildren(0, Qt::AscendingOrder);
}

void CFolderView::SetImage(QTreeWidgetItem* item, int index) {
    item->setData(0, kImageRole, index);
    item->setIcon(0, m_imageList[static_cast<size_t>(index)]);
    if (index == m_iconDrive) return;
    const int state = index == m_iconFolderRed || index == m_iconOpenRed     ? kHoldsFragmented
                      : index == m_iconFolderBlue || index == m_iconOpenBlue ? kFragmentedBelow
                                                                             : kClean;
    item->setData(0, Qt::AccessibleDescriptionRole, MarkerText(state));
}

QString CFolderView::MarkerText(int state) {
    if (state == kHoldsFragmented) return tr("Red check mark: holds fragmented entries");
    if (state == kFragmentedBelow) return tr("Blue check mark: fragmented entries in the folders below");
    return {};
}

QString CFolderView::DriveDetails(const FolderNode& root) {
    const std::string& path = root.GetPath();
    // A saved scan's disk is not this machine's, whatever its path names here.
    if (root.IsSaved()) return QString::fromStdString(EscapeForDisplay(root.GetDisplayName()));
    QStringList lines{DriveName(root)};
    const std::vector<platform::Mount> mounts = platform::Mounts();
    if (const platform::Mount* mount = MountHolding(mounts, path)) {
        if (!mount->source.empty()) {
            lines << tr("Device: %1").arg(QString::fromStdString(EscapeForDisplay(mount->source)));
        }
        lines << tr("File system: %1").arg(QString::fromStdString(mount->fsType));
    }
    struct statvfs space {};
    if (statvfs(path.c_str(), &space) == 0 && space.f_blocks > 0) {
        const uint64_t unit = space.f_frsize ? space.f_frsize : space.f_bsize;
        lines << tr("Size: %1, %2 free")
                     .arg(ByteSizeText(static_cast<uint64_t>(space.f_blocks) * unit),
                          ByteSizeText(static_cast<uint64_t>(space.f_bavail) * unit));
    }
    return lines.join(QLatin1Char('\n'));
}

void CFolderView::SetFolderIcon(const FolderNode& folder, int state) {
    if (QThread::currentThread() != thread()) {
        // Posted, not waited for: the worker's calls arrive in the order it made them, ahead of
        // anything it posts later (its close included), and a wait per folder slowed the walk.
        // The item is looked up when the call arrives: only this thread adds and deletes items.
        QMetaObject::invokeMethod(
            this, [this, node = &folder, state] { SetFolderIconNow(ItemOf(node), state); }, Qt::QueuedConnection);
        return;
    }
    SetFolderIconNow(ItemOf(&folder), state);
}

StateChanged CFolderView::IconUpdates() {
    return [this](const FolderNode& folder, int state) { SetFolderIcon(folder, state); };
}

void CFolderView::SetFolderIconNow(QTreeWidgetItem* item, int state) {
    // A drive keeps its icon whatever its state.
    if (!item || !item->parent() || m_imageList.empty()) return;
    const QList<QTreeWidgetItem*> selection = selectedItems();
    int index;
    if (!selection.isEmpty() && selection.first() == item) {
        index = state == kFragmentedBelow ? m_iconOpenBlue : state == kHoldsFragmented ? m_iconOpenRed : m_iconOpen;
    } else {
        index = state == kFragmentedBelow   ? m_iconFolderBlue
                : state == kHoldsFragmented ? m_iconFolderRed
                                            : m_iconFolder;
    }
    SetImage(item, index);
}

FolderNode* CFolderView::GetSelectedFolder() const {
    const QList<QTreeWidgetItem*> selected = selectedItems();
    return selected.isEmpty() ? nullptr : NodeOf(selected.first());
}

QItemSelectionModel::SelectionFlags CFolderView::selectionCommand(const QModelIndex& index, const QEvent* event) const {
    // A tree always keeps a selected folder once one was chosen: neither Ctrl+click nor a click
    // beside the items clears it.
    if (!index.isValid()) return QItemSelectionModel::NoUpdate;
    QItemSelectionModel::SelectionFlags flags = QTreeWidget::selectionCommand(index, event);
    if (flags & (QItemSelectionModel::Deselect | QItemSelectionModel::Toggle)) return QItemSelectionModel::NoUpdate;
    return flags;
}

void CFolderView::OnItemExpanded(QTreeWidgetItem* item) {
    FolderNode* node = NodeOf(item);
    if (!node) return;
    for (const auto& child : node->GetSubfolders()) {
        QTreeWidgetItem* childItem = ItemOf(child.get());
        if (childItem && childItem->childCount() == 0) InsertChildren(childItem, child->GetSubfolders());
    }
}

void CFolderView::OnSelChanged() {
    const QList<QTreeWidgetItem*> selected = selectedItems();
    QTreeWidgetItem* current = selected.isEmpty() ? nullptr : selected.first();
    if (current == m_prevSelection) return;
    if (const FolderNode* previous = NodeOf(m_prevSelection); previous && previous->GetParent()) {
        SetFolderIconNow(m_prevSelection, previous->GetState());
    }
    m_prevSelection = current;
    FolderNode* folder = GetSelectedFolder();
    if (!folder) return;
    emit folderSelected(folder);
    if (folder->GetParent()) SetFolderIconNow(current, folder->GetState());
}

void CFolderView::mousePressEvent(QMouseEvent* event) {
    // A right click selects its folder only once its menu has closed.
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    QTreeWidget::mousePressEvent(event);
}

bool CFolderView::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QTreeWidgetItem* item = itemAt(help->pos());
        const FolderNode* node = NodeOf(item);
        // A disk tells what it is, as a disk tool does; a marked folder what its mark means.
        const QString about = !node                ? QString()
                              : !node->GetParent() ? DriveDetails(*node)
                                                   : MarkerText(node->GetState());
        if (!about.isEmpty()) {
            const QString name = item->text(0);
            QToolTip::showText(help->globalPos(), about.startsWith(name) ? about : name + QLatin1Char('\n') + about,
                               viewport(), visualItemRect(item));
            return true;
        }
        // Names and paths cut short by their column show whole in their tooltip.
        return ShowElidedText(*this, *help);
    }
    return QTreeWidget::viewportEvent(event);
}

void CFolderView::contextMenuEvent(QContextMenuEvent* event) {
    // A right click opens the menu at the item it hit; the keyboard's menu keys are handled as
    // keys, below.
    if (event->reason() != QContextMenuEvent::Mouse) return;
    OnRClick(itemAt(event->pos()), event->globalPos());
}

void CFolderView::keyPressEvent(QKeyEvent* event) {
    if (IsContextMenuKey(*event)) {
        // At the current item, not at the mouse.
        if (QTreeWidgetItem* current = currentItem()) {
            scrollToItem(current);
            OnRClick(current, viewport()->mapToGlobal(visualItemRect(current).bottomLeft()));
        }
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void CFolderView::OnRClick(QTreeWidgetItem* hit, QPoint globalPos) {
    if (!hit) return;
    const FolderNode* node = NodeOf(hit);

    // The menu's own items: its graying follows the right-clicked folder, not the selection.
    QMenu menu(this);
    QAction* analyse = menu.addAction(tr("&Analyse"));
    menu.addSeparator();
    QAction* defrag = menu.addAction(tr("Defrag &Folder"));
    if (node && node->GetState() == kClean) defrag->setEnabled(false);
    menu.addSeparator();
    QAction* volumeMap = menu.addAction(tr("&Volume Map\u2026"));
    // Another machine's disk, or this one's as it was: nothing here to measure or mend.
    if (node && node->IsSaved()) {
        for (QAction* action : {analyse, defrag, volumeMap}) action->setEnabled(false);
    }
    const QAction* chosen = menu.exec(globalPos);

    setCurrentItem(hit);
    if (!chosen) return;
    // As a command that arrives after the menu's handler has returned, on the folder that is
    // selected by then.
    if (chosen == analyse) QTimer::singleShot(0, this, [this] { OnAnalyse(); });
    if (chosen == defrag) QTimer::singleShot(0, this, &CFolderView::OnDefragFolder);
    if (chosen == volumeMap) QTimer::singleShot(0, this, &CFolderView::volumeMapRequested);
}

void CFolderView::OnAnalyse(bool full) {
    // The worker needs a selected folder; without one there is nothing to analyse.
    FolderNode* top = GetSelectedFolder();
    if (!top || top->IsSaved()) return;
    emit busyChanged(true);
    // The scan frees the shown folder's records while the list may still be painted.
    emit recordsReleasing();
    {
        const VolumeHold work(g_volumes, top);
        if (m_history) m_history->Starting(*top, 0, full);
        CAnalyseDlg dialog(top, window(), IconUpdates());
        if (m_history) dialog.SetBaseline(m_history->Whole(), m_history->KeepsScan(*top));
        dialog.DoModal();
        const AnalysisResult& result = dialog.Result();
        if (m_history) m_history->Done(*top, result);
        // A cancelled run leaves the last whole one standing.
        const std::string& topPath = top->GetPath();
        if (result.cancelled) m_cancelled.insert(topPath);
        if (!result.cancelled && result.counted > 0) {
            // A whole run measured every folder below too, cancelled runs there included.
            std::erase_if(m_cancelled, [&](const std::string& path) { return path.starts_with(topPath); });
            AnalyseSummary& last = m_analyses[topPath];
            last.folders = result.folders.size();
            last.files = result.files;
            last.fragmented = result.fragmented;
            last.kept = result.kept;
            last.unreadable.clear();
            last.otherMounts = 0;
            for (const UnreadableEntry& entry : result.unreadable) {
                if (IsReadFailure(entry)) {
                    last.unreadable.push_back(entry);
                } else {
                    ++last.otherMounts;
                }
            }
        }
    }
    if (FolderNode* folder = GetSelectedFolder()) emit folderSelected(folder);
    if (!g_volumes.IsStillMounted(top)) {
        QMessageBox::warning(window(), QStringLiteral("Tessaly"),
                             tr("%1 was unmounted during Analyse: what it shows of that disk is incomplete.")
                                 .arg(DriveName(top->GetRoot())));
        RefreshDrives();
    }
    emit busyChanged(false);
}

void CFolderView::SelectRecord(const FileRecord* record) {
    if (!record || !record->folder) return;
    std::vector<FolderNode*> chain;
    for (FolderNode* node = record->folder; node; node = node->GetParent()) chain.push_back(node);
    // Down from the root: each expansion lists the next level, so the next item exists.
    QTreeWidgetItem* deepest = nullptr;
    for (auto node = chain.rbegin(); node != chain.rend(); ++node) {
        QTreeWidgetItem* item = ItemOf(*node);
        if (!item) break;
        deepest = item;
        if (*node != record->folder) expandItem(item);
    }
    if (!deepest) return;
    setCurrentItem(deepest);
    ScrollIntoSight(deepest);
}

void CFolderView::ScrollIntoSight(QTreeWidgetItem* item) {
    scrollToItem(item);
    // The view scrolls a column, not a row's indent: a deep folder's name would stay right of the
    // pane. The column widens only as the tree lays out, so the name is brought in after that.
    const QPersistentModelIndex index = indexFromItem(item);
    QTimer::singleShot(0, this, [this, index] {
        if (!index.isValid()) return;
        // The width of the rows now shown, and the scroll range that follows from it.
        executeDelayedItemsLayout();
        header()->resizeSections(QHeaderView::ResizeToContents);
        updateGeometries();
        const QRect rect = visualRect(index);
        if (rect.left() < 0 || rect.left() > viewport()->width() / 2) {
            QScrollBar* bar = horizontalScrollBar();
            bar->setValue(bar->value() + rect.left() - 2 * indentation());
        }
    });
}

FolderNode* CFolderView::OpenDownTo(const std::string& path) {
    FolderNode* node = nullptr;
    for (FolderNode* root : g_volumes.GetRoots()) {
        const std::string& rootPath = root->GetPath();
        if (path.compare(0, rootPath.size(), rootPath) == 0 && (!node || rootPath.size() > node->GetPath().size())) {
            node = root;
        }
    }
    if (!node || !ItemOf(node)) return nullptr;
    size_t at = node->GetPath().size();
    while (at < path.size()) {
        const size_t end = path.find('/', at);
        const std::string name = path.substr(at, end - at);
        // Opening an item lists the level below its children, so the next item exists.
        expandItem(ItemOf(node));
        FolderNode* next = nullptr;
        for (const auto& child : node->GetSubfolders()) {
            if (child->GetDisplayName() == name) next = child.get();
        }
        if (!next || !ItemOf(next)) break;
        node = next;
        at = end == std::string::npos ? path.size() : end + 1;
    }
    return node;
}

bool CFolderView::SelectFolderPath(const std::string& path) {
    FolderNode* node = OpenDownTo(path);
    if (!node) return false;
    QTreeWidgetItem* item = ItemOf(node);
    setCurrentItem(item);
    ScrollIntoSight(item);
    return node->GetPath() == path;
}

bool CFolderView::ExpandFolderPath(const std::string& path) {
    FolderNode* node = OpenDownTo(path);
    if (!node || node->GetPath() != path) return false;
    expandItem(ItemOf(node));
    return true;
}

std::vector<std::string> CFolderView::ExpandedFolderPaths(size_t most) const {
    std::vector<std::string> paths;
    std::vector<const QTreeWidgetItem*> pending;
    for (int i = topLevelItemCount() - 1; i >= 0; --i) pending.push_back(topLevelItem(i));
    // Pre-order: a folder before those below it, as they are opened again.
    while (!pending.empty() && paths.size() < most) {
        const QTreeWidgetItem* item = pending.back();
        pending.pop_back();
        const FolderNode* node = NodeOf(item);
        // A saved scan is opened again from the history, not found on this machine's disks.
        if (!item->isExpanded() || (node && node->IsSaved())) continue;
        if (node) paths.push_back(node->GetPath());
        for (int i = item->childCount() - 1; i >= 0; --i) pending.push_back(item->child(i));
    }
    return paths;
}

const AnalyseSummary* CFolderView::LastAnalyseOf(const FolderNode* folder) const {
    if (!folder) return nullptr;
    const auto found = m_analyses.find(folder->GetPath());
    return found == m_analyses.end() ? nullptr : &found->second;
}

bool CFolderView::AnalyseCancelledOn(const FolderNode* folder) const {
    return folder && m_cancelled.contains(folder->GetPath());
}

void CFolderView::SetHiddenEntries(bool on) {
    if (on == HiddenEntries()) return;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    tessaly::SetHiddenEntries(on);
    // Every level shown so far is listed again under the new rule.
    for (int i = 0; i < topLevelItemCount(); ++i) {
        if (FolderNode* root = NodeOf(topLevelItem(i))) RelistSubtree(root);
    }
    // What the last Analyses kept of names left out now goes, and the markers follow.
    if (!on) {
        emit recordsReleasing();
        for (FolderNode* root : g_volumes.GetRoots()) DropUnlistedRecords(*root, IconUpdates());
    }
    if (FolderNode* selected = GetSelectedFolder()) emit folderSelected(selected);
    QApplication::restoreOverrideCursor();
    if (on) OfferHiddenAnalyse();
}

bool CFolderView::OfferHiddenAnalyse() {
    // The list shows what the last Analyse kept: names beginning with "." were not among them.
    FolderNode* folder = GetSelectedFolder();
    if (!folder || folder->IsSaved() || !LacksHiddenEntries(*folder)) return false;
    QMessageBox box(QMessageBox::Question, QStringLiteral("Tessaly"),
                    tr("%1 was analysed without hidden entries, so the list lacks them.").arg(FolderPathText(*folder)),
                    QMessageBox::NoButton, window());
    box.setObjectName(QStringLiteral("hiddenAnalyse"));
    box.setInformativeText(tr("Analyse it again now, hidden entries included?"));
    QPushButton* analyse = box.addButton(tr("&Analyse"), QMessageBox::AcceptRole);
    box.addButton(tr("&Not Now"), QMessageBox::RejectRole);
    box.setDefaultButton(analyse);
    box.exec();
    if (box.clickedButton() != analyse) return false;
    OnAnalyse();
    return true;
}

void CFolderView::OnDefragFolder() {
    FolderNode* folder = GetSelectedFolder();
    if (!folder || folder->IsSaved()) return;
    emit busyChanged(true);
    // The list shows the folder again as soon as the touched folders are measured again, before
    // any dialog's loop could let it paint records that the measuring freed.
    DefragFolder(
        window(), folder,
        [this] {
            if (FolderNode* selected = GetSelectedFolder()) emit folderSelected(selected);
        },
        IconUpdates(), m_confirmDefrag, m_elevated);
    emit busyChanged(false);
}

}  // namespace tessaly::ui
