// SPDX-License-Identifier: GPL-2.0-or-later
// The desktop in German, as it starts under LANG=de_DE.UTF-8: CTest runs this test so (and
// generates the locale first); under any other language it skips.

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>

#include "engine/unreadable.h"
#include "engine/record_order.h"
#include "tests/ui/support.h"
#include "text/defrag_texts.h"
#include "text/list_texts.h"
#include "text/unreadable_text.h"
#include "ui/engine_text.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/status_bar.h"
#include "ui/main_frame.h"
#include "ui/translations.h"
#include "ui/verdict_text.h"

using namespace tessaly;
using namespace tessaly::ui;
using namespace tessaly::uitest;

TEST(German, TheProgramStartsInGerman) {
    if (QLocale().language() != QLocale::German) GTEST_SKIP() << "runs under LANG=de_DE.UTF-8";
    InstallTranslations(*QCoreApplication::instance());
    QTemporaryDir drive;
    ASSERT_TRUE(drive.isValid());
    UseDrives({{drive.path().toStdString() + "/", ""}});
    Program program;
    // A drive without a label, named in the user's language.
    EXPECT_EQ(program.tree().topLevelItem(0)->text(0), "Lokaler Datenträger (" + drive.path() + ")");

    QStringList menus;
    for (const QAction* menu : program.frame().menuBar()->actions()) menus << menu->text();
    EXPECT_EQ(menus, (QStringList{"&Datei", "&Ansicht", "A&ktion", "&Hilfe"}));
    // The German letters, each once in its menu.
    EXPECT_EQ(MnemonicFaults(program.frame().menuBar()->actions()).toStdString(), "");
    QMenu* action = program.frame().menuBar()->actions().at(2)->menu();
    EXPECT_EQ(MnemonicFaults(action->actions()).toStdString(), "");
    EXPECT_EQ(action->actions().at(0)->text(), "&Analysieren");
    // The engine's texts, looked up by their English.
    EXPECT_EQ(program.list().Model()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Größe");
    EXPECT_EQ(FolderProgressText(3, 10, EngineTextLookup()), "Ordner 3 / 10");
    const std::pair<const char*, const char*> runKinds[] = {{"Hole", "Loch"},
                                                            {"Unwritten", "Nicht geschrieben"},
                                                            {"Inline", "Eingebettet"},
                                                            {"Delayed", "Verzögert"},
                                                            {"Compressed", "Komprimiert"}};
    for (const auto& [english, german] : runKinds) EXPECT_EQ(EngineText(english), QString::fromUtf8(german));
    // Numbers with the locale's own separators, formatted by the list as it shows them.
    const auto big = MakeRecord({"big", 1200});
    FileListModel model(nullptr);
    model.SetRecords({big.get()}, nullptr);
    EXPECT_EQ(model.index(0, kColumnSize).data().toString(), "1,17 MB");
    EXPECT_EQ(ByteSizeText(1536), "1,50 KB");
    // The answer columns and the summary's verdicts, figures in the locale's digits.
    EXPECT_EQ(model.headerData(kColumnExtraRead, Qt::Horizontal, Qt::DisplayRole).toString(), "Zusätzliche Lesezeit");
    EXPECT_EQ(SlowdownText(1.5), "1,50×");
    EXPECT_EQ(ReadTimeText(1.5), "1,5 s");
    VerdictCounts counts;
    counts.files[0] = 1200;
    counts.extraReadSeconds = 0.5;
    counts.byAdvice[static_cast<size_t>(Advice::Preallocate)] = 2;
    EXPECT_EQ(VerdictCountsSentence(counts),
              "1.200 lohnen das Defragmentieren, 0 grenzwertig, 0 lohnen es nicht: ihre Teile kosten bei jedem "
              "vollständigen Lesen 500 ms mehr. 2 Dateien werden wieder fragmentieren: vor dem Schreiben vorab belegt, "
              "bleiben sie in einem Stück.");
    EXPECT_EQ(LocaleNumber(20014), "20.014");
    // The engine's counts in the user's digits, never with a fixed comma.
    DefragFileResult morePieces;
    morePieces.reason = DefragStatus::MorePieces;
    morePieces.fragmentsAfter = 20014;
    const std::string reason = DefragReasonText(morePieces, EngineTextLookup(), EngineNumberText());
    EXPECT_NE(reason.find("20.014"), std::string::npos) << reason;
    EXPECT_EQ(UnreadableText({"/proc/", UnreadableReason::OtherMount, EXDEV}, EngineTextLookup()),
              "auf einem anderen Einhängepunkt");
    // The status bar's counts, separated alike.
    GiveRecords(*CFolderView::NodeOf(program.tree().topLevelItem(0)), {{"a"}}, 20014);
    program.list().ShowFolder(CFolderView::NodeOf(program.tree().topLevelItem(0)));
    EXPECT_EQ(program.frame().StatusBar()->PartText(0), " Dateien gesamt : 20.014");
    // Qt's own dialogs, from Qt's translations.
    QMessageBox box(QMessageBox::Question, "Tessaly", "?", QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), "&Ja");
}
