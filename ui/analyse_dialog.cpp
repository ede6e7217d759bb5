// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/analyse_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <chrono>

#include "engine/list_texts.h"
#include "ui/dialog_units.h"
#include "ui/engine_text.h"
#include "ui/folder_view.h"

namespace tessaly::ui {

int g_lastPercent = -1;

CAnalyseDlg::CAnalyseDlg(QWidget* parent) : CWorkerDialog(parent) {
    const DialogUnits units(font());
    setFixedSize(units.Size(186, 47));
    m_cancel->setGeometry(units.Rect(7, 26, 50, 14));
    m_progress = new QProgressBar(this);
    m_progress->setGeometry(units.Rect(7, 7, 172, 14));
    m_progress->setTextVisible(false);
    m_text = new QLabel(QStringLiteral("Static"), this);
    m_text->setTextFormat(Qt::PlainText);
    m_text->setAlignment(Qt::AlignRight | Qt::AlignTop);
    m_text->setGeometry(units.Rect(71, 28, 106, 8));
    m_redraw.setInterval(40);
    connect(&m_redraw, &QTimer::timeout, this, [this] { Redraw(false); });
}

CAnalyseDlg::~CAnalyseDlg() {
    if (m_worker.joinable()) m_worker.join();
}

int CAnalyseDlg::DoModal() {
    OnInitDialog();
    const int result = exec();
    m_worker.join();
    Redraw(true);
    return result;
}

void CAnalyseDlg::Redraw(bool finally) {
    // The worker changes texts, the bar and tree icons thousands of times a second; drawing every
    // change would cost more than the scan itself, so the windows are drawn at a steady rate.
    for (QWidget* window : {static_cast<QWidget*>(this), parentWidget() ? parentWidget()->window() : nullptr}) {
        if (!window) continue;
        window->setUpdatesEnabled(true);
        if (finally) {
            window->update();
        } else {
            window->repaint();
            window->setUpdatesEnabled(false);
        }
    }
}

void CAnalyseDlg::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    QTimer::singleShot(0, this, [this] {
        if (ClosePosted()) return;
        Redraw(false);
        m_redraw.start();
    });
}

void CAnalyseDlg::OnInitDialog() {
    setWindowTitle(tr("Analysing..."));
    m_progress->setValue(m_progress->minimum());
    m_folderCount = 0;
    Arm();
    UpdateProgressText(0);
    m_worker = std::thread(&CAnalyseDlg::AnalyseThreadProc, this);
}

void CAnalyseDlg::UpdateProgressText(int done) {
    const QString text = QString::fromStdString(FolderProgressText(done, m_folderCount, EngineTextLookup()));
    m_text->setText(text);
    emit progressTextChanged(text);
    if (m_folderCount <= 0 || done <= 0) return;
    const int percent = static_cast<int>(static_cast<int64_t>(done) * 100 / m_folderCount);
    if (percent == g_lastPercent) return;
    setWindowTitle(QStringLiteral("%1 (%2%)").arg(tr("Analysing...")).arg(percent));
    g_lastPercent = percent;
}

void CAnalyseDlg::AnalyseThreadProc() {
    FolderNode* folder = nullptr;
    OnUiThread([&folder] {
        const CFolderView* tree = CFolderView::Instance();
        folder = tree ? tree->GetSelectedFolder() : nullptr;
    });
    if (folder) {
        bool scanning = false;
        AnalysisOptions options;
        options.cancelled = [this] { return m_cancelled.load(); };
        options.counting = [this](int counted) {
            m_folderCount = counted;
            OnUiThread([this] { UpdateProgressText(0); });
        };
        options.scanning = [this, &scanning](int, int counted) {
            if (!scanning) {
                scanning = true;
                OnUiThread([this, counted] { m_progress->setRange(0, counted); });
            }
            // The bar and the text in one wait.
            OnUiThread([this] { UpdateProgressText(StepIt() + 1); });
        };
        m_result = AnalyseTree(folder, options);
        if (m_result.counted > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    PostClose();
}

int CAnalyseDlg::StepIt() {
    const int previous = m_progress->value();
    int next = previous + 1;
    // Past the end the bar starts over, as a stepping progress bar does.
    if (next > m_progress->maximum()) next = m_progress->minimum() + (next - m_progress->maximum());
    m_progress->setValue(next);
    return previous;
}

void CAnalyseDlg::OnWorkerClose() {
    m_redraw.stop();
    Redraw(true);
    CWorkerDialog::OnWorkerClose();
}

}  // namespace tessaly::ui
