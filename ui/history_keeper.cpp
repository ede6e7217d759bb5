// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/history_keeper.h"

#include <QDateTime>
#include <QInputDialog>
#include <QLocale>
#include <QMessageBox>
#include <filesystem>

#include "engine/subtree.h"
#include "text/text.h"

namespace tessaly::ui {

namespace {

// Carries one Analyse through a history store and turns what the store holds into text and trees
// for the user. Starting must come before Done: it fills m_scan, which Done compares with an
// earlier scan and saves, and it may load the files found in one piece before. Both share one
// writable store, opened on first need and dropped after a failure in Done. The results wait in
// m_changes under the analysed folder's path, where ChangesFor looks them up. OpenScans stands
// apart, with a read-only store of its own.
QDateTime TimeOf(int64_t microseconds) { return QDateTime::fromMSecsSinceEpoch(microseconds / 1000); }

QString Bytes(const std::string& bytes) { return QString::fromStdString(EscapeForDisplay(bytes)); }

}  // namespace

HistoryKeeper::HistoryKeeper(QObject* parent, std::string storePath) : QObject(parent), m_path(std::move(storePath)) {}

HistoryKeeper::~HistoryKeeper() = default;

// Builds the sentence from the kind of problem, then adds the detail in brackets: a detail of "no
// such file" gives "It cannot be opened. (no such file)". NotAStore and Newer return at once, so
// their detail is not shown, and None gives an empty string.
QString HistoryKeeper::ProblemText(const history::Failure& failure) {
    using history::Problem;
    QString text;
    switch (failure.problem) {
        case Problem::None:
            return {};
        case Problem::CannotOpen:
            text = tr("It cannot be opened.");
            break;
        case Problem::NotAStore:
            return tr("It is not a Tessaly history file.");
        case Problem::Newer:
            return tr("It was written by a newer version of Tessaly; it is left as it is.");
        case Problem::Corrupt:
            text = tr("It is damaged; it is left as it is.");
            break;
        case Problem::Locked:
            text = tr("Another program is using it.");
            break;
        case Problem::ReadOnly:
            text = tr("It cannot be written.");
            break;
    }
    if (!failure.detail.empty()) text += QLatin1String(" (") + QString::fromStdString(failure.detail) + u')';
    return text;
}

// Asked by Starting and again by Done, so keeping switched off while an Analyse runs leaves that
// scan unsaved.
bool HistoryKeeper::KeepsScan(const FolderNode& top) const { return m_keeping && !m_path.empty() && !top.IsSaved(); }

// A store already open is used again. Errors in making the folder are ignored here, since opening
// the store is what decides the result and fills failure. The permissions are set only when
// create_directories made something; a folder that was already there keeps its own.
bool HistoryKeeper::OpenStore(history::Failure& failure) {
    if (m_store) return true;
    std::error_code ignored;
    const std::filesystem::path folder = std::filesystem::path(m_path).parent_path();
    // The user's own state: no one else reads what was found on their disks.
    if (std::filesystem::create_directories(folder, ignored))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
    m_store = history::Store::Open(m_path, history::Store::Mode::Write, failure);
    return m_store != nullptr;
}

void HistoryKeeper::Starting(const FolderNode& top, uint32_t clusterSize, bool full) {
    const std::string& path = top.GetPath();
    // Its records, and those of any folder below it, are about to be replaced.
    std::erase_if(m_changes,
                  [&](const auto& entry) { return entry.first.starts_with(path) || path.starts_with(entry.first); });
    m_scan = history::BeginScan(top, clusterSize, HiddenEntries(), true);
    m_whole.reset();
    // A full run goes without the earlier one-piece files but is still compared and saved in Done,
    // which is why m_scan is filled before this return.
    if (full || !KeepsScan(top)) return;
    // A store that cannot be used now is said once the walk is done, when it is written.
    history::Failure failure;
    if (!OpenStore(failure)) return;
    if (auto earlier = m_store->Previous(m_scan.volume, m_scan.folder, m_scan.options, 0, failure))
        m_whole = history::LoadWholeBaseline(*m_store, *earlier, failure,
                                             m_margin ? *m_margin : history::WritebackMarginNs());
}

void HistoryKeeper::Done(const FolderNode& top, const AnalysisResult& result) {
    m_whole.reset();
    if (!KeepsScan(top) || result.cancelled) {
        // A cancelled walk's files in one piece are kept nowhere: they go with it.
        for (FolderNode* folder : result.folders) folder->TakeWholeFiles();
        return;
    }
    history::Failure failure;
    if (OpenStore(failure)) {
        // Gathered once, for the comparison and the save.
        std::vector<const FileRecord*> records;
        AppendSubtreeRecords(top, records);
        // With no baseline and no failure, as when there is nothing earlier to compare with, no
        // changes are entered but the scan is still saved. A failure while loading also skips the
        // save below, and is reported at the end.
        if (auto baseline = history::LoadBaseline(*m_store, m_scan, failure)) {
            history::ChangeTracker tracker(std::move(*baseline));
            for (const FileRecord* record : records) tracker.Record(*record);
            tracker.Finish(result.fragmented);
            m_changes[top.GetPath()] = tracker.Changes();
        }
        if (!failure) history::SaveScan(*m_store, m_scan, records, result, 30, failure);
    }
    if (!failure) return;
    const QString message =
        tr("The history of analyses in %1 is not kept: %2").arg(QString::fromStdString(m_path), ProblemText(failure));
    // The same message twice running is emitted once, so a store that stays locked does not repeat
    // itself after every Analyse.
    if (message != m_lastProblem) emit problem(message);
    m_lastProblem = message;
    // A store that failed is opened again next time, in case the other program let go of it.
    m_store.reset();
}

void HistoryKeeper::ForgetAll() { m_changes.clear(); }

// The pointer leads into m_changes. It holds until Starting or ForgetAll erases that entry, so ask
// again after either.
const history::RecordChanges* HistoryKeeper::ChangesFor(const FolderNode* folder) const {
    if (!folder) return nullptr;
    const std::string& path = folder->GetPath();
    // The deepest analysed folder that holds it: its scan is the newest that covered it.
    const history::RecordChanges* found = nullptr;
    size_t foundLength = 0;
    for (const auto& [top, changes] : m_changes) {
        // The entry's path must begin the folder's: with an entry for "/srv/www/", the folder
        // "/srv/www/a/" finds it, while "/srv/" finds nothing.
        if (path.starts_with(top) && top.size() >= foundLength) {
            found = &changes;
            foundLength = top.size();
        }
    }
    return found;
}

QString HistoryKeeper::Summary(const history::RecordChanges& changes) {
    QStringList parts;
    const QLocale locale;
    for (history::Change change : history::kAllChanges) {
        const uint64_t count = changes.Count(change);
        // Unchanged files are left out, so a scan with nothing but Same ends with no parts and
        // gets the "No change since" wording.
        if (change == history::Change::Same || count == 0) continue;
        const QString number = locale.toString(static_cast<qulonglong>(count));
        switch (change) {
            case history::Change::New:
                parts << tr("%1 new").arg(number);
                break;
            case history::Change::Worse:
                parts << tr("%1 worse").arg(number);
                break;
            case history::Change::Better:
                parts << tr("%1 better").arg(number);
                break;
            case history::Change::Mended:
                parts << tr("%1 mended").arg(number);
                break;
            case history::Change::Gone:
                parts << tr("%1 gone").arg(number);
                break;
            // Not reached, because Same was skipped above; it keeps the switch complete over the
            // enum.
            case history::Change::Same:
                break;
        }
    }
    const QString day = locale.toString(TimeOf(changes.earlier.startedUs).date(), QLocale::ShortFormat);
    if (parts.isEmpty()) return tr("No change since %1").arg(day);
    return tr("%1 since %2").arg(parts.join(QLatin1String(", ")), day);
}

QString HistoryKeeper::ChangeText(const history::RecordChanges::Of& of) {
    switch (of.change) {
        case history::Change::New:
            return tr("new");
        case history::Change::Worse:
            return tr("worse, was %1").arg(QLocale().toString(static_cast<qulonglong>(of.piecesBefore)));
        case history::Change::Better:
            return tr("better, was %1").arg(QLocale().toString(static_cast<qulonglong>(of.piecesBefore)));
        case history::Change::Same:
            return tr("same");
        case history::Change::Mended:
            return tr("mended");
        case history::Change::Gone:
            return tr("gone");
    }
    return {};
}

QString HistoryKeeper::ScanName(const history::ScanHeader& scan) {
    QString folder = Bytes(scan.folder);
    // "/srv/" is shown as "/srv", but the root "/" keeps its only character.
    if (folder.size() > 1 && folder.endsWith(u'/')) folder.chop(1);
    const QString when = QLocale().toString(TimeOf(scan.startedUs), QLocale::ShortFormat);
    return tr("%1: %2 (%3)").arg(Bytes(scan.host), folder, when);
}

// Returns one scan at most. Each way out before the end returns the empty vector, after a warning
// except when the user cancels the choice.
std::vector<HistoryKeeper::Opened> HistoryKeeper::OpenScans(const QString& path, QWidget* parent, bool askWhich) {
    std::vector<Opened> opened;
    history::Failure failure;
    auto say = [&](const QString& why) {
        QMessageBox::warning(parent, tr("Open Scan"), tr("%1 cannot be shown. %2").arg(path, why));
    };
    auto store = history::Store::Open(path.toStdString(), history::Store::Mode::Read, failure);
    if (!store) {
        say(ProblemText(failure));
        return opened;
    }
    std::vector<history::ScanHeader> scans = store->Scans(failure);
    // Checked before the list is looked at, so that a failed read is not reported as a store
    // without complete scans.
    if (failure) {
        say(ProblemText(failure));
        return opened;
    }
    std::erase_if(scans, [](const history::ScanHeader& scan) { return scan.cancelled; });
    if (scans.empty()) {
        say(tr("It holds no complete scan."));
        return opened;
    }
    // Newest first: the one a user most likely wants.
    std::reverse(scans.begin(), scans.end());
    // Index 0 is the newest after the reversal, and is what a single scan or askWhich false gives.
    size_t chosen = 0;
    if (scans.size() > 1 && askWhich) {
        QStringList names;
        // The names follow the order of scans, so a position in one list is a position in the
        // other.
        for (const history::ScanHeader& scan : scans) names << ScanName(scan);
        bool ok = false;
        const QString name =
            QInputDialog::getItem(parent, tr("Open Scan"), tr("&Scan:"), names, 0, /*editable=*/false, &ok);
        if (!ok) return opened;
        chosen = static_cast<size_t>(names.indexOf(name));
    }
    const history::ScanHeader& scan = scans[chosen];
    std::vector<history::SavedEntry> entries = store->Entries(scan.id, true, failure);
    if (failure) {
        say(ProblemText(failure));
        return opened;
    }
    // The header is copied into the result, as scan only refers to an element of the local list.
    Opened one{scan, history::BuildScanTree(scan, std::move(entries), ScanName(scan).toStdString())};
    opened.push_back(std::move(one));
    return opened;
}

}  // namespace tessaly::ui
