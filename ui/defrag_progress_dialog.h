// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The defragment progress dialog (dialog 147): a bar, a line of text and Cancel. The work runs on
// a worker thread while the dialog is up; the dialog ends only when the worker has finished.

#include <functional>
#include <thread>

#include "ui/resource.h"
#include "ui/worker_dialog.h"

class QLabel;
class QProgressBar;

namespace tessaly::ui {

class CDefragProgressDlg : public CWorkerDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CDefragProgressDlg)
public:
    explicit CDefragProgressDlg(QWidget* parent);
    ~CDefragProgressDlg() override;

    // Runs work on a worker thread under the dialog; returns once the worker is done and joined.
    void DoModal(std::function<void(CDefragProgressDlg&)> work);

    // From the worker; each waits until the UI thread has carried it out.
    void SetTitle(const QString& title);
    // index counts from 0; fraction is how far the file itself has got (0 to 1).
    void ShowFile(int index, int total, const QString& name, double fraction);
    // Before the first file: how far the look for shared data has got.
    void ShowCheck(int index, int total);
    // A Yes/No question over the dialog; No unless the user chose Yes.
    bool Ask(const QString& question);

    [[nodiscard]] QProgressBar* Progress() const { return m_progress; }
    [[nodiscard]] QLabel* Text() const { return m_text; }

signals:
    // On the UI thread, while the worker waits, each time a file is started.
    void fileStarted(int index);

private:
    void ShowLine(const QString& what, int index, int total);

    QProgressBar* m_progress = nullptr;
    QLabel* m_text = nullptr;
    std::thread m_worker;
    int m_shownIndex = -1;  // UI thread only
};

}  // namespace tessaly::ui
