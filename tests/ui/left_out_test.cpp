// SPDX-License-Identifier: GPL-2.0-or-later
// Nothing left out in silence: hidden entries on request, the entries an Analyse could not read
// with their reasons, and a status bar that tells an analysed folder from one never analysed.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QAbstractButton>
#include <QClipboard>
#include <QMessageBox>
#include <QSettings>
#include <QTableView>
#include <QTest>
#include <QTreeWidgetItem>
#include <filesystem>

#include "engine/analysis.h"
#include "support/loopfs.h"
#include "tests/ui/support.h"
#include "text/unreadable_text.h"
#include "ui/analyse_dialog.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/resource.h"
#include "ui/status_bar.h"
#include "ui/unreadable_dialog.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

// Runs Analyse on the selected folder; during runs on the UI thread at each progress text.
void Analyse(Program& program, const std::function<void(const QString&)>& during = {}) {
    InNextModal([&] { ASSERT_TRUE(RunCommand(program.frame(), ID_ACTION_ANALYSE)); }, {},
                [&](QDialog& dialog) {
                    if (!during) return;
                    QObject::connect(&static_cast<CAnalyseDlg&>(dialog), &CAnalyseDlg::progressTextChanged, during);
                });
}

// The drive's folder "top", the drive opened so that its children are listed.
QTreeWidgetItem* OpenTop(CFolderView& tree) {
    QTreeWidgetItem* drive = tree.topLevelItem(0);
    tree.expandItem(drive);
    return ChildNamed(drive, "top");
}

// The analysis, and only it, runs as this user: the process keeps root to set things up.
class AsUser {
public:
    explicit AsUser(uid_t uid) {
        EXPECT_EQ(setegid(uid), 0);
        EXPECT_EQ(seteuid(uid), 0);
    }
    ~AsUser() {
        EXPECT_EQ(seteuid(0), 0);
        EXPECT_EQ(setegid(0), 0);
    }
};

// Turns Hidden Entries on or off as the menu does, answering the offer to analyse again with the
// button of this text, if one is made; what the offer said goes to asked (empty: none was made).
void ToggleHiddenEntries(Program& program, const QString& answer = QStringLiteral("&Not Now"),
                         QString* asked = nullptr) {
    QString question;
    InNextModal([&] { ASSERT_TRUE(RunCommand(program.frame(), ID_VIEW_HIDDEN_ENTRIES)); },
                [&](QDialog& dialog) {
                    auto& box = static_cast<QMessageBox&>(dialog);
                    question = box.text() + QLatin1Char(' ') + box.informativeText();
                    for (QAbstractButton* button : box.buttons()) {
                        if (button->text() == answer) button->click();
                    }
                });
    if (asked) *asked = question;
}

}  // namespace

// A drive of these entries, shown with its first level open.
struct DotTree {
    explicit DotTree(const std::vector<std::string>& entries) {
        MakeTree(root, entries);
        UseDrives({{root, "Test"}});
        program = std::make_unique<Program>();
        top = OpenTop(program->tree());
        drive = program->tree().topLevelItem(0);
    }
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString() + "/";
    std::unique_ptr<Program> program;
    QTreeWidgetItem* drive = nullptr;
    QTreeWidgetItem* top = nullptr;
};

TEST(HiddenEntries, OffLeavesDotNamesOutOnListsCountsAndAnalysesThem) {
    DotTree disk({"top/.cache/deep/", "top/.cache/c.bin", "top/shown/", "top/.profile", "top/a.txt"});
    Program& program = *disk.program;
    CFolderView& tree = program.tree();
    QTreeWidgetItem* top = disk.top;
    ASSERT_FALSE(program.frame().Command(ID_VIEW_HIDDEN_ENTRIES)->isChecked()) << "off by default";
    EXPECT_EQ(ChildTexts(top), (QStringList{"shown"}));
    ClickItem(tree, top);
    Analyse(program);
    const AnalyseSummary* last = tree.LastAnalyseOf(CFolderView::NodeOf(top));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->folders, 2u);  // top, shown
    EXPECT_EQ(last->files, 1u);    // a.txt
    EXPECT_EQ(CFolderView::NodeOf(top)->GetFileCount(), 1);

    // The offer's own button runs the Analyse under the new rule.
    ToggleHiddenEntries(program, QStringLiteral("&Analyse"));
    EXPECT_TRUE(HiddenEntries());
    EXPECT_TRUE(QSettings().value("view/hiddenEntries").toBool()) << "remembered";
    EXPECT_EQ(ChildTexts(top), (QStringList{".cache", "shown"}));
    last = tree.LastAnalyseOf(CFolderView::NodeOf(top));
    EXPECT_EQ(last->folders, 4u);  // top, .cache, .cache/deep, shown
    EXPECT_EQ(last->files, 3u);    // a.txt, .profile, .cache/c.bin
    EXPECT_EQ(CFolderView::NodeOf(top)->GetFileCount(), 2);
    EXPECT_EQ(program.frame().StatusBar()->PartText(0), " No fragmented files");
    EXPECT_EQ(program.frame().StatusBar()->PartText(1), " Analysed 4 folders, 3 files: 0 fragmented, 0 unreadable");
    EXPECT_EQ(program.frame().StatusBar()->PartCount(), 2) << "nothing lacking";

    QString asked;
    ToggleHiddenEntries(program, QStringLiteral("&Not Now"), &asked);
    EXPECT_EQ(asked, "") << "turning it off needs no Analyse";
    EXPECT_FALSE(HiddenEntries());
    EXPECT_FALSE(QSettings().value("view/hiddenEntries").toBool());
    EXPECT_EQ(ChildTexts(top), (QStringList{"shown"}));
}

TEST(HiddenEntries, OnOffersToAnalyseAgainWhatWasAnalysedWithout) {
    DotTree disk({"top/sub/", "top/.hidden_frag", "other/"});
    Program& program = *disk.program;
    CFolderView& tree = program.tree();
    QTreeWidgetItem* drive = disk.drive;
    QTreeWidgetItem* top = disk.top;
    const std::string& root = disk.root;
    CStatusBar& bar = *program.frame().StatusBar();

    // Nothing analysed yet: nothing lacks, nothing is asked.
    ClickItem(tree, top);
    QString asked;
    ToggleHiddenEntries(program, QStringLiteral("&Not Now"), &asked);
    EXPECT_EQ(asked, "");
    ToggleHiddenEntries(program);
    ASSERT_FALSE(HiddenEntries());

    Analyse(program);
    ToggleHiddenEntries(program, QStringLiteral("&Not Now"), &asked);
    EXPECT_TRUE(asked.contains(QString::fromStdString(root) + "top")) << asked.toStdString();
    EXPECT_TRUE(asked.contains("hidden entries")) << asked.toStdString();
    // Declined: the status bar says the list is not all there is, wherever the folder is shown.
    EXPECT_EQ(bar.PartText(bar.PartCount() - 1), " Hidden entries not analysed yet");
    ClickItem(tree, ChildNamed(drive, "other"));
    EXPECT_NE(bar.PartText(bar.PartCount() - 1), " Hidden entries not analysed yet") << "never analysed: nothing lacks";
    ClickItem(tree, ChildNamed(top, "sub"));
    EXPECT_EQ(bar.PartText(bar.PartCount() - 1), " Hidden entries not analysed yet");
    ClickItem(tree, top);
    Analyse(program);
    EXPECT_NE(bar.PartText(bar.PartCount() - 1), " Hidden entries not analysed yet");
    EXPECT_EQ(tree.LastAnalyseOf(CFolderView::NodeOf(top))->files, 1u) << ".hidden_frag";
    ToggleHiddenEntries(program);
}

TEST(UnreadableEntries, AreKeptWithTheirReasonsShownAndCopied) {
    TESSALY_REQUIRE_ROOT();  // to leave things no ordinary user may read, then analyse as one
    QTemporaryDir dir;
    ASSERT_EQ(chmod(dir.path().toLocal8Bit().constData(), 0755), 0);
    const std::string root = dir.path().toStdString() + "/";
    std::vector<std::string> entries{"top/secret/inside.txt", "top/locked.bin", "top/fine.txt", "top/many/"};
    for (int i = 0; i < 150; ++i) entries.push_back("top/many/f" + std::to_string(i) + "/");
    MakeTree(root, entries);
    // More than one block: a file of one block is known unfragmented from its statx, never opened.
    std::ofstream(root + "top/locked.bin") << std::string(20000, 'x');
    ASSERT_EQ(chmod((root + "top/secret").c_str(), 0700), 0);
    ASSERT_EQ(chmod((root + "top/locked.bin").c_str(), 0), 0);
    ASSERT_EQ(chmod((root + "top/many").c_str(), 0777), 0);  // so that nobody can empty it mid-scan
    UseDrives({{root, "Test"}});
    Program program;
    CFolderView& tree = program.tree();
    QTreeWidgetItem* top = OpenTop(tree);
    ClickItem(tree, top);
    EXPECT_FALSE(program.frame().Command(ID_VIEW_UNREADABLE_ENTRIES)->isEnabled()) << "no Analyse yet";

    {
        const AsUser nobody(65534);
        bool removed = false;
        Analyse(program, [&](const QString& text) {
            // Counted as far as the tenth folder, one of many's, whichever of secret and many
            // comes first: the folders of many go, the tenth at least before the scan can read it,
            // as no folder is read before the count has passed it.
            if (removed || text != "Folders 0 / 10") return;
            removed = true;
            for (int i = 0; i < 150; ++i) std::filesystem::remove(root + "top/many/f" + std::to_string(i));
        });
        EXPECT_TRUE(removed);
    }
    const AnalyseSummary* last = tree.LastAnalyseOf(CFolderView::NodeOf(top));
    ASSERT_NE(last, nullptr);
    std::map<std::string, std::string> reasons;
    size_t vanished = 0;
    for (const UnreadableEntry& entry : last->unreadable) {
        if (entry.reason == UnreadableReason::Vanished) {
            ++vanished;
        } else {
            reasons[entry.path.substr(root.size())] = UnreadableText(entry);
        }
    }
    EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"top/locked.bin", "permission denied"},
                                                           {"top/secret/", "permission denied"}}));
    EXPECT_GT(vanished, 0u) << "folders counted, then gone before the scan reached them";
    const QString expected = QStringLiteral(" Analysed %1 folders, 2 files: 0 fragmented, %2 unreadable")
                                 .arg(last->folders)
                                 .arg(last->unreadable.size());
    EXPECT_EQ(program.frame().StatusBar()->PartText(1), expected);

    QStringList rows;
    QString copied;
    bool closed = false;
    ASSERT_TRUE(program.frame().Command(ID_VIEW_UNREADABLE_ENTRIES)->isEnabled());
    EXPECT_TRUE(InNextModal([&] { RunCommand(program.frame(), ID_VIEW_UNREADABLE_ENTRIES); },
                            [&](QDialog& dialog) {
                                auto& window = static_cast<CUnreadableDlg&>(dialog);
                                QAbstractItemModel* model = window.Table()->model();
                                for (int row = 0; row < model->rowCount(); ++row) {
                                    rows << model->index(row, 0).data().toString() + " | " +
                                                model->index(row, 1).data().toString();
                                }
                                window.Table()->setFocus();
                                window.Table()->selectRow(0);
                                QTest::keyClick(window.Table(), Qt::Key_C, Qt::ControlModifier);
                                copied = QApplication::clipboard()->text();
                                QTest::keyClick(&dialog, Qt::Key_Escape);
                                closed = !dialog.isVisible();
                            }));
    EXPECT_EQ(static_cast<size_t>(rows.size()), last->unreadable.size());
    EXPECT_TRUE(rows.contains(QString::fromStdString(root) + "top/locked.bin | permission denied"));
    EXPECT_EQ(copied.toStdString(), rows.value(0).replace(" | ", "\t").toStdString() + "\n");
    EXPECT_TRUE(closed);
}

TEST(UnreadableEntries, AnotherFileSystemBelowIsCountedApartNotAsUnreadable) {
    TESSALY_REQUIRE_ROOT();  // to mount a tmpfs inside the analysed tree
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString() + "/";
    MakeTree(root, {"top/mnt/", "top/a.txt"});
    ASSERT_EQ(mount("tessaly-test", (root + "top/mnt").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{root + "top/mnt"};
    UseDrives({{root, "Test"}});
    Program program;
    CFolderView& tree = program.tree();
    ClickItem(tree, OpenTop(tree));
    Analyse(program);
    const AnalyseSummary* last = tree.LastAnalyseOf(tree.GetSelectedFolder());
    ASSERT_NE(last, nullptr);
    EXPECT_TRUE(last->unreadable.empty()) << "the Unreadable Entries list holds real failures only";
    EXPECT_EQ(last->otherMounts, 1u);
    EXPECT_EQ(program.frame().StatusBar()->PartText(1),
              " Analysed 1 folder, 1 file: 0 fragmented, 0 unreadable, 1 other file system not entered");
}
