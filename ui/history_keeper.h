// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The desktop's history: each whole Analyse kept in the user's store, what changed since the
// scan before it, and scans opened from a store, perhaps made on another machine.

#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis.h"
#include "history/scan_tree.h"
#include "history/scans.h"

class QWidget;

namespace tessaly::ui {

class HistoryKeeper : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HistoryKeeper)
public:
    // storePath: where the analyses are kept ($XDG_STATE_HOME/tessaly/history.sqlite unless a
    // test gives another); empty keeps nothing.
    explicit HistoryKeeper(QObject* parent, std::string storePath = history::DefaultStorePath());
    ~HistoryKeeper() override;

    [[nodiscard]] const std::string& StorePath() const { return m_path; }
    void SetKeeping(bool on) { m_keeping = on; }
    [[nodiscard]] bool Keeping() const { return m_keeping; }

    // An Analyse of top starts: the changes known below it go, with its records. full: every
    // file is mapped again, whatever the last scan of top found.
    void Starting(const FolderNode& top, uint32_t clusterSize, bool full = false);
    // After Starting: what the newest earlier scan of top found in one piece, so that files
    // unchanged since are not mapped again; null when none is known (or full). Valid until Done.
    [[nodiscard]] const WholeBaseline* Whole() const { return m_whole ? &*m_whole : nullptr; }
    // Whether the Analyse that starts is kept, so that its walk keeps its files in one piece.
    [[nodiscard]] bool KeepsScan(const FolderNode& top) const;
    // Tests only: the writeback margin (ns) in place of the kernel's (WritebackMarginNs).
    void SetWritebackMargin(std::optional<int64_t> margin) { m_margin = margin; }
    // It is done: the scan is kept, and what changed since the one before it is worked out.
    void Done(const FolderNode& top, const AnalysisResult& result);
    // Every record may go (the tree is listed afresh): no change is kept for any.
    void ForgetAll();

    // The changes of the last kept Analyse whose folder holds folder; null when none is known.
    [[nodiscard]] const history::RecordChanges* ChangesFor(const FolderNode* folder) const;
    // "12 worse, 3 new since 2 Jan 2027": the counts that are not zero, and the earlier scan's day.
    [[nodiscard]] static QString Summary(const history::RecordChanges& changes);
    // "worse, was 3": a Change cell.
    [[nodiscard]] static QString ChangeText(const history::RecordChanges::Of& of);

    // The scans of a store for File ▸ Open Scan; the user picks one when it holds several.
    // Empty (after saying why, unless the user cancelled) when none can be shown.
    struct Opened {
        history::ScanHeader scan;
        history::ScanTree tree;
    };
    std::vector<Opened> OpenScans(const QString& path, QWidget* parent, bool askWhich = true);
    // "server: /srv (2 Jan 2027 10:00)": how an opened scan's root is named.
    [[nodiscard]] static QString ScanName(const history::ScanHeader& scan);
    // Why a store cannot be used, in the user's words.
    [[nodiscard]] static QString ProblemText(const history::Failure& failure);

signals:
    // The store could not be written: for the status bar, once per problem.
    void problem(const QString& message);

private:
    std::string m_path;
    bool m_keeping = true;
    std::unique_ptr<history::Store> m_store;
    history::ScanHeader m_scan;
    std::optional<WholeBaseline> m_whole;
    std::optional<std::optional<int64_t>> m_margin;  // set by a test
    // By the analysed folder's path.
    std::map<std::string, history::RecordChanges> m_changes;
    QString m_lastProblem;

    // The store, opened (and made) for writing where missing; false, with failure set, if not.
    bool OpenStore(history::Failure& failure);
};

}  // namespace tessaly::ui
