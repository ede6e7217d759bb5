// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The application: creates the main window and serves Exit, About and User Guide.

#include <QSize>
#include <QString>
#include <functional>
#include <memory>

class QUrl;
class QWidget;

namespace tessaly::ui {

class CMainFrame;

class CTessalyApp {
public:
    CTessalyApp();
    ~CTessalyApp();
    CTessalyApp(const CTessalyApp&) = delete;
    CTessalyApp& operator=(const CTessalyApp&) = delete;

    // Creates and shows the main window; false when it could not be made.
    bool InitInstance(QSize size = {});

    void OnAppAbout();
    void OnUserGuide();

    [[nodiscard]] CMainFrame* MainWindow() const { return m_pMainWnd.get(); }
    // What opens the guide for an ordinary user: the desktop's default program (tests put their
    // own here).
    void SetGuideOpener(std::function<bool(const QUrl&)> open) { m_openGuide = std::move(open); }

private:
    std::unique_ptr<CMainFrame> m_pMainWnd;
    std::function<bool(const QUrl&)> m_openGuide;
};

// The user guide beside the executable, else in the installed data folder; empty when neither
// exists.
QString UserGuidePath(const QString& executableDir);

// The About box, dialog 100.
void RunAboutBox(QWidget* owner);

}  // namespace tessaly::ui
