// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The rows of the file list: borrowed records of the shown folder, in the list's current order.

#include <QAbstractTableModel>
#include <QIcon>
#include <array>
#include <vector>

#include "engine/records.h"
#include "ui/record_answers.h"

namespace tessaly::history {
struct RecordChanges;
}

namespace tessaly::ui {

// The list's columns beyond the engine's six: what changed since the scan before (View ▸ Compare
// with Previous Scan), and those that answer whether mending an entry is worth it (View ▸
// Columns), off until asked for.
inline constexpr int kColumnChange = 6;
inline constexpr int kColumnExtraRead = 7;
inline constexpr int kColumnSlowdown = 8;
inline constexpr int kColumnAveragePiece = 9;
inline constexpr int kColumnPiecesPerGiB = 10;
inline constexpr int kColumnVerdict = 11;
inline constexpr std::array<int, 5> kAnswerColumns = {kColumnExtraRead, kColumnSlowdown, kColumnAveragePiece,
                                                      kColumnPiecesPerGiB, kColumnVerdict};
[[nodiscard]] constexpr bool IsAnswerColumn(int column) {
    return column >= kColumnExtraRead && column <= kColumnVerdict;
}

class FileListModel : public QAbstractTableModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(FileListModel)
public:
    explicit FileListModel(QObject* parent);

    void SetIcons(QIcon file, QIcon folder);
    // Replaces every row; the records stay owned by their folder. With a top folder, the rows may
    // lie anywhere below it and the sixth column shows each one's folder relative to it (empty
    // without one).
    void SetRecords(std::vector<FileRecord*> records, const FolderNode* top = nullptr);
    // What changed since an earlier scan, for the Change column; null shows it empty. Takes effect
    // with the next SetRecords.
    void SetChanges(const history::RecordChanges* changes);
    [[nodiscard]] const history::RecordChanges* Changes() const { return m_changes; }
    // Reorders the rows; selections and other persistent indexes follow their records.
    void Sort(int column, bool descending);
    // Shows only the records whose name holds this text, case aside (empty: every record); the
    // others stay, for the next filter.
    void SetFilter(const QString& text);
    [[nodiscard]] const QString& Filter() const { return m_filter; }
    // Every record, the filter aside, in the current order.
    [[nodiscard]] const std::vector<FileRecord*>& AllRecords() const { return m_all; }

    // The answers of the rows' records, reckoned as their cells are first shown or sorted.
    [[nodiscard]] RecordAnswers& Answers() const { return m_answers; }

    [[nodiscard]] FileRecord* Record(int row) const;
    [[nodiscard]] int RowOf(const FileRecord* record) const;

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void ApplyFilter();
    // The value an answer column sorts by.
    [[nodiscard]] double AnswerKey(int column, const FileRecord& record) const;

    std::vector<FileRecord*> m_all;
    std::vector<FileRecord*> m_rows;  // those of m_all that the filter lets through
    QString m_filter;
    const FolderNode* m_top = nullptr;
    const history::RecordChanges* m_changes = nullptr;
    mutable RecordAnswers m_answers;
    QIcon m_iconFile;
    QIcon m_iconFolder;
};

}  // namespace tessaly::ui
