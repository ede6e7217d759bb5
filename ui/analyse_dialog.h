// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The Analyse progress dialog: counts the folders below the given one, then scans each of them
// on a worker thread, and closes itself when the worker is done.

#include <QTimer>
#include <chrono>
#include <atomic>
#include <thread>

#include "engine/analysis.h"
#include "ui/process_state.h"
#include "ui/worker_dialog.h"

class QLabel;
class QProgressBar;

namespace tessaly::ui {

class CAnalyseDlg : public CWorkerDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CAnalyseDlg)
public:
    // folder is the tree's selected folder (none: the dialog closes at once, having done nothing);
    // stateChanged is told, on the worker's thread, of each folder state the analysis changes.
    CAnalyseDlg(FolderNode* folder, QWidget* parent, StateChanged stateChanged = {});
    ~CAnalyseDlg() override;

    // Starts the worker, runs the dialog until the worker closes it, joins the worker.
    int DoModal();

    [[nodiscard]] QLabel* Text() const { return m_text; }
    [[nodiscard]] QProgressBar* Progress() const { return m_progress; }
    [[nodiscard]] int FolderCount() const { return m_folderCount; }
    // What the last run found (folders, totals, unreadable entries); read once DoModal returned.
    [[nodiscard]] const AnalysisResult& Result() const { return m_result; }

    // How long the worker waits, once a walk is done, before it closes the dialog (500 ms, so that
    // the end can be seen); a benchmark sets 0 to time Analyse itself, with nothing taken off.
    static void SetClosingPause(std::chrono::milliseconds pause);

    // Before DoModal: what an earlier scan found in one piece (kept by the caller until DoModal
    // returns), and whether the walk keeps its own files in one piece for the history.
    void SetBaseline(const WholeBaseline* baseline, bool keepWhole) {
        m_baseline = baseline;
        m_keepWhole = keepWhole;
    }

signals:
    // On the UI thread, each time the worker has rewritten the progress text.
    void progressTextChanged(const QString& text);

protected:
    void showEvent(QShowEvent* event) override;
    void OnWorkerClose() override;

private:
    [[nodiscard]] QString Title() const;
    void OnInitDialog();
    // UI thread.
    void UpdateProgressText(int done);
    void AnalyseThreadProc();
    // UI thread: moves the bar on by steps; the position before the last of them.
    int StepIt(int steps);
    void Redraw(bool finally);

    QLabel* m_text = nullptr;
    QProgressBar* m_progress = nullptr;
    int m_folderCount = 0;
    FolderNode* m_folder;
    StateChanged m_stateChanged;
    const WholeBaseline* m_baseline = nullptr;
    bool m_keepWhole = false;
    std::thread m_worker;
    AnalysisResult m_result;  // the worker's until it closes the dialog
    QTimer m_redraw;
};

}  // namespace tessaly::ui
