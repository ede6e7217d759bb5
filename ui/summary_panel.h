// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// View > Summary: what the last analyses found below the selected folder or disk, at a glance:
// the fragmented files and their bytes, whether mending them is worth it, the worst of them, the
// disk's free space and a small chart of how many files lie in how many pieces. It keeps texts and paths, never records, so no
// rescan can leave it pointing at freed ones.

#include <QByteArray>
#include <QWidget>
#include <array>
#include <cstdint>
#include <optional>

#include "engine/records.h"
#include "ui/record_answers.h"

class QLabel;

namespace tessaly::ui {

// Files by their number of fragments: 2, 3-4, 5-8, 9-16, 17-64, 65 and more.
inline constexpr int kSummaryBuckets = 6;
using FragmentBuckets = std::array<uint64_t, kSummaryBuckets>;
[[nodiscard]] int SummaryBucketOf(uint64_t fragments);

// The chart: one bar a bucket, as high as its share of the largest; its text equivalent is the
// accessible description.
class CFragmentChart : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CFragmentChart)
public:
    explicit CFragmentChart(QWidget* parent);
    void SetBuckets(const FragmentBuckets& buckets);
    [[nodiscard]] const FragmentBuckets& Buckets() const { return m_buckets; }
    [[nodiscard]] static QString BucketName(int bucket);
    [[nodiscard]] QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    FragmentBuckets m_buckets{};
};

class CSummaryPanel : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CSummaryPanel)
public:
    explicit CSummaryPanel(QWidget* parent);

    // The folder's analysed subtree; null: nothing selected.
    void ShowFolder(const FolderNode* folder);
    // Every disk's figures for the verdicts, in place of what its volume says (tests).
    void SetDevice(std::optional<DeviceCost> device) { m_answers.SetDevice(device); }

    [[nodiscard]] QString Text() const;  // every line shown, for tests and screen readers
    [[nodiscard]] CFragmentChart* Chart() const { return m_chart; }

    // How many of the worst files are named.
    static constexpr int kWorst = 5;

signals:
    // One of the worst files was clicked: its full path.
    void entryClicked(const QByteArray& fullPath);

private:
    QLabel* m_title;
    QLabel* m_figures;
    QLabel* m_verdict;  // whether mending them is worth it, in a sentence
    QLabel* m_worst;
    QLabel* m_free;
    CFragmentChart* m_chart;
    RecordAnswers m_answers;  // of the folder shown, let go with it
};

}  // namespace tessaly::ui
