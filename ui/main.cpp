// SPDX-License-Identifier: GPL-2.0-or-later
// Tessaly: shows how fragmented the files and folders of the local disks are.

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "ui/app.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/translations.h"

namespace {

constexpr const char* kHelp =
    "Usage: tessaly [OPTION]... [FOLDER | SCAN]\n"
    "Shows how fragmented the files and folders of the local disks are.\n"
    "With FOLDER, starts with that folder selected and the tree opened down to it;\n"
    "with SCAN, a history file of tessaly-report --save, shows its scan as a root\n"
    "of the tree.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "  -v, --version  show the version and exit\n"
    "Qt's own options (-platform NAME, -style NAME, ...) are accepted too.\n";

// Qt's standard options, which QApplication takes out of the arguments itself: those after
// which a value follows, then those without one.
constexpr const char* kQtOptionsWithValue[] = {"platform",        "platformpluginpath",
                                               "platformtheme",   "plugin",
                                               "qmljsdebugger",   "style",
                                               "stylesheet",      "session",
                                               "display",         "geometry",
                                               "title",           "name",
                                               "qwindowgeometry", "qwindowtitle",
                                               "qwindowicon",     "fontengine",
                                               "visual"};
constexpr const char* kQtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

}  // namespace

int main(int argc, char* argv[]) {
    // Parsed before the window system is touched, so that --help works without a display.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    // As QApplication reads them: -platform is one option, not -p -l -a ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    for (const char* name : kQtOptionsWithValue) {
        parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    }
    for (const char* name : kQtFlags) parser.addOption(QCommandLineOption(QString::fromLatin1(name)));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
    parser.addOption(help);
    parser.addOption(version);
    parser.addPositionalArgument(QStringLiteral("FOLDER"), QString(), QStringLiteral("[FOLDER]"));
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "tessaly: %s\nTry 'tessaly --help'.\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(help)) {
        std::fputs(kHelp, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (parser.isSet(version)) {
        std::printf("Tessaly %s\n", TESSALY_VERSION);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    const QStringList folders = parser.positionalArguments();
    if (folders.size() > 1) {
        std::fprintf(stderr, "tessaly: one FOLDER at most\nTry 'tessaly --help'.\n");
        return 2;
    }

    // Without a display Qt would abort; say why instead.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "tessaly: no display to show the window on (DISPLAY is not set)\n");
        return 1;
    }
    QApplication application(argc, argv);
    tessaly::ui::InstallTranslations(application);
    QApplication::setApplicationName(QStringLiteral("Tessaly"));
    QApplication::setOrganizationName(QStringLiteral("Tessaly"));
    QApplication::setApplicationVersion(QStringLiteral(TESSALY_VERSION));
    // Wayland shells match the window to its menu entry by this name.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.tessaly.Tessaly"));

    tessaly::ui::CTessalyApp app;
    if (!app.InitInstance()) {
        std::fprintf(stderr, "tessaly: the main window could not be created\n");
        return 1;
    }
    if (!folders.isEmpty() && QFileInfo(folders.first()).isFile()) {
        // A scan kept by tessaly-report --save, here or on another machine.
        app.MainWindow()->OpenScan(folders.first());
    } else if (!folders.isEmpty()) {
        const QFileInfo folder(folders.first());
        const QString path = folder.isDir() ? folder.canonicalFilePath() : QString();
        const std::string wanted = path.toStdString() + (path.endsWith(QLatin1Char('/')) ? "" : "/");
        if (path.isEmpty() || !app.MainWindow()->FolderView()->SelectFolderPath(wanted)) {
            std::fprintf(stderr, "tessaly: %s is not a folder the tree shows (a folder of a local disk)\n",
                         qPrintable(folders.first()));
        }
    }
    return QApplication::exec();
}
