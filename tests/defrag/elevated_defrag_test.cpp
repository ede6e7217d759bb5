// SPDX-License-Identifier: GPL-2.0-or-later
// "Defragment as Administrator…" in the real program, offscreen, on a real ext4 image: files that
// the user may not change are refused, offered to pkexec (a stand-in here: no polkit daemon runs
// on test machines) and moved by tessaly-defrag as root; the offer is absent without pkexec.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cli/elevated.h"
#include "defrag_fixture.h"
#include "tests/ui/support.h"
#include "text/defrag_texts.h"
#include "ui/elevated_defrag.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/resource.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

constexpr uid_t kNobody = 65534;

// A pkexec that does what the real one does once the administrator said yes: names the user who
// asked in PKEXEC_UID, takes root back (the test lowered only its effective id) and runs the
// program with the same standard input. It notes its arguments, and answers with status, when
// given, without running anything, saying complaint on its standard error.
QString MakeStandIn(const QTemporaryDir& dir, int status = -1, const char* complaint = "") {
    const QString path = dir.filePath(QStringLiteral("pkexec"));
    std::ofstream script(path.toStdString());
    script << "#!/usr/bin/env python3\nimport os, sys\n"
           << "os.environ['PKEXEC_UID'] = str(os.geteuid())\n"
           << "os.setresgid(0, 0, 0)\nos.setresuid(0, 0, 0)\n"
           << "open('" << dir.filePath(QStringLiteral("args")).toStdString()
           << "', 'w').write('\\n'.join(sys.argv[1:]))\n";
    if (status >= 0) script << "sys.stderr.write('" << complaint << "')\nsys.exit(" << status << ")\n";
    script << "os.execv(sys.argv[1], sys.argv[1:])\n";
    script.close();
    chmod(path.toStdString().c_str(), 0755);
    chmod(dir.path().toStdString().c_str(), 0755);  // the user who is not root runs it
    return path;
}

std::string ReadText(const QString& path) {
    std::ifstream in(path.toStdString());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The job as a user who may not write the files: each one refused for permission.
DefragSummary RefusedSummary(TestVolume& volume, FolderNode* folder) {
    EXPECT_EQ(seteuid(kNobody), 0);
    DefragSummary summary = volume.DefragRecords(folder);
    EXPECT_EQ(seteuid(0), 0);
    return summary;
}

class ElevatedDefrag : public ::testing::Test {
protected:
    void SetUp() override {
        TESSALY_REQUIRE_ROOT();
        volume = TestVolume::Make("ext4", 128);
        ASSERT_TRUE(volume);
        // A user's own volumes are reachable by the user: the image's temporary folder too.
        std::string above = volume->fs->root();
        above.pop_back();
        above = above.substr(0, above.rfind('/'));
        ASSERT_EQ(chmod(above.c_str(), 0755), 0);
        ASSERT_EQ(chmod(volume->fs->root().c_str(), 0755), 0);
        for (const char* file : {"one.bin", "two.bin"}) {
            ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(volume->path(file), 40));
        }
        ASSERT_TRUE(dir.isValid());
    }
    // pkexec and tessaly-defrag stand-ins for the elevated run.
    ElevatedPrograms StandIns(int pkexecStatus = -1, const char* complaint = "") {
        return {MakeStandIn(dir, pkexecStatus, complaint), QStringLiteral(TESSALY_DEFRAG_PROGRAM)};
    }

    std::unique_ptr<TestVolume> volume;
    QTemporaryDir dir;
};

// pkexec chooses the action by the program's path and its first argument: the desktop's command
// line starts with the argument the policy names, and any other is left to pkexec's own action,
// whose dialog shows the whole command line.
TEST(ElevatedPolicy, NamesTheFirstArgumentTheDesktopSends) {
    const std::string policy = ReadText(QStringLiteral(TESSALY_DEFRAG_POLICY));
    EXPECT_NE(policy.find(std::string("<annotate key=\"org.freedesktop.policykit.exec.argv1\">") +
                          cli::kElevatedOption + "</annotate>"),
              std::string::npos)
        << policy;
}

TEST_F(ElevatedDefrag, OfferedOnlyWithPkexecAndNotToRoot) {
    DefragSummary summary = RefusedSummary(*volume, volume->root.get());
    ASSERT_EQ(summary.skipped[DefragStatus::NoWritePermission], 2u) << DefragSummaryText(summary);
    const ElevatedPrograms standIns = StandIns();
    ASSERT_EQ(seteuid(kNobody), 0);
    const bool offered = CanDefragAsAdministrator(summary, standIns);
    const bool withoutPkexec = CanDefragAsAdministrator(
        summary, {dir.filePath(QStringLiteral("missing/pkexec")), QStringLiteral(TESSALY_DEFRAG_PROGRAM)});
    // Found on PATH like any program, and not there.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", dir.filePath(QStringLiteral("empty")).toLocal8Bit());
    const bool withoutOnPath = CanDefragAsAdministrator(summary);
    qputenv("PATH", path);
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_TRUE(offered);
    EXPECT_FALSE(withoutPkexec);
    EXPECT_FALSE(withoutOnPath);
    EXPECT_FALSE(CanDefragAsAdministrator(summary, standIns));  // root may write already
}

// pkexec's answers without running anything: the dialog dismissed (126), or no authorisation
// (127), where its own words say why when it gave any: with no agent no dialog ever appeared.
TEST_F(ElevatedDefrag, RefusedAuthenticationChangesNothingAndSaysWhy) {
    DefragSummary summary = RefusedSummary(*volume, volume->root.get());
    const int pieces = tessaly::testing::CountExtentsWithFilefrag(volume->path("one.bin"));
    const struct {
        int status;
        const char* complaint;
        const char* shown;
    } cases[] = {
        {126, "", "Authentication was cancelled; those files were not changed."},
        {127, "Error executing command as another user: No authentication agent found.\\n",
         "pkexec refused to run the defragmentation (Error executing command as another user: No authentication "
         "agent found.); those files were not changed."},
        {127, "", "Authentication was refused; those files were not changed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        QString error;
        DefragSummary after = DefragAsAdministrator(summary, false, error, StandIns(c.status, c.complaint));
        EXPECT_EQ(error.toStdString(), c.shown);
        EXPECT_EQ(after.skipped[DefragStatus::NoWritePermission], 2u);
        EXPECT_EQ(tessaly::testing::CountExtentsWithFilefrag(volume->path("one.bin")), pieces);
    }
}

// Through the menus: Defrag Folder as a user who may not write the files, the offer taken, the
// files moved by the elevated program, given their paths on standard input only, and the second
// summary the program's own.
TEST_F(ElevatedDefrag, ThroughTheSummaryBoxTheFilesAreMovedAsRoot) {
    UseDrives({{volume->fs->root(), "Test"}});
    Program program;
    program.tree().SetElevatedPrograms(StandIns());
    QTreeWidgetItem* drive = program.tree().topLevelItem(0);
    ASSERT_TRUE(drive);
    ClickItem(program.tree(), drive);
    ASSERT_TRUE(RunCommand(program.frame(), ID_ACTION_ANALYSE));

    QStringList texts;
    std::vector<bool> offers;
    struct Watch : QObject {
        QStringList* texts;
        std::vector<bool>* offers;
        bool eventFilter(QObject* watched, QEvent* event) override {
            auto* box = qobject_cast<QMessageBox*>(watched);
            if (!box || event->type() != QEvent::Show) return false;
            QTimer::singleShot(0, box, [this, box] {
                auto* offer = box->findChild<QAbstractButton*>(QStringLiteral("defragAsAdministrator"));
                *texts << box->text();
                offers->push_back(offer != nullptr);
                if (offer) {
                    offer->click();
                } else {
                    box->accept();
                }
            });
            return false;
        }
    } watch;
    watch.texts = &texts;
    watch.offers = &offers;
    qApp->installEventFilter(&watch);
    program.tree().SetDefragConfirmation([](QWidget*, const QString&) { return true; });
    ASSERT_EQ(seteuid(kNobody), 0);
    program.frame().Command(ID_ACTION_DEFRAG_FOLDER)->trigger();
    QElapsedTimer timer;
    timer.start();
    while (texts.size() < 2 && timer.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(seteuid(0), 0);
    qApp->removeEventFilter(&watch);

    ASSERT_EQ(texts.size(), 2) << texts.join("|").toStdString();
    EXPECT_TRUE(texts[0].contains("Files defragmented: 0 of 2")) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].contains(DefragStatusText(DefragStatus::NoWritePermission))) << texts[0].toStdString();
    EXPECT_EQ(offers, (std::vector<bool>{true, false}));
    EXPECT_TRUE(texts[1].contains("Files defragmented: 2 of 2")) << texts[1].toStdString();
    for (const char* file : {"one.bin", "two.bin"}) {
        EXPECT_EQ(tessaly::testing::CountExtentsWithFilefrag(volume->path(file)), 1) << file;
    }
    // The files went on standard input; the command line is the elevated run's one shape, which
    // names the volume only.
    const std::string args = ReadText(dir.filePath(QStringLiteral("args")));
    EXPECT_EQ(args, std::string(TESSALY_DEFRAG_PROGRAM) +
                        "\n--elevated\n--format=json\n--quiet\n--volume=" + volume->fs->root() + "\n--files0-from=-");
    // The list follows the disk: the folder is clean now.
    EXPECT_TRUE(CFolderView::NodeOf(drive)->GetFiles().empty());
}

}  // namespace
