// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The entries an Analyse could not read, with their reasons: a plain table that can be copied.

#include <QAbstractTableModel>
#include <QDialog>
#include <vector>

#include "engine/unreadable.h"

class QTableView;

namespace tessaly::ui {

class UnreadableModel : public QAbstractTableModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(UnreadableModel)
public:
    // entries must outlive the model.
    UnreadableModel(const std::vector<UnreadableEntry>& entries, QObject* parent);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    const std::vector<UnreadableEntry>& m_entries;
};

class CUnreadableDlg : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CUnreadableDlg)
public:
    // place names the analysed folder in the title; entries must outlive the dialog.
    CUnreadableDlg(const std::vector<UnreadableEntry>& entries, const QString& place, QWidget* parent);

    [[nodiscard]] QTableView* Table() const { return m_table; }
    // The selected rows (every row when none is selected) as lines of path, tab, reason.
    [[nodiscard]] QString SelectionText() const;
    void CopySelection() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QTableView* m_table;
    UnreadableModel* m_model;
};

}  // namespace tessaly::ui
