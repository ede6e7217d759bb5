// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A progress dialog whose work runs on a worker thread. Cancel sets the flag the worker polls and
// disables itself; Esc and the window manager's close act as Cancel; Enter does nothing; only
// the close that the worker posts at its end finishes the dialog.

#include <QDialog>
#include <QThread>
#include <atomic>
#include <utility>

class QPushButton;

namespace tessaly::ui {

class CWorkerDialog : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CWorkerDialog)
public:
    [[nodiscard]] QPushButton* CancelButton() const { return m_cancel; }
    [[nodiscard]] const std::atomic<bool>& Cancelled() const { return m_cancelled; }
    void OnCancelButton();

protected:
    explicit CWorkerDialog(QWidget* parent);

    // Before the worker starts.
    void Arm();
    // From the worker, as its very last act.
    void PostClose();
    // UI thread, when the worker's close arrives.
    virtual void OnWorkerClose();
    [[nodiscard]] bool ClosePosted() const { return m_closePosted; }

    // Runs call on the UI thread and waits for it: the worker's only way to the widgets.
    template <typename F>
    void OnUiThread(F&& call) {
        if (QThread::currentThread() == thread()) {
            call();
        } else {
            QMetaObject::invokeMethod(this, std::forward<F>(call), Qt::BlockingQueuedConnection);
        }
    }

    void reject() override;
    void keyPressEvent(QKeyEvent* event) override;

    QPushButton* m_cancel = nullptr;
    std::atomic<bool> m_cancelled{false};

private:
    bool m_closePosted = false;  // UI thread only
};

}  // namespace tessaly::ui
