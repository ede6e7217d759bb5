// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/defrag_commands.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include "engine/assessor.h"
#include "engine/defrag.h"
#include "text/defrag_texts.h"
#include "text/text.h"
#include "ui/defrag_progress_dialog.h"
#include "ui/elevated_defrag.h"
#include "ui/engine_text.h"

namespace tessaly::ui {

namespace {

const QString kAppName = QStringLiteral("Tessaly");

// The commands' messages have a translation context of their own.
struct DefragCommands {
    Q_DECLARE_TR_FUNCTIONS(DefragCommands)
};

QString Shown(const std::string& bytes) { return QString::fromStdString(EscapeForDisplay(bytes)); }

// The files that were left as they were, each with its reason: the summary's details.
QString SkippedDetails(const DefragSummary& summary) {
    QString details;
    for (const DefragFileResult& file : summary.files) {
        if (file.reason == DefragStatus::Done) continue;
        details += Shown(file.target.folder->GetPath() + file.target.name) + QStringLiteral(": ") +
                   QString::fromStdString(DefragReasonText(file, EngineTextLookup(), EngineNumberText())) +
                   QLatin1Char('\n');
    }
    return details;
}

// Each touched folder is measured again, so its records, its state and (told to changed) the
// tree's icons follow the disk; the caller then shows its folder at once, before any event loop
// could let the list paint records that the rescan freed.
void MeasureAgain(const DefragSummary& summary, const std::function<void()>& measured, const StateChanged& changed) {
    for (FolderNode* folder : summary.TouchedFolders()) folder->ScanFiles(true, platform::KernelExtents(), changed);
    if (measured) measured();
}

// The summary box, with the files left as they were in its details; true when the user chose to
// defragment the files refused for permission as administrator (offered only when it can be).
bool ShowSummary(QWidget* parent, const DefragSummary& summary, bool offerAdministrator) {
    QMessageBox box(QMessageBox::Information, kAppName,
                    QString::fromStdString(DefragSummaryText(summary, EngineTextLookup(), EngineNumberText())),
                    QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("defragSummary"));
    if (const QString details = SkippedDetails(summary); !details.isEmpty()) box.setDetailedText(details);
    QPushButton* administrator = nullptr;
    if (offerAdministrator) {
        administrator = box.addButton(QCoreApplication::translate("DefragCommands", "Defragment as Administrator…"),
                                      QMessageBox::ActionRole);
        administrator->setObjectName(QStringLiteral("defragAsAdministrator"));
    }
    box.exec();
    return administrator && box.clickedButton() == administrator;
}

// place names the folder in messages; nothing says what to tell when there is nothing to do.
void RunDefrag(QWidget* parent, std::vector<DefragTarget> targets, const QString& title, const QString& place,
               const QString& nothing, const std::function<void()>& measured, const StateChanged& changed,
               const ElevatedPrograms& programs) {
    if (targets.empty()) {
        QMessageBox::information(parent, kAppName, nothing);
        return;
    }
    DefragJob job(std::move(targets));
    // One look at each volume: quick, so it is asked before anything starts.
    if (const std::string type = job.NoInterfaceType(); !type.empty()) {
        QMessageBox::information(parent, kAppName,
                                 DefragCommands::tr("The file system of %1 (%2) has no defragmentation interface, "
                                                    "so its files cannot be defragmented here. Nothing was changed.")
                                     .arg(place, QString::fromStdString(type)));
        return;
    }
    DefragSummary summary;
    bool allowUnsharing = false;
    CDefragProgressDlg dialog(parent);
    dialog.setWindowTitle(title);
    dialog.DoModal([&job, &summary, &title, &allowUnsharing](CDefragProgressDlg& progress) {
        progress.SetTitle(title);
        // Opening every file to find shared data takes a while on a large tree, so it runs here,
        // under the dialog and its Cancel; the question waits for the answer.
        const size_t shared = job.CountSharedFiles(progress.Cancelled(), [&progress](size_t index, size_t total) {
            if (index % 64 == 0) progress.ShowCheck(static_cast<int>(index), static_cast<int>(total));
        });
        if (shared > 0 && !progress.Cancelled().load()) {
            DefragOptions options;
            // Without a yes, shared data stays shared: btrfs still rewrites what shares nothing,
            // xfs leaves such files as they are.
            options.allowUnsharing = progress.Ask(
                shared == 1
                    ? DefragCommands::tr("One of the files shares its data with another file or a snapshot "
                                         "(reflink). Defragmenting all of it gives it its own copy of that data, "
                                         "which takes more disk space; otherwise its shared data stays where it "
                                         "is, and on btrfs only the rest of the file is defragmented.\n\nGive "
                                         "that file its own copy and defragment all of it?")
                    : DefragCommands::tr("%1 of the files share their data with other files or snapshots "
                                         "(reflinks). Defragmenting all of them gives each its own copy of that "
                                         "data, which takes more disk space; otherwise their shared data stays "
                                         "where it is, and on btrfs only the rest of each file is "
                                         "defragmented.\n\nGive those files their own copies and defragment all "
                                         "of them?")
                          .arg(shared));
            job.SetOptions(options);
            allowUnsharing = options.allowUnsharing;
        }
        job.SetProgress(
            [&progress](size_t index, size_t total, const DefragTarget& target, uint64_t done, uint64_t bytes) {
                const double fraction = bytes > 0 ? static_cast<double>(done) / static_cast<double>(bytes) : 0.0;
                progress.ShowFile(static_cast<int>(index), static_cast<int>(total), Shown(target.name), fraction);
            });
        summary = job.Run(progress.Cancelled());
    });

    MeasureAgain(summary, measured, changed);
    if (!ShowSummary(parent, summary, CanDefragAsAdministrator(summary, programs))) return;
    QString error;
    summary = DefragAsAdministrator(summary, allowUnsharing, error, programs);
    MeasureAgain(summary, measured, changed);
    if (!error.isEmpty()) QMessageBox::warning(parent, kAppName, error);
    ShowSummary(parent, summary, false);
}

}  // namespace

bool AskToDefragment(QWidget* parent, const QString& question) {
    return AskToDefragment(parent, question, 0) == DefragChoice::All;
}

DefragChoice AskToDefragment(QWidget* parent, const QString& question, size_t worthIt) {
    QMessageBox box(QMessageBox::Question, kAppName, question, QMessageBox::Cancel, parent);
    box.setObjectName(QStringLiteral("defragConfirmation"));
    QPushButton* defragment =
        box.addButton(QCoreApplication::translate("DefragCommands", "&Defragment"), QMessageBox::AcceptRole);
    defragment->setObjectName(QStringLiteral("defragment"));
    QPushButton* worth = nullptr;
    if (worthIt != 0) {
        worth = box.addButton(worthIt == 1 ? DefragCommands::tr("Only the 1 &Worth It")
                                           : DefragCommands::tr("Only the %1 &Worth It").arg(LocaleNumber(worthIt)),
                              QMessageBox::AcceptRole);
        worth->setObjectName(QStringLiteral("defragmentWorthIt"));
    }
    box.setDefaultButton(defragment);
    box.setEscapeButton(QMessageBox::Cancel);
    box.exec();
    if (box.clickedButton() == defragment) return DefragChoice::All;
    if (worth && box.clickedButton() == worth) return DefragChoice::WorthIt;
    return DefragChoice::Cancel;
}

void DefragFolder(QWidget* parent, FolderNode* folder, const std::function<void()>& measured,
                  const StateChanged& changed, const DefragConfirmation& confirm, const ElevatedPrograms& programs) {
    if (!folder) return;
    const QString place = FolderPathText(*folder);
    std::vector<DefragTarget> targets = TargetsOfFolderTree(folder);
    if (!targets.empty()) {
        const QString question =
            targets.size() == 1
                ? DefragCommands::tr("Defragment 1 file in %1?").arg(place)
                : DefragCommands::tr("Defragment %1 files in %2?").arg(LocaleNumber(targets.size()), place);
        if (confirm) {
            if (!confirm(parent, question)) return;
        } else {
            // Files whose pieces cost little are offered to be left as they are.
            Assessor assessor(Assessor::Interactive());
            size_t left = 0;
            std::vector<DefragTarget> worth = KeepWorthIt(targets, assessor, left);
            const DefragChoice choice =
                AskToDefragment(parent, question, worth.empty() || left == 0 ? 0 : worth.size());
            if (choice == DefragChoice::Cancel) return;
            if (choice == DefragChoice::WorthIt) targets = std::move(worth);
        }
    }
    RunDefrag(parent, std::move(targets), DefragCommands::tr("Defragmenting folder %1").arg(place), place,
              DefragCommands::tr("The last analysis found no fragmented files in %1 or in the folders below "
                                 "it. Run Analyse first.")
                  .arg(place),
              measured, changed, programs);
}

void DefragFiles(QWidget* parent, const std::vector<FileRecord*>& records, const std::function<void()>& measured,
                 const StateChanged& changed, const ElevatedPrograms& programs) {
    std::vector<DefragTarget> targets = TargetsOfRecords(records);
    if (targets.empty()) return;
    const QString title = targets.size() == 1 ? DefragCommands::tr("Defragmenting %1").arg(Shown(targets.front().name))
                                              : DefragCommands::tr("Defragmenting %1 files").arg(targets.size());
    const QString place = FolderPathText(*targets.front().folder);
    RunDefrag(parent, std::move(targets), title, place, QString(), measured, changed, programs);
}

}  // namespace tessaly::ui
