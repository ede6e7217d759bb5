// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/analyse_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <chrono>

#include "engine/records.h"
#include "text/list_texts.h"
#include "text/text.h"
#include "ui/dialog_units.h"
#include "ui/engine_text.h"

namespace tessaly::ui {

namespace {
std::atomic<std::chrono::milliseconds>& ClosingPause() {
    static std::atomic<std::chrono::milliseconds> pause{std::chrono::milliseconds(500)};
    return pause;
}
}  // namespace

void CAnalyseDlg::SetClosingPause(std::chrono::milliseconds pause) { ClosingPause() = pause; }

int g_lastPercent = -1;

CAnalyseDlg::CAnalyseDlg(FolderNode* folder, QWidget* parent, StateChanged stateChanged)
    : CWorkerDialog(parent), m_folder(folder), m_stateChanged(std::move(stateChanged)) {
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

// The folder in the title: the tree can move under a click, so the window says what it reads.
QString CAnalyseDlg::Title() const { return tr("Analysing %1...").arg(FolderPathText(*m_folder)); }

void CAnalyseDlg::OnInitDialog() {
    setWindowTitle(Title());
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
    setWindowTitle(QStringLiteral("%1 (%2%)").arg(Title()).arg(percent));
    g_lastPercent = percent;
}

namespace {

// Each folder's text is shown while a tree is small; past that, the worker meets the UI thread at a
// steady rate instead, since a wait per folder cost more than the walk itself.
constexpr int kFoldersShownEach = 100;
constexpr auto kTextInterval = std::chrono::milliseconds(50);

}  // namespace

void CAnalyseDlg::AnalyseThreadProc() {
    // The main window is disabled while the dialog runs, so the tree's selection stays this folder.
    FolderNode* folder = m_folder;
    if (folder) {
        using Clock = std::chrono::steady_clock;
        bool scanning = false;
        int counted = 0;     // the worker's count, shown once m_folderCount has it
        int steps = 0;       // scan steps not yet on the bar
        int stepsShown = 0;  // scan steps on the bar
        int countShown = 0;
        Clock::time_point lastShown = Clock::now();
        auto due = [&](int folders) {
            return folders <= kFoldersShownEach || Clock::now() - lastShown >= kTextInterval;
        };
        auto showCount = [&] {
            if (countShown == counted) return;
            countShown = counted;
            OnUiThread([this, counted] {
                m_folderCount = counted;
                UpdateProgressText(0);
            });
            lastShown = Clock::now();
        };
        auto showSteps = [&] {
            if (steps == 0) return;
            // The bar and the text in one wait.
            OnUiThread([this, steps] { UpdateProgressText(StepIt(steps) + 1); });
            stepsShown += steps;
            steps = 0;
            lastShown = Clock::now();
        };
        AnalysisOptions options;
        options.cancelled = [this] { return m_cancelled.load(); };
        options.stateChanged = m_stateChanged;
        options.baseline = m_baseline;
        options.keepWhole = m_keepWhole;
        options.counting = [&](int count) {
            counted = count;
            if (due(count)) showCount();
        };
        options.scanning = [&](int, int total) {
            if (!scanning) {
                scanning = true;
                showCount();
                OnUiThread([this, total] { m_progress->setRange(0, total); });
            }
            ++steps;
            if (due(stepsShown + steps)) showSteps();
        };
        m_result = AnalyseTree(folder, options);
        showCount();
        showSteps();
        if (m_result.counted > 0) std::this_thread::sleep_for(ClosingPause().load());
    }
    PostClose();
}

int CAnalyseDlg::StepIt(int steps) {
    const int minimum = m_progress->minimum();
    const int maximum = m_progress->maximum();
    int previous = m_progress->value();
    int next = previous;
    for (int i = 0; i < steps; ++i) {
        previous = next;
        ++next;
        // Past the end the bar starts over, as a stepping progress bar does.
        if (next > maximum) next = minimum + (next - maximum);
    }
    m_progress->setValue(next);
    return previous;
}

void CAnalyseDlg::OnWorkerClose() {
    m_redraw.stop();
    Redraw(true);
    CWorkerDialog::OnWorkerClose();
}

}  // namespace tessaly::ui
