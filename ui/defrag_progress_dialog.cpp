// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/defrag_progress_dialog.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include "ui/dialog_units.h"

namespace tessaly::ui {

namespace {
// Steps of the bar within one file, so a large file's move shows as it goes.
constexpr int kStepsPerFile = 100;
}  // namespace

// The base class creates Cancel; this adds the bar and the line of text. Every position is
// absolute, in dialog units of the dialog's own font, so the size is fixed. Both new widgets
// belong to the dialog as their Qt parent.
CDefragProgressDlg::CDefragProgressDlg(QWidget* parent) : CWorkerDialog(parent) {
    setObjectName(QStringLiteral("dialog%1").arg(IDD_DEFRAG_PROGRESS));
    const DialogUnits units(font());
    setFixedSize(units.Size(186, 49));
    m_cancel->setObjectName(QString::number(IDC_DEFRAG_CANCEL));
    m_cancel->setGeometry(units.Rect(7, 28, 50, 14));
    m_progress = new QProgressBar(this);
    m_progress->setObjectName(QString::number(IDC_DEFRAG_PROGRESS));
    m_progress->setGeometry(units.Rect(7, 7, 172, 14));
    m_progress->setTextVisible(false);
    m_text = new QLabel(QStringLiteral("Static"), this);
    m_text->setObjectName(QString::number(IDC_DEFRAG_TEXT));
    m_text->setTextFormat(Qt::PlainText);
    m_text->setAlignment(Qt::AlignRight | Qt::AlignTop);
    m_text->setGeometry(units.Rect(63, 33, 113, 8));
}

// Destroying a std::thread that is still joinable ends the program, so a worker that DoModal did
// not get to join is joined here.
CDefragProgressDlg::~CDefragProgressDlg() {
    if (m_worker.joinable()) m_worker.join();
}

// PostClose is the worker's last step, after work has returned. The join after exec() means that
// whatever work wrote through its captured references is complete when the caller reads it.
void CDefragProgressDlg::DoModal(std::function<void(CDefragProgressDlg&)> work) {
    Arm();
    m_progress->setValue(m_progress->minimum());
    m_worker = std::thread([this, work = std::move(work)] {
        work(*this);
        PostClose();
    });
    exec();
    m_worker.join();
}

void CDefragProgressDlg::SetTitle(const QString& title) {
    OnUiThread([this, &title] { setWindowTitle(title); });
}

void CDefragProgressDlg::ShowFile(int index, int total, const QString& name, double fraction) {
    OnUiThread([&] {
        // Index 2 of 5 with fraction 0.5 gives the range 0 to 500 and the value 250. A total of 0
        // still gets a real range, because Qt shows 0 to 0 as a busy bar.
        m_progress->setRange(0, std::max(1, total) * kStepsPerFile);
        m_progress->setValue(index * kStepsPerFile + static_cast<int>(std::clamp(fraction, 0.0, 1.0) * kStepsPerFile));
        ShowLine(name, index, total);
        // This runs many times for one file as its bytes move, but the signal goes out only when
        // the index changes.
        if (index != m_shownIndex) {
            m_shownIndex = index;
            emit fileStarted(index);
        }
    });
}

void CDefragProgressDlg::ShowCheck(int index, int total) {
    OnUiThread([&] {
        m_progress->setRange(0, std::max(1, total));
        m_progress->setValue(index);
        ShowLine(tr("Looking for shared data"), index, total);
    });
}

bool CDefragProgressDlg::Ask(const QString& question) {
    // Capturing this local by reference works because OnUiThread waits until the box has been
    // answered.
    bool yes = false;
    OnUiThread([&] {
        yes = QMessageBox::question(this, QStringLiteral("Tessaly"), question, QMessageBox::Yes | QMessageBox::No,
                                    QMessageBox::No) == QMessageBox::Yes;
    });
    return yes;
}

// The label is one short line: the count always shows, the rest as much as fits.
void CDefragProgressDlg::ShowLine(const QString& what, int index, int total) {
    const QString count = QStringLiteral("%1 / %2").arg(index + 1).arg(total);
    // The count's width is set aside first, so a long name loses its middle and never the count;
    // the tooltip keeps the whole name.
    const int room = m_text->width() - m_text->fontMetrics().horizontalAdvance(count + QStringLiteral("  "));
    const QString shown = m_text->fontMetrics().elidedText(what, Qt::ElideMiddle, std::max(0, room));
    m_text->setText(shown.isEmpty() ? count : shown + QStringLiteral("  ") + count);
    m_text->setToolTip(what);
}

}  // namespace tessaly::ui
