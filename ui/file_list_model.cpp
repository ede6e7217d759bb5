// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/file_list_model.h"

#include <algorithm>

#include "engine/record_order.h"
#include "engine/subtree.h"
#include "history/scans.h"
#include "text/list_texts.h"
#include "text/text.h"
#include "ui/engine_text.h"
#include "ui/history_keeper.h"
#include "ui/verdict_text.h"

namespace tessaly::ui {

namespace {
// Column numbers run from 0 to 11, so kColumnVerdict, at 11, is the last. A new column must raise
// this count, or the bounds checks in data() and headerData() turn it away.
constexpr int kColumns = 12;  // the six of the list, Change and the answers
// Columns that show figures go right. This leans on the column constants being numbered in order:
// of those beyond the first six, 7 to 10 are right-aligned, while Change at 6 and the verdict at
// 11 are words and stay left.
bool IsRightAligned(int column) {
    return (column >= kColumnSize && column <= kColumnFragments) ||
           (column >= kColumnExtraRead && column < kColumnVerdict);
}
}  // namespace

FileListModel::FileListModel(QObject* parent) : QAbstractTableModel(parent) {}

// Emits no signal, so cells already painted show the new icons only when the view next asks for
// them.
void FileListModel::SetIcons(QIcon file, QIcon folder) {
    m_iconFile = std::move(file);
    m_iconFolder = std::move(folder);
}

// The answers held for the old records are dropped before the new ones come in. The current filter
// stays in force and is applied to the new records inside the reset, so a view never sees m_rows
// half changed. A reset invalidates persistent indexes, so selections do not survive this call.
void FileListModel::SetRecords(std::vector<FileRecord*> records, const FolderNode* top) {
    beginResetModel();
    m_answers.Forget();
    m_all = std::move(records);
    m_top = top;
    ApplyFilter();
    endResetModel();
}

void FileListModel::SetFilter(const QString& text) {
    // The same text again must not cause a reset, which would cost the view its selection for
    // nothing.
    if (text == m_filter) return;
    beginResetModel();
    m_filter = text;
    ApplyFilter();
    endResetModel();
}

// Rebuilds m_rows from m_all, never from the rows shown before, so a shortened filter brings
// records back. The order of m_all carries over. Signals nothing itself: callers wrap it in a
// model reset.
void FileListModel::ApplyFilter() {
    if (m_filter.isEmpty()) {
        m_rows = m_all;
        return;
    }
    m_rows.clear();
    // The name as the list shows it: what the user sees is what the filter reads.
    for (FileRecord* record : m_all) {
        if (QString::fromStdString(EscapeForDisplay(record->name)).contains(m_filter, Qt::CaseInsensitive)) {
            m_rows.push_back(record);
        }
    }
}

// The pointer is borrowed and must stay valid until another call replaces it, as data() and Sort()
// read through it.
void FileListModel::SetChanges(const history::RecordChanges* changes) {
    // Said by the SetRecords that follows: the rows held until then may be records already freed.
    m_changes = changes;
}

// A layout change rather than a reset, so that selections survive: the record under each
// persistent index is noted, the rows are sorted, and each index is then moved to its record's new
// row.
void FileListModel::Sort(int column, bool descending) {
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // Read only after the signal above, because views and selection models may create persistent
    // indexes in answer to it.
    const QModelIndexList before = persistentIndexList();
    std::vector<const FileRecord*> heldRecords;
    heldRecords.reserve(static_cast<size_t>(before.size()));
    // Must happen before the sort, while the row numbers still lead to the records they were made
    // for.
    for (const QModelIndex& index : before) heldRecords.push_back(m_rows[static_cast<size_t>(index.row())]);

    // Equal keys keep the order of the sort before, as a user expects of a list sorted again;
    // the records the filter hides keep theirs too, for when it lets them through again.
    const auto sortRows = [this, column, descending](std::vector<FileRecord*>& rows) {
        if (IsAnswerColumn(column)) {
            // By value, each record's read once; a verdict in the order the verdicts are named.
            std::vector<std::pair<double, FileRecord*>> keyed;
            keyed.reserve(rows.size());
            for (FileRecord* record : rows) keyed.emplace_back(AnswerKey(column, *record), record);
            // Only the keys are compared, so ties are not broken by address. Descending swaps the
            // operands instead of reversing the result, which keeps ties in order: keys 2, 5 (A),
            // 5 (B) become 5 (A), 5 (B), 2.
            std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
                return descending ? b.first < a.first : a.first < b.first;
            });
            for (size_t i = 0; i < rows.size(); ++i) rows[i] = keyed[i].second;
            return;
        }
        if (column != kColumnChange) {
            SortFileRecords(rows, column, descending);
            return;
        }
        // In the order the changes are named (new, worse, better, same), then by name.
        SortFileRecords(rows, kColumnName, false);
        auto rank = [this](const FileRecord* record) {
            const history::RecordChanges::Of* of = m_changes ? m_changes->Find(*record) : nullptr;
            // A record with no noted change gets the number of changes as its rank, after the
            // named ones when ascending and before them when descending. Without a comparison all
            // ranks are equal and the name order stands.
            return of ? static_cast<int>(of->change) : static_cast<int>(std::size(history::kAllChanges));
        };
        std::stable_sort(rows.begin(), rows.end(), [&](const FileRecord* a, const FileRecord* b) {
            return descending ? rank(b) < rank(a) : rank(a) < rank(b);
        });
    };
    sortRows(m_rows);
    // With no filter both lists hold the same records, so a copy saves the second sort. With one,
    // m_rows may lack records and must not replace m_all.
    if (m_filter.isEmpty()) {
        m_all = m_rows;
    } else {
        sortRows(m_all);
    }

    if (!before.isEmpty()) {
        std::vector<std::pair<const FileRecord*, int>> newRow;
        newRow.reserve(m_rows.size());
        for (size_t row = 0; row < m_rows.size(); ++row) newRow.emplace_back(m_rows[row], static_cast<int>(row));
        // Ordered by address for the binary search below; a scan of all rows for each index would
        // be slow with a large selection.
        std::sort(newRow.begin(), newRow.end());
        QModelIndexList after;
        after.reserve(before.size());
        for (qsizetype i = 0; i < before.size(); ++i) {
            // Row -1 sorts before every real row, so for a record now at row 7 the search for
            // (record, -1) lands on (record, 7). It is always found, since sorting only reorders
            // m_rows.
            const auto found =
                std::lower_bound(newRow.begin(), newRow.end(),
                                 std::pair<const FileRecord*, int>(heldRecords[static_cast<size_t>(i)], -1));
            after.append(index(found->second, before[i].column()));
        }
        // The two lists are matched by position, and the indexes must be moved before
        // layoutChanged tells the views to use them.
        changePersistentIndexList(before, after);
    }
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// Expects an answer column: any other would fall to the default and be keyed by pieces per GiB.
double FileListModel::AnswerKey(int column, const FileRecord& record) const {
    if (column == kColumnVerdict) return static_cast<double>(m_answers.Of(record).verdict);
    const ReadCost& cost = m_answers.CostOf(record);
    switch (column) {
        case kColumnExtraRead:
            return cost.extraReadSeconds;
        case kColumnSlowdown:
            return cost.Slowdown();
        case kColumnAveragePiece:
            return static_cast<double>(cost.AveragePieceBytes());
        default:
            return cost.PiecesPerGiB();
    }
}

FileRecord* FileListModel::Record(int row) const {
    return row >= 0 && row < rowCount() ? m_rows[static_cast<size_t>(row)] : nullptr;
}

// A linear search of the shown rows; a record hidden by the filter gives -1, like an unknown one.
int FileListModel::RowOf(const FileRecord* record) const {
    const auto found = std::find(m_rows.begin(), m_rows.end(), record);
    return found == m_rows.end() ? -1 : static_cast<int>(found - m_rows.begin());
}

int FileListModel::rowCount(const QModelIndex& parent) const {
    // A table's cells have no children, so a valid parent has no rows.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int FileListModel::columnCount(const QModelIndex& parent) const {
    // Always twelve: the view hides Folder, Change and the answers rather than have the header
    // drop and add a section, which loses its width.
    return parent.isValid() ? 0 : kColumns;
}

QVariant FileListModel::data(const QModelIndex& index, int role) const {
    const FileRecord* record = index.isValid() ? Record(index.row()) : nullptr;
    if (!record || index.column() >= columnCount()) return {};
    switch (role) {
        case Qt::DisplayRole:
            switch (index.column()) {
                case kColumnName:
                    return QString::fromStdString(EscapeForDisplay(record->name));
                // Formatted here, for the rows the view shows: the model keeps values only.
                case kColumnSize:
                    return SizeText(*record);
                case kColumnFrag:
                    return QString::fromStdString(FragPercentText(*record));
                case kColumnFragments:
                    return QString::fromStdString(FragmentsText(*record));
                case kColumnFolder:
                    if (!m_top) return {};
                    return QString::fromStdString(EscapeForDisplay(RelativeFolder(*record, *m_top)));
                case kColumnChange: {
                    const history::RecordChanges::Of* of = m_changes ? m_changes->Find(*record) : nullptr;
                    return of ? HistoryKeeper::ChangeText(*of) : QString();
                }
                case kColumnExtraRead:
                    return ReadTimeText(m_answers.CostOf(*record).extraReadSeconds);
                case kColumnSlowdown:
                    return SlowdownText(m_answers.CostOf(*record).Slowdown());
                case kColumnAveragePiece:
                    return ByteSizeText(m_answers.CostOf(*record).AveragePieceBytes());
                case kColumnPiecesPerGiB:
                    return PiecesPerGiBText(m_answers.CostOf(*record).PiecesPerGiB());
                case kColumnVerdict:
                    return VerdictWord(m_answers.Of(*record).verdict);
                // Eleven of the twelve columns have a case above; the one left is the modification
                // time.
                default:
                    // In the C library's LC_TIME, which Qt sets from the user's environment at start.
                    return QString::fromStdString(FileTimeText(record->modified));
            }
        case Qt::DecorationRole:
            if (index.column() == kColumnName) return record->isFolder ? m_iconFolder : m_iconFile;
            return {};
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::AlignVCenter |
                                       (IsRightAligned(index.column()) ? Qt::AlignRight : Qt::AlignLeft));
        default:
            return {};
    }
}

QVariant FileListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    if (role == Qt::DisplayRole) {
        switch (section) {
            case kColumnChange:
                return tr("Change");
            case kColumnFolder:
                return tr("Folder");
            case kColumnExtraRead:
                return tr("Extra Read Time");
            case kColumnSlowdown:
                return tr("Slowdown");
            case kColumnAveragePiece:
                return tr("Average Piece Size");
            case kColumnPiecesPerGiB:
                return tr("Pieces per GiB");
            case kColumnVerdict:
                return tr("Verdict");
            default:
                // Only the first five columns get here, so the index stays low; the sixth, Folder,
                // has its own heading above.
                return EngineText(kFileListHeadings[static_cast<size_t>(section)]);
        }
    }
    if (role == Qt::ToolTipRole) {
        // What each answer is reckoned from.
        switch (section) {
            case kColumnExtraRead:
                return tr(
                    "What its pieces cost on each whole read, beyond a read of the same bytes in the fewest "
                    "pieces its file system allows");
            case kColumnSlowdown:
                return tr("How many times longer a whole read takes in these pieces than in the fewest");
            case kColumnAveragePiece:
                return tr("Its bytes on the disk divided by its pieces");
            case kColumnPiecesPerGiB:
                return tr("Its pieces for each GiB of its bytes on the disk");
            case kColumnVerdict:
                return tr("Whether defragmenting it is worth it; File Information says why");
            default:
                return {};
        }
    }
    if (role == Qt::TextAlignmentRole) {
        // The same rule as for the cells, so each heading lines up with its values.
        return QVariant::fromValue(Qt::AlignVCenter | (IsRightAligned(section) ? Qt::AlignRight : Qt::AlignLeft));
    }
    return {};
}

}  // namespace tessaly::ui
