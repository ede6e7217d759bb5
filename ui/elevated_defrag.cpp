// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/elevated_defrag.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QCursor>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <algorithm>
#include <map>
#include <string>

#include "cli/elevated.h"
#include "text/defrag_names.h"

namespace tessaly::ui {

namespace {

// The messages of the elevated run have a translation context of their own.
struct ElevatedDefrag {
    Q_DECLARE_TR_FUNCTIONS(ElevatedDefrag)
};

QString Pkexec(const ElevatedPrograms& programs) {
    return programs.pkexec.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("pkexec")) : programs.pkexec;
}

// The installed program: pkexec's policy names it by this path.
QString DefragProgram(const ElevatedPrograms& programs) {
    return programs.defrag.isEmpty() ? QStringLiteral(TESSALY_DEFRAG_INSTALLED) : programs.defrag;
}

// These exact bytes are both what is sent to the process and the key looked up in the merge, so
// both uses must build the path here.
std::string FullPath(const DefragTarget& target) { return target.folder->GetPath() + target.name; }

// The results of one run, by path; false with error set when it answered nothing readable.
bool ReadResults(const QByteArray& output, std::map<std::string, DefragFileResult>& results) {
    QJsonParseError parsed{};
    const QJsonDocument document = QJsonDocument::fromJson(output, &parsed);
    if (parsed.error != QJsonParseError::NoError || !document.isObject()) return false;
    const QJsonValue files = document.object().value(QStringLiteral("files"));
    if (!files.isArray()) return false;
    for (const QJsonValue& value : files.toArray()) {
        const QJsonObject entry = value.toObject();
        // Exact bytes when the path is not UTF-8, else the path itself.
        const QJsonValue bytes = entry.value(QStringLiteral("pathBytes"));
        const QByteArray path = bytes.isString() ? QByteArray::fromBase64(bytes.toString().toLatin1())
                                                 : entry.value(QStringLiteral("path")).toString().toUtf8();
        DefragFileResult result;
        const QByteArray status = entry.value(QStringLiteral("status")).toString().toUtf8();
        // A status name this program does not know counts as Failed, so the entry still replaces
        // the earlier refusal.
        if (!DefragStatusFromName(std::string_view(status.constData(), static_cast<size_t>(status.size())),
                                  result.reason)) {
            result.reason = DefragStatus::Failed;
        }
        const QByteArray partly = entry.value(QStringLiteral("partly")).toString().toUtf8();
        if (!partly.isEmpty()) {
            DefragStatusFromName(std::string_view(partly.constData(), static_cast<size_t>(partly.size())),
                                 result.partly);
        }
        // JSON numbers arrive as doubles, which hold whole numbers exactly up to 2^53.
        result.fragmentsBefore = static_cast<uint64_t>(entry.value(QStringLiteral("fragmentsBefore")).toDouble());
        result.fragmentsAfter = static_cast<uint64_t>(entry.value(QStringLiteral("fragmentsAfter")).toDouble());
        result.error = entry.value(QStringLiteral("errno")).toInt();
        // The target stays unset, since the JSON has only a path; DefragAsAdministrator fills it
        // in. If a path comes twice, the later entry wins.
        results[path.toStdString()] = result;
    }
    return true;
}

// One run for files of one volume; error set when it did not answer. The command line is the
// elevated run's one shape, its first argument the one the polkit action is chosen by.
void RunForVolume(const std::string& root, const std::vector<const DefragFileResult*>& files, bool allowUnsharing,
                  const ElevatedPrograms& programs, std::map<std::string, DefragFileResult>& results, QString& error) {
    QStringList arguments{DefragProgram(programs), QString::fromLatin1(cli::kElevatedOption),
                          QStringLiteral("--format=json"), QStringLiteral("--quiet"),
                          QStringLiteral("--volume=") + QFile::decodeName(QByteArray::fromStdString(root))};
    if (allowUnsharing) arguments << QStringLiteral("--allow-unshare");
    arguments << QStringLiteral("--files0-from=-");
    QByteArray input;
    for (const DefragFileResult* file : files) {
        input += QByteArray::fromStdString(FullPath(file->target));
        input += '\0';
    }

    QProcess process;
    process.setProgram(Pkexec(programs));
    process.setArguments(arguments);
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&process, &QProcess::errorOccurred, &loop, [&loop](QProcess::ProcessError failure) {
        if (failure == QProcess::FailedToStart) loop.quit();
    });
    process.start();
    if (!process.waitForStarted()) {
        error = ElevatedDefrag::tr("pkexec could not be started: %1").arg(process.errorString());
        return;
    }
    process.write(input);
    process.closeWriteChannel();
    // The authentication dialog is the polkit agent's; the program stays responsive meanwhile.
    if (process.state() != QProcess::NotRunning) {
        QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        QGuiApplication::restoreOverrideCursor();
    }
    const QByteArray output = process.readAllStandardOutput();
    const QString said = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    // pkexec's own statuses: 126 the dialog was dismissed; 127 no authorisation, which covers no
    // agent to ask at all ("No authentication agent found"): then its words say why, as no
    // dialog ever appeared.
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 126) {
        error = ElevatedDefrag::tr("Authentication was cancelled; those files were not changed.");
        return;
    }
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 127) {
        error =
            said.isEmpty()
                ? ElevatedDefrag::tr("Authentication was refused; those files were not changed.")
                : ElevatedDefrag::tr("pkexec refused to run the defragmentation (%1); those files were not changed.")
                      .arg(said);
        return;
    }
    if (!ReadResults(output, results)) {
        error = ElevatedDefrag::tr("Defragmenting as administrator did not finish%1.")
                    .arg(said.isEmpty() ? QString() : QStringLiteral(": ") + said);
    }
}

}  // namespace

// The offer, the grouping by volume and the merge all use this one test, so they agree on which
// files are meant.
bool RefusedForPermission(DefragStatus status) {
    return status == DefragStatus::NoWritePermission || status == DefragStatus::NeedsPrivilege;
}

bool CanDefragAsAdministrator(const DefragSummary& summary, const ElevatedPrograms& programs) {
    if (geteuid() == 0 || summary.dryRun) return false;
    bool refused = false;
    for (const DefragFileResult& file : summary.files) refused = refused || RefusedForPermission(file.reason);
    if (!refused) return false;
    const QString pkexec = Pkexec(programs);
    return !pkexec.isEmpty() && QFileInfo(pkexec).isExecutable() && QFileInfo(DefragProgram(programs)).isExecutable();
}

DefragSummary DefragAsAdministrator(const DefragSummary& summary, bool allowUnsharing, QString& error,
                                    const ElevatedPrograms& programs) {
    // One run per volume, each checking its paths beneath that volume, in first-seen order.
    std::vector<std::pair<std::string, std::vector<const DefragFileResult*>>> volumes;
    for (const DefragFileResult& file : summary.files) {
        if (!RefusedForPermission(file.reason) || !file.target.folder) continue;
        const std::string& root = file.target.folder->GetRoot().GetPath();
        auto it = std::find_if(volumes.begin(), volumes.end(), [&root](const auto& v) { return v.first == root; });
        if (it == volumes.end()) it = volumes.insert(volumes.end(), {root, {}});
        it->second.push_back(&file);
    }
    std::map<std::string, DefragFileResult> results;
    for (const auto& [root, files] : volumes) {
        // A run takes a bounded number of paths; a volume of more has further runs.
        for (size_t first = 0; first < files.size(); first += cli::kMaxElevatedPaths) {
            const size_t count = std::min(files.size() - first, cli::kMaxElevatedPaths);
            const std::vector<const DefragFileResult*> part(files.begin() + static_cast<ptrdiff_t>(first),
                                                            files.begin() + static_cast<ptrdiff_t>(first + count));
            QString failed;
            RunForVolume(root, part, allowUnsharing, programs, results, failed);
            if (failed.isEmpty()) continue;
            error = failed;  // a refused password is not asked again for the rest
            break;
        }
    }

    DefragSummary merged;
    merged.dryRun = summary.dryRun;
    merged.cancelled = summary.cancelled;
    merged.notStarted = summary.notStarted;
    for (const DefragFileResult& file : summary.files) {
        auto found = RefusedForPermission(file.reason) && file.target.folder ? results.find(FullPath(file.target))
                                                                             : results.end();
        if (found == results.end()) {
            merged.Add(file);
            continue;
        }
        DefragFileResult result = found->second;
        result.target = file.target;
        merged.Add(std::move(result));
    }
    return merged;
}

}  // namespace tessaly::ui
