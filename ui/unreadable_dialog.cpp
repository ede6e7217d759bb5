// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/unreadable_dialog.h"

#include <QKeyEvent>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "text/text.h"
#include "text/unreadable_text.h"
#include "ui/engine_text.h"

namespace tessaly::ui {

// Lists the entries that could not be read in a two-column table, path and reason, and copies rows
// of it as text. The model keeps only a reference to the caller's vector and makes a cell's text
// each time the view asks, so the vector must stay in place and unchanged while the dialog is up.
// Copied text is read back through the model, so it matches what the table shows. The Copy button
// and the table's copy key both end in CopySelection.
UnreadableModel::UnreadableModel(const std::vector<UnreadableEntry>& entries, QObject* parent)
    : QAbstractTableModel(parent), m_entries(entries) {}

int UnreadableModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: a valid parent is a cell, and cells have no rows beneath them.
    return parent.isValid() ? 0 : static_cast<int>(m_entries.size());
}

int UnreadableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant UnreadableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || role != Qt::DisplayRole || index.row() >= rowCount()) return {};
    const UnreadableEntry& entry = m_entries[static_cast<size_t>(index.row())];
    // Names are bytes; shown escaped, as the tree and the list show them.
    return QString::fromStdString(index.column() == 0 ? EscapeForDisplay(entry.path)
                                                      : UnreadableText(entry, EngineTextLookup()));
}

QVariant UnreadableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return section == 0 ? tr("Path") : tr("Reason");
}

CUnreadableDlg::CUnreadableDlg(const std::vector<UnreadableEntry>& entries, const QString& place, QWidget* parent)
    : QDialog(parent), m_table(new QTableView(this)), m_model(new UnreadableModel(entries, this)) {
    setWindowTitle(tr("Unreadable Entries"));
    auto* layout = new QVBoxLayout(this);
    // Both arguments go into one arg call, so a folder name that itself holds %2 is left as it is.
    auto* heading = new QLabel(
        entries.empty()
            ? tr("The last Analyse of %1 read every entry.").arg(place)
            : tr("Entries the last Analyse of %1 could not read: %2").arg(place, LocaleNumber(entries.size())),
        this);
    // A folder name may look like markup, and a label left to detect the format could render it as
    // such.
    heading->setTextFormat(Qt::PlainText);
    heading->setWordWrap(true);
    layout->addWidget(heading);

    m_table->setModel(m_model);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setWordWrap(false);
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->horizontalHeader()->setStretchLastSection(true);
    // Set after setModel, since the header has no column to size before that; 36 of the 60 widths
    // the dialog opens with go to the path.
    m_table->setColumnWidth(0, fontMetrics().horizontalAdvance(QLatin1Char('W')) * 36);
    m_table->setTabKeyNavigation(false);
    layout->addWidget(m_table);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    QPushButton* copy = buttons->addButton(tr("&Copy"), QDialogButtonBox::ActionRole);
    // Otherwise Enter could press Copy, as push buttons in a dialog are auto-default.
    copy->setAutoDefault(false);
    connect(copy, &QPushButton::clicked, this, &CUnreadableDlg::CopySelection);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // The table's own Ctrl+C copies one cell; here it copies whole rows.
    m_table->installEventFilter(this);

    const int w = fontMetrics().horizontalAdvance(QLatin1Char('W'));
    resize(w * 60, fontMetrics().height() * 24);
}

bool CUnreadableDlg::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees the key before the table does; returning true keeps the table from then
    // copying its one cell over the clipboard.
    if (watched == m_table && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->matches(QKeySequence::Copy)) {
        CopySelection();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

QString CUnreadableDlg::SelectionText() const {
    // The selection need not come in table order, so the rows are sorted: picked as 5 then 2, they
    // are copied as 2 then 5.
    QModelIndexList rows = m_table->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    QString text;
    const auto line = [&](int row) {
        text += m_model->index(row, 0).data().toString() + QLatin1Char('\t') +
                m_model->index(row, 1).data().toString() + QLatin1Char('\n');
    };
    if (rows.isEmpty()) {
        for (int row = 0; row < m_model->rowCount(); ++row) line(row);
    } else {
        for (const QModelIndex& index : rows) line(index.row());
    }
    return text;
}

void CUnreadableDlg::CopySelection() const { QGuiApplication::clipboard()->setText(SelectionText()); }

}  // namespace tessaly::ui
