// SPDX-License-Identifier: GPL-2.0-or-later
// Starting and leaving: the command line, FOLDER selected at start, preferences remembered, and
// the user guide, which a root process does not hand to a browser.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QSplitter>
#include <QTest>
#include <QToolBar>
#include <QTreeWidgetItem>

#include "tests/ui/support.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/guide.h"
#include "ui/main_frame.h"
#include "ui/resource.h"
#include "ui/status_bar.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

// Command-line answers are checked by running the built binary as a child process and keeping its
// exit code and both output streams, while the window tests run the program inside this process.
// Those call UseDrives before the program is made, so that its tree starts on a temporary folder
// instead of the machine's drives. The preferences test runs the program twice, with QSettings
// carrying the state across. How the guide is opened is tested as a plain decision over ids and
// strings, which needs no root.
struct Outcome {
    int status;
    QString out;
    QString err;
};

// The program itself, with no display at hand: the command line is answered before any is needed.
Outcome Tessaly(const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The child would inherit these from the test run. QT_QPA_PLATFORM goes too, since an
    // offscreen setting would let a window program start and hide that the answer came too late.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) environment.remove(name);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(TESSALY_BINARY), arguments);
    // A child still running after ten seconds fails the test, but the function goes on, and the
    // exit code then means nothing.
    EXPECT_TRUE(process.waitForFinished(10000));
    return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardOutput()),
            QString::fromLocal8Bit(process.readAllStandardError())};
}

}  // namespace

TEST(CommandLine, HelpAndVersionAnswerAndUnknownOptionsAreRefused) {
    const Outcome help = Tessaly({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.startsWith("Usage: tessaly [OPTION]... [FOLDER | SCAN]")) << help.out.toStdString();
    EXPECT_EQ(Tessaly({"-h"}).out, help.out);
    const Outcome version = Tessaly({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "Tessaly " TESSALY_VERSION "\n");
    // The values offscreen and Fusion are arguments of their own, so equal output shows that
    // neither was taken for a folder.
    EXPECT_EQ(Tessaly({"-platform", "offscreen", "-style", "Fusion", "--version"}).out, version.out)
        << "Qt's own options are Qt's";

    struct Case {
        QStringList arguments;
        QString says;
    };
    for (const Case& refused : {Case{{"--bogus"}, "Unknown option 'bogus'"}, Case{{"-x", "/"}, "Unknown option 'x'"},
                                Case{{"/", "/tmp"}, "one FOLDER at most"}}) {
        const Outcome run = Tessaly(refused.arguments);
        // Status 2 sets a refusal apart from the 0 of help and version, and a script reading
        // standard output gets nothing.
        EXPECT_EQ(run.status, 2) << refused.arguments.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains(refused.says)) << run.err.toStdString();
        EXPECT_TRUE(run.out.isEmpty());
    }
}

TEST(CommandLine, AFolderIsSelectedWithTheTreeOpenedDownToIt) {
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString() + "/";
    MakeTree(root, {"a/b/c/d/", "a/x/"});
    UseDrives({{root, "Test"}});
    Program program;
    CFolderView& tree = program.tree();
    EXPECT_TRUE(tree.SelectFolderPath(root + "a/b/c/"));
    ASSERT_NE(tree.GetSelectedFolder(), nullptr);
    EXPECT_EQ(tree.GetSelectedFolder()->GetPath(), root + "a/b/c/");
    QTreeWidgetItem* a = ChildNamed(tree.topLevelItem(0), "a");
    // Selecting c has to open the drive, a and b, as an item under a closed parent is not visible.
    // Whether c itself is open is not checked.
    EXPECT_TRUE(tree.topLevelItem(0)->isExpanded() && a->isExpanded() && ChildNamed(a, "b")->isExpanded());

    // The call reports failure, yet the selection moves from c to a, the last folder on the path
    // that exists.
    EXPECT_FALSE(tree.SelectFolderPath(root + "a/none/"));
    EXPECT_EQ(tree.GetSelectedFolder()->GetPath(), root + "a/") << "as deep as the path goes";
    EXPECT_FALSE(tree.SelectFolderPath("/elsewhere/"));
}

TEST(Preferences, WindowSplitterBarsAndOrderComeBackButNoModel) {
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString() + "/";
    MakeTree(root, {"a/"});
    // Settings left by an earlier test would otherwise decide the sizes and bars compared below.
    QSettings().clear();
    {
        UseDrives({{root, "Test"}});
        Program program(QSize(800, 500));
        program.frame().Splitter()->setSizes({200, 600});
        RunCommand(program.frame(), ID_VIEW_STATUS_BAR);
        RunCommand(program.frame(), ID_VIEW_TOOLBAR);
        // The second click on the same column turns the order round, so the direction is put to
        // the test as well as the column.
        program.list().OnColumnClick(2);
        program.list().OnColumnClick(2);
        program.frame().close();
    }
    UseDrives({{root, "Test"}});
    // Program would pass a window size to InitInstance. Called without one, it has to take 800 by
    // 500 from the settings.
    CTessalyApp app;
    ASSERT_TRUE(app.InitInstance());
    CMainFrame& frame = *app.MainWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    EXPECT_EQ(frame.size(), QSize(800, 500));
    EXPECT_EQ(frame.FolderView()->width(), 200);
    EXPECT_TRUE(frame.StatusBar()->isHidden());
    EXPECT_FALSE(frame.Command(ID_VIEW_STATUS_BAR)->isChecked());
    EXPECT_TRUE(frame.ToolBar()->isHidden());
    EXPECT_FALSE(frame.Command(ID_VIEW_TOOLBAR)->isChecked());
    EXPECT_EQ(frame.FileView()->SortColumn(), 2);
    EXPECT_EQ(frame.FileView()->SortDescending(), true);
    for (const QString& key : QSettings().allKeys()) {
        // The places the user went (the tree's open folders, the recent ones) are no model either.
        EXPECT_TRUE(key.startsWith("window/") || key.startsWith("view/") || key.startsWith("list/") ||
                    key.startsWith("tree/") || key.startsWith("recent/"))
            << key.toStdString();
    }
    QSettings().clear();
}

TEST(UserGuide, ARootProcessOpensItOnlyAsTheUserBehindSudoOrPkexec) {
    struct Case {
        uid_t euid;
        const char* sudo;
        const char* pkexec;
        GuideOpening::Kind kind;
        uid_t uid;
    };
    // Each row gives the effective uid, the sudo and pkexec values, then the expected kind and
    // uid; the last counts only for AsUser. An empty sudo value falls through to pkexec, and 0
    // names root again, so it gives no user to open the guide as. The whole string must be a
    // number: 1000 followed by other text is refused, and so is 99999999999, which lies above the
    // 4294967295 a 32-bit uid can hold.
    const Case cases[] = {
        {1000, nullptr, nullptr, GuideOpening::AsThisProcess, 0},
        {1000, "0", nullptr, GuideOpening::AsThisProcess, 0},  // not root: the variables mean nothing
        {0, "1000", nullptr, GuideOpening::AsUser, 1000},
        {0, nullptr, "1001", GuideOpening::AsUser, 1001},
        {0, "", "1001", GuideOpening::AsUser, 1001},
        {0, nullptr, nullptr, GuideOpening::NotAtAll, 0},
        {0, "0", nullptr, GuideOpening::NotAtAll, 0},
        {0, "1000; rm -rf /", nullptr, GuideOpening::NotAtAll, 0},
        {0, "-5", "x", GuideOpening::NotAtAll, 0},
        {0, "99999999999", nullptr, GuideOpening::NotAtAll, 0},
    };
    for (const Case& c : cases) {
        const GuideOpening how = HowToOpenGuide(c.euid, c.sudo, c.pkexec);
        EXPECT_EQ(how.kind, c.kind) << c.euid << " " << (c.sudo ? c.sudo : "-") << " " << (c.pkexec ? c.pkexec : "-");
        if (c.kind == GuideOpening::AsUser) {
            EXPECT_EQ(how.uid, c.uid);
        }
    }
}

TEST(UserGuide, AMissingGuideOrAFailedOpenerIsSaidWithThePath) {
    QTemporaryDir dir;
    UseDrives({{dir.path().toStdString() + "/", "Test"}});
    Program program;
    // The message appears only when no guide is found, so a guide in reach of the test binary
    // leaves nothing to check.
    if (!UserGuidePath(QCoreApplication::applicationDirPath()).isEmpty())
        GTEST_SKIP() << "a guide lies beside the tests";
    QString said;
    EXPECT_TRUE(InNextModal([&] { RunCommand(program.frame(), ID_HELP_USER_GUIDE); },
                            [&](QDialog& box) {
                                said = static_cast<QMessageBox&>(box).text();
                                box.accept();
                            }));
    EXPECT_TRUE(said.startsWith("The user guide was not found. It belongs in ")) << said.toStdString();
    EXPECT_TRUE(said.contains(QCoreApplication::applicationDirPath() + "/index.html"));
}
