#include "ui/defrag_progress_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "ui/dialog_units.h"

namespace tessaly::ui {

namespace {
// Steps of the bar within one file, so a large file's move shows as it goes.
constexpr int kStepsPerFile = 100;
}  // namespace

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

CDefragProgressDlg::~CDefragProgressDlg() {
    if (m_worker.joinable()) m_worker.join();
}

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
        m_progress->setRange(0, std::max(1, total) * kStepsPerFile);
        m_progress->setValue(index * kStepsPerFile + static_cast<int>(std::clamp(fraction, 0.0, 1.0) * kStepsPerFile));
        const QString count = QStringLiteral("%1 / %2").arg(index + 1).arg(total);
        // The label is one short line: the count always shows, the name as much as fits.
        const int room = m_text->width() - m_text->fontMetrics().horizontalAdvance(count + QStringLiteral("  "));
        const QString shown = m_text->fontMetrics().elidedText(name, Qt::ElideMiddle, std::max(0, room));
        m_text->setText(shown.isEmpty() ? count : shown + QStringLiteral("  ") + count);
        m_text->setToolTip(name);
        if (index != m_shownIndex) {
            m_shownIndex = index;
            emit fileStarted(index);
        }
    });
}

}  // namespace tessaly::ui
