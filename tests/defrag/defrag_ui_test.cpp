// SPDX-License-Identifier: GPL-2.0-or-later
// The Defrag commands in the real program, offscreen: the progress dialog, Cancel, the menus'
// enabling rules, and the states, icons and list after the work, on a real ext4 image.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidgetItem>
#include <sys/stat.h>

#include "defrag_fixture.h"
#include "tests/ui/support.h"
#include "text/defrag_texts.h"
#include "ui/dialog_units.h"
#include "ui/defrag_progress_dialog.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/resource.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

namespace {

TEST(DefragProgressDialog, TemplateInDialogUnitsWithoutCaptionTextOrCloseBox) {
    CDefragProgressDlg dialog(nullptr);
    const DialogUnits units(dialog.font());
    EXPECT_EQ(dialog.size(), units.Size(186, 49));
    EXPECT_EQ(dialog.Progress()->geometry(), units.Rect(7, 7, 172, 14));
    EXPECT_EQ(dialog.CancelButton()->geometry(), units.Rect(7, 28, 50, 14));
    EXPECT_EQ(dialog.Text()->geometry(), units.Rect(63, 33, 113, 8));
    EXPECT_EQ(dialog.Text()->text(), "Static");
    EXPECT_TRUE(dialog.Text()->alignment() & Qt::AlignRight);
    EXPECT_TRUE(dialog.windowTitle().isEmpty());
    EXPECT_FALSE(dialog.windowFlags() & (Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint));
}

// Cancel, by the button or by Esc, disables the button at once and leaves the dialog open; the
// worker sees the flag and the dialog ends only when the worker has returned.
TEST(DefragProgressDialog, CancelDisablesItselfAndTheDialogWaitsForTheWorker) {
    for (const bool escape : {false, true}) {
        SCOPED_TRACE(escape ? "Esc" : "Cancel button");
        CDefragProgressDlg dialog(nullptr);
        bool disabledAtOnce = false, openAfterCancel = false, openAfterWorkerSaw = false, workerSaw = false;
        QObject::connect(&dialog, &CDefragProgressDlg::fileStarted, [&](int index) {
            if (index == 0) {
                if (escape) {
                    QTest::keyClick(&dialog, Qt::Key_Escape);
                } else {
                    QTest::mouseClick(dialog.CancelButton(), Qt::LeftButton);
                }
                disabledAtOnce = !dialog.CancelButton()->isEnabled();
                openAfterCancel = dialog.isVisible();
            } else {
                openAfterWorkerSaw = dialog.isVisible() && !dialog.CancelButton()->isEnabled();
            }
        });
        dialog.DoModal([&](CDefragProgressDlg& progress) {
            progress.ShowFile(0, 2, QStringLiteral("first.bin"), 0.0);
            workerSaw = progress.Cancelled().load();
            progress.ShowFile(1, 2, QStringLiteral("second.bin"), 0.0);  // the worker's own choice to go on
        });
        EXPECT_TRUE(disabledAtOnce);
        EXPECT_TRUE(openAfterCancel);
        EXPECT_TRUE(workerSaw);
        EXPECT_TRUE(openAfterWorkerSaw);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.Text()->text().right(5), "2 / 2");
    }
}

// Answers the modal windows the commands open: presses Cancel in the progress dialog when the
// chosen file starts, and closes each message box after noting its text.
class ModalWatch : public QObject {
public:
    int cancelAtFile = -1;
    QString progressTitle;
    QStringList messages;
    QMessageBox::StandardButton answer = QMessageBox::No;  // to Yes/No questions
    QStringList askedOverProgress;                         // the questions that came while the progress dialog was up

    ModalWatch() { qApp->installEventFilter(this); }
    ~ModalWatch() override { qApp->removeEventFilter(this); }

    // Pumps events until a message box has been closed or a minute has passed.
    bool WaitForMessage(int count) {
        QElapsedTimer timer;
        timer.start();
        while (messages.size() < count && timer.elapsed() < 60000)
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        QApplication::processEvents();
        return messages.size() >= count;
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show) return false;
        if (auto* progress = qobject_cast<CDefragProgressDlg*>(watched)) {
            QObject::connect(progress, &CDefragProgressDlg::fileStarted, progress, [this, progress](int index) {
                progressTitle = progress->windowTitle();
                if (index == cancelAtFile) QTest::mouseClick(progress->CancelButton(), Qt::LeftButton);
            });
        } else if (auto* box = qobject_cast<QMessageBox*>(watched)) {
            if (box->button(QMessageBox::Yes) && qobject_cast<CDefragProgressDlg*>(box->parentWidget()) &&
                box->parentWidget()->isVisible()) {
                askedOverProgress << box->text();
            }
            QTimer::singleShot(0, box, [this, box] {
                if (QAbstractButton* button = box->button(answer)) {
                    button->click();
                    return;
                }
                messages << box->text();
                box->accept();
            });
        }
        return false;
    }
};

QTreeWidgetItem* ItemNamed(QTreeWidgetItem* parent, const QString& text) {
    for (int i = 0; i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == text) return parent->child(i);
    }
    return nullptr;
}

class DefragThroughMenus : public ::testing::Test {
protected:
    void SetUp() override {
        TESSALY_REQUIRE_ROOT();
        fs = tessaly::testing::LoopFs::Make("ext4", 128);
        ASSERT_TRUE(fs);
        for (const char* folder : {"a", "a/b", "c"}) ASSERT_EQ(mkdir(fs->path(folder).c_str(), 0755), 0);
        for (const char* file : {"a/one.bin", "a/two.bin", "a/b/three.bin", "a/b/four.bin", "c/five.bin"}) {
            ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs->path(file), 300));
        }
        UseDrives({{fs->root(), "Test"}});
        program = std::make_unique<Program>();
        tree().SetDefragConfirmation([this](QWidget*, const QString& question) {
            questions << question;
            return true;
        });
        drive = tree().topLevelItem(0);
        // The tree lists the drives on its first show in a process only: ctest runs each test alone.
        ASSERT_TRUE(drive) << "run one DefragThroughMenus test per process (ctest does)";
        ClickItem(tree(), drive);
        ASSERT_TRUE(RunCommand(program->frame(), ID_ACTION_ANALYSE));  // the real Analyse
        tree().expandItem(drive);
        a = ItemNamed(drive, "a");
        c = ItemNamed(drive, "c");
        ASSERT_TRUE(a && c);
        tree().expandItem(a);
        ASSERT_EQ(Node(a)->GetState(), kHoldsFragmented);
    }
    void TearDown() override { program.reset(); }

    CFolderView& tree() const { return program->tree(); }
    static FolderNode* Node(QTreeWidgetItem* item) { return CFolderView::NodeOf(item); }
    std::vector<std::pair<QString, bool>> FolderMenuAt(QTreeWidgetItem* item) {
        std::vector<std::pair<QString, bool>> items;
        InNextPopup([&] { RightClick(tree().viewport(), tree().visualItemRect(item).center()); },
                    [&](QMenu& menu) {
                        for (const QAction* action : menu.actions()) {
                            if (!action->isSeparator()) items.emplace_back(action->text(), action->isEnabled());
                        }
                    });
        return items;
    }
    bool MainMenuDefragFolderEnabled() {
        for (const auto& [text, enabled] : ShownItems(*program->frame().menuBar()->actions().at(2)->menu())) {
            if (text == "Defrag &Folder") return enabled;
        }
        return false;
    }
    // The icon each loaded folder shows follows its state, as a fresh analysis would set it.
    void ExpectModelMatchesFreshAnalysis() {
        FolderNode fresh("fresh", fs->root(), nullptr);
        AnalyseTree(fresh);
        EXPECT_EQ(Describe(*Node(drive)), Describe(fresh));
        for (QTreeWidgetItem* item : {a, ItemNamed(a, "b"), c}) {
            const int state = Node(item)->GetState();
            const bool open = tree().currentItem() == item;
            const int expected = state == kHoldsFragmented   ? (open ? tree().m_iconOpenRed : tree().m_iconFolderRed)
                                 : state == kFragmentedBelow ? (open ? tree().m_iconOpenBlue : tree().m_iconFolderBlue)
                                                             : (open ? tree().m_iconOpen : tree().m_iconFolder);
            EXPECT_EQ(CFolderView::ImageOf(item), expected) << item->text(0).toStdString();
        }
        FolderNode* shown = tree().GetSelectedFolder();
        EXPECT_EQ(program->list().Model()->rowCount(), static_cast<int>(shown->GetFiles().size()));
    }

    std::unique_ptr<tessaly::testing::LoopFs> fs;
    std::unique_ptr<Program> program;
    QStringList questions;  // Defrag Folder's, each answered Defragment
    QTreeWidgetItem* drive = nullptr;
    QTreeWidgetItem* a = nullptr;
    QTreeWidgetItem* c = nullptr;
};

// Defrag Folder from the folder's context menu, Cancel pressed as the first file starts: the work
// stops before the kernel's next call, that file stays whole, the other three are not started,
// and the folders show what a fresh analysis shows.
TEST_F(DefragThroughMenus, FolderContextMenuWithCancelInTheFirstFile) {
    EXPECT_EQ(FolderMenuAt(a),
              (std::vector<std::pair<QString, bool>>{
                  {"&Analyse", true}, {"Defrag &Folder", true}, {QString::fromUtf8("&Volume Map\u2026"), true}}));
    ModalWatch watch;
    watch.cancelAtFile = 0;
    ASSERT_TRUE(InNextPopup([&] { RightClick(tree().viewport(), tree().visualItemRect(a).center()); },
                            [](QMenu& menu) { Choose(menu, "Defrag Folder"); }));
    ASSERT_TRUE(watch.WaitForMessage(1));
    EXPECT_EQ(questions, QStringList{"Defragment 4 files in " + QString::fromStdString(fs->path("a")) + "?"});
    EXPECT_EQ(watch.progressTitle, "Defragmenting folder " + QString::fromStdString(fs->path("a")));
    EXPECT_TRUE(watch.messages[0].contains("Files defragmented: 0 of 4")) << watch.messages[0].toStdString();
    EXPECT_TRUE(watch.messages[0].contains(DefragStatusText(DefragStatus::Cancelled)))
        << watch.messages[0].toStdString();
    EXPECT_TRUE(watch.messages[0].contains("Cancelled: 3 files not started")) << watch.messages[0].toStdString();
    EXPECT_EQ(tree().GetSelectedFolder(), Node(a));
    EXPECT_EQ(Node(a)->GetFiles().size(), 2u);
    ExpectModelMatchesFreshAnalysis();
}

// Defrag from the list's context menu (never grayed), then Defrag Folder from the main menu; the
// folder context menu then grays Defrag Folder for the clean folder, the main menu does not.
TEST_F(DefragThroughMenus, FileContextMenuThenMainMenuThenGrayedForACleanFolder) {
    ClickItem(tree(), c);
    CFileView& list = program->list();
    ASSERT_EQ(list.Model()->rowCount(), 1);
    ClickRow(list, 0);
    ModalWatch watch;
    std::vector<std::pair<QString, bool>> items;
    ASSERT_TRUE(InNextPopup(
        [&] {
            const QRect row = list.visualRect(list.Model()->index(0, 0));
            RightClick(list.viewport(), row.center());
        },
        [&](QMenu& menu) {
            for (const QAction* action : menu.actions()) items.emplace_back(action->text(), action->isEnabled());
            Choose(menu, "Defrag");
        }));
    EXPECT_EQ(
        items,
        (std::vector<std::pair<QString, bool>>{
            {"&Info", true}, {"&Defrag", true}, {"", true}, {"&Open Containing Folder", true}, {"&Copy Path", true}}));
    ASSERT_TRUE(watch.WaitForMessage(1));
    EXPECT_TRUE(watch.messages[0].contains("Files defragmented: 1 of 1")) << watch.messages[0].toStdString();
    EXPECT_EQ(watch.progressTitle, "Defragmenting five.bin");
    EXPECT_EQ(Node(c)->GetState(), kClean);
    EXPECT_EQ(list.Model()->rowCount(), 0);

    ClickItem(tree(), a);
    EXPECT_TRUE(MainMenuDefragFolderEnabled());
    program->frame().Command(ID_ACTION_DEFRAG_FOLDER)->trigger();
    ASSERT_TRUE(watch.WaitForMessage(2));
    EXPECT_TRUE(watch.messages[1].contains("Files defragmented: 4 of 4")) << watch.messages[1].toStdString();
    ExpectModelMatchesFreshAnalysis();

    EXPECT_EQ(FolderMenuAt(a),
              (std::vector<std::pair<QString, bool>>{
                  {"&Analyse", true}, {"Defrag &Folder", false}, {QString::fromUtf8("&Volume Map\u2026"), true}}));
    ClickItem(tree(), a);
    EXPECT_TRUE(MainMenuDefragFolderEnabled());  // the main menu follows the selection, not the folder's state
    // Run from the main menu on the clean folder, the command tells there is nothing to do.
    program->frame().Command(ID_ACTION_DEFRAG_FOLDER)->trigger();
    ASSERT_TRUE(watch.WaitForMessage(3));
    EXPECT_TRUE(watch.messages[2].contains("found no fragmented files")) << watch.messages[2].toStdString();
    EXPECT_EQ(questions.size(), 1) << "nothing to do is told, not asked";
}

// A no to the question leaves every file as it was: nothing starts.
TEST_F(DefragThroughMenus, ANoToTheQuestionStartsNothing) {
    tree().SetDefragConfirmation([this](QWidget*, const QString& question) {
        questions << question;
        return false;
    });
    ClickItem(tree(), a);
    ModalWatch watch;
    program->frame().Command(ID_ACTION_DEFRAG_FOLDER)->trigger();
    QApplication::processEvents();
    EXPECT_EQ(questions.size(), 1);
    EXPECT_TRUE(watch.messages.isEmpty()) << watch.messages.join("|").toStdString();
    EXPECT_TRUE(watch.progressTitle.isEmpty());
    EXPECT_EQ(Node(a)->GetState(), kHoldsFragmented);
}

// The question box itself: Return takes the default, Defragment; Escape cancels.
TEST(DefragConfirmation, ReturnDefragmentsAndEscapeCancels) {
    for (const auto& [key, expected] : {std::pair{Qt::Key_Return, true}, std::pair{Qt::Key_Escape, false}}) {
        QString shown;
        QTimer::singleShot(0, [&shown, key] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_TRUE(box);
            shown = box->text();
            QTest::keyClick(box, key);
        });
        EXPECT_EQ(AskToDefragment(nullptr, "Defragment 3 files in /mnt/x?"), expected) << key;
        EXPECT_EQ(shown, "Defragment 3 files in /mnt/x?");
    }
}

// Where some files but not all are worth mending, a third answer takes only those; Return still
// takes them all, and without such files the box has no third button.
TEST(DefragConfirmation, OnlyTheWorthItIsAThirdAnswer) {
    struct Case {
        size_t worthIt;
        const char* click;  // the button's object name; null: Return
        DefragChoice expected;
    };
    const Case cases[] = {{2, "defragmentWorthIt", DefragChoice::WorthIt},
                          {2, nullptr, DefragChoice::All},
                          {0, nullptr, DefragChoice::All}};
    for (const Case& c : cases) {
        bool third = false;
        QString label;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_TRUE(box);
            auto* worth = box->findChild<QPushButton*>("defragmentWorthIt");
            third = worth != nullptr;
            if (worth) label = worth->text();
            if (c.click) {
                box->findChild<QPushButton*>(c.click)->click();
            } else {
                QTest::keyClick(box, Qt::Key_Return);
            }
        });
        EXPECT_EQ(AskToDefragment(nullptr, "Defragment 3 files in /mnt/x?", c.worthIt), c.expected);
        EXPECT_EQ(third, c.worthIt != 0);
        if (third) {
            EXPECT_EQ(label, "Only the 2 &Worth It");
        }
    }
}

// On btrfs a reflinked file is found on the worker, under the progress dialog, and the question
// is asked over it; No leaves the file sharing its data (nothing of it is unshared, so nothing is
// rewritten), and the summary says why.
TEST(DefragSharedQuestion, AskedOverTheProgressDialogAndNoKeepsTheSharing) {
    TESSALY_REQUIRE_ROOT();
    auto fs = tessaly::testing::LoopFs::Make("btrfs", 256);
    if (!fs) GTEST_SKIP() << "btrfs cannot be mounted here";
    const std::string path = fs->path("original.bin");
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(path, 300));
    ASSERT_TRUE(tessaly::testing::MakeFragmentedFile(fs->path("plain.bin"), 300));
    ASSERT_EQ(tessaly::testing::Run("cp --reflink=always '" + path + "' '" + fs->path("copy.bin") + "'"), 0);
    tessaly::testing::Run("sync");
    const auto mapBefore = PhysicalMap(path);
    UseDrives({{fs->root(), "Test"}});
    Program program;
    QTreeWidgetItem* drive = program.tree().topLevelItem(0);
    ASSERT_TRUE(drive) << "run one test with a Program per process (ctest does)";
    ClickItem(program.tree(), drive);
    ASSERT_TRUE(RunCommand(program.frame(), ID_ACTION_ANALYSE));
    ASSERT_EQ(CFolderView::NodeOf(drive)->GetFiles().size(), 3u);

    ModalWatch watch;
    program.tree().SetDefragConfirmation([](QWidget*, const QString&) { return true; });
    program.frame().Command(ID_ACTION_DEFRAG_FOLDER)->trigger();
    ASSERT_TRUE(watch.WaitForMessage(1));
    ASSERT_EQ(watch.askedOverProgress.size(), 1);
    EXPECT_TRUE(watch.askedOverProgress[0].startsWith("2 of the files share"))
        << watch.askedOverProgress[0].toStdString();
    EXPECT_TRUE(watch.messages[0].contains("Files defragmented: 1 of 3")) << watch.messages[0].toStdString();
    EXPECT_TRUE(watch.messages[0].contains(DefragStatusText(DefragStatus::SharedExtentsKept)))
        << watch.messages[0].toStdString();
    EXPECT_EQ(PhysicalMap(path), mapBefore);
}

}  // namespace
