#pragma once
// The defragment progress dialog (dialog 147): a bar, a line of text and Cancel. The work runs on
// a worker thread while the dialog is up; the dialog ends only when the worker has finished.

#include <QDialog>
#include <atomic>
#include <functional>
#include <thread>

class QLabel;
class QProgressBar;
class QPushButton;

namespace tessaly::ui {

inline constexpr int IDD_DEFRAG_PROGRESS = 147;
inline constexpr int IDC_DEFRAG_PROGRESS = 1012;
inline constexpr int IDC_DEFRAG_CANCEL = 1013;
inline constexpr int IDC_DEFRAG_TEXT = 1015;

class CDefragProgressDlg : public QDialog {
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

    [[nodiscard]] const std::atomic<bool>& Cancelled() const { return m_cancelled; }
    [[nodiscard]] QPushButton* CancelButton() const { return m_cancel; }
    [[nodiscard]] QProgressBar* Progress() const { return m_progress; }
    [[nodiscard]] QLabel* Text() const { return m_text; }

    void OnCancelButton();

signals:
    // On the UI thread, while the worker waits, each time a file is started.
    void fileStarted(int index);

protected:
    void reject() override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    template <typename F>
    void OnUiThread(F&& call);
    void OnWorkerClose();

    QPushButton* m_cancel = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_text = nullptr;
    std::atomic<bool> m_cancelled{false};  // set by the Cancel button only
    std::thread m_worker;
    bool m_closePosted = false;  // UI thread only
    int m_shownIndex = -1;       // UI thread only
};

}  // namespace tessaly::ui
