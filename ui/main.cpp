// SPDX-License-Identifier: GPL-2.0-or-later
// Tessaly: shows how fragmented the files and folders of the local disks are.

#include <QApplication>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "ui/app.h"

int main(int argc, char* argv[]) {
    // Without a display Qt would abort; say why instead.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "tessaly: no display to show the window on (DISPLAY is not set)\n");
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessaly"));
    QApplication::setOrganizationName(QStringLiteral("Tessaly"));
    QApplication::setApplicationVersion(QStringLiteral(TESSALY_VERSION));
    // Wayland shells match the window to its menu entry by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tessaly.Tessaly"));

    const QStringList extra = QApplication::arguments().mid(1);
    if (!extra.isEmpty()) {
        std::fprintf(stderr, "tessaly: takes no command-line arguments; ignored: %s\n",
                     qPrintable(extra.join(QLatin1Char(' '))));
    }

    tessaly::ui::CTessalyApp app;
    if (!app.InitInstance()) {
        std::fprintf(stderr, "tessaly: the main window could not be created\n");
        return 1;
    }
    return QApplication::exec();
}
