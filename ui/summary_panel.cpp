// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/summary_panel.h"

#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QRegularExpression>
#include <QStorageInfo>
#include <QVBoxLayout>
#include <algorithm>

#include "engine/subtree.h"
#include "text/text.h"
#include "ui/engine_text.h"
#include "ui/verdict_text.h"

namespace tessaly::ui {

// Upper bounds are inclusive and tested in rising order: 9 fails the first three tests, passes 16
// and gives 3. Counts below 2 also land in bucket 0. The limits must agree with BucketName's
// labels and the results stay below kSummaryBuckets, as callers index arrays with them.
int SummaryBucketOf(uint64_t fragments) {
    if (fragments <= 2) return 0;
    if (fragments <= 4) return 1;
    if (fragments <= 8) return 2;
    if (fragments <= 16) return 3;
    if (fragments <= 64) return 4;
    return 5;
}

CFragmentChart::CFragmentChart(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("fragmentChart"));
    setAccessibleName(tr("Files by number of fragments"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// The bucket is not checked: it must lie from 0 to kSummaryBuckets - 1.
QString CFragmentChart::BucketName(int bucket) {
    static const char* const kNames[kSummaryBuckets] = {"2", "3\u20134", "5\u20138", "9\u201316", "17\u201364", "65+"};
    return QString::fromUtf8(kNames[bucket]);
}

// Gives each bucket one and a half times the width of a typical label: at 30 pixels, 6 * 30 * 3 /
// 2 = 270, or 45 a bucket. Of the six text lines in height, paintEvent uses two for counts and
// names and four for bars.
QSize CFragmentChart::sizeHint() const {
    return {kSummaryBuckets * fontMetrics().horizontalAdvance("9\u201316") * 3 / 2, fontMetrics().height() * 6};
}

void CFragmentChart::SetBuckets(const FragmentBuckets& buckets) {
    m_buckets = buckets;
    QStringList parts;
    for (int bucket = 0; bucket < kSummaryBuckets; ++bucket) {
        parts << tr("%1 fragments: %2 files")
                     .arg(BucketName(bucket), LocaleNumber(m_buckets[static_cast<size_t>(bucket)]));
    }
    setAccessibleDescription(parts.join(QStringLiteral("; ")));
    update();
}

void CFragmentChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const uint64_t most = *std::max_element(m_buckets.begin(), m_buckets.end());
    const int line = fontMetrics().height();
    const qreal slot = static_cast<qreal>(width()) / kSummaryBuckets;
    const qreal room = height() - 2.0 * line;  // a count above each bar, its name below
    const QColor bar = palette().color(QPalette::Highlight);
    for (int bucket = 0; bucket < kSummaryBuckets; ++bucket) {
        const uint64_t count = m_buckets[static_cast<size_t>(bucket)];
        // Testing most avoids a division by zero when all buckets are empty. A count that is not
        // zero gets at least 2 pixels: with 64 pixels of room, 5 of 20 is 16 high, while 1 of 1000
        // would be 0.064 and is raised to 2.
        const qreal high = most == 0 ? 0 : std::max<qreal>(count ? 2 : 0, room * static_cast<qreal>(count) / most);
        // Bars stand on the common base line + room. The tallest starts at line, which leaves
        // exactly one text line above it for its count.
        const QRectF column(slot * bucket + slot * 0.2, line + room - high, slot * 0.6, high);
        painter.fillRect(column, bar);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(QRectF(slot * bucket, column.top() - line, slot, line), Qt::AlignHCenter | Qt::AlignBottom,
                         LocaleNumber(count));
        painter.drawText(QRectF(slot * bucket, line + room, slot, line), Qt::AlignHCenter | Qt::AlignTop,
                         BucketName(bucket));
    }
}

CSummaryPanel::CSummaryPanel(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("summary"));
    auto* layout = new QVBoxLayout(this);
    // Labels are laid out in the order of these calls, and parented to the panel, which frees
    // them.
    const auto label = [this, layout](const char* name) {
        auto* text = new QLabel(this);
        text->setObjectName(QLatin1String(name));
        text->setWordWrap(true);
        // Makes links clickable and the text selectable; links are not set to open externally, so
        // a click arrives as linkActivated.
        text->setTextInteractionFlags(Qt::TextBrowserInteraction);
        layout->addWidget(text);
        return text;
    };
    m_title = label("summaryTitle");
    m_figures = label("summaryFigures");
    m_verdict = label("summaryVerdict");
    m_free = label("summaryFree");
    m_worst = label("summaryWorst");
    auto* chartTitle = new QLabel(tr("Files by number of fragments:"), this);
    layout->addWidget(chartTitle);
    m_chart = new CFragmentChart(this);
    chartTitle->setBuddy(m_chart);
    layout->addWidget(m_chart);
    layout->addStretch(1);
    connect(m_worst, &QLabel::linkActivated, this, [this](const QString& link) {
        // Each link is the entry's path, its bytes percent-encoded.
        emit entryClicked(QByteArray::fromPercentEncoding(link.toLatin1()));
    });
    // Has to come last, as it writes to every label and to the chart.
    ShowFolder(nullptr);
}

// Clears everything first, so a line that does not apply to the new folder stays empty instead of
// showing the previous folder's text.
void CSummaryPanel::ShowFolder(const FolderNode* folder) {
    m_title->clear();
    m_figures->clear();
    m_verdict->clear();
    m_worst->clear();
    m_free->clear();
    m_chart->SetBuckets({});
    if (!folder) {
        m_title->setText(tr("No folder selected"));
        return;
    }
    m_title->setText(QStringLiteral("<b>%1</b>").arg(FolderPathText(*folder).toHtmlEscaped()));
    const SubtreeRecords subtree = CollectSubtreeRecords(*folder);
    uint64_t files = 0, bytes = 0, fragments = 0;
    FragmentBuckets buckets{};
    std::vector<const FileRecord*> worst;
    // The records of the last folder shown may be freed by now.
    m_answers.Forget();
    VerdictCounts verdicts;
    for (const FileRecord* record : subtree.records) {
        // Fragmented folders are left out of the totals, the chart, the verdict and the worst list
        // alike, so these all speak of the same files.
        if (record->isFolder) continue;
        ++files;
        bytes += record->size;
        fragments += record->fragments;
        ++buckets[static_cast<size_t>(SummaryBucketOf(record->fragments))];
        worst.push_back(record);
        verdicts.Add(m_answers.Of(*record));
    }
    // Kept as text, as the panel keeps nothing of the records.
    m_answers.Forget();
    m_verdict->setText(VerdictCountsSentence(verdicts));
    const QLocale locale;
    // Both conditions are needed: a folder not scanned itself may still have records from analysed
    // folders below it, and then the figures are shown.
    if (!folder->WasScanned() && subtree.records.empty()) {
        m_figures->setText(tr("Not analysed: Analyse (Ctrl+R) measures this folder and every folder below it."));
    } else {
        m_figures->setText(
            tr("%1 fragmented files, %2, in %3 fragments")
                .arg(LocaleNumber(files),
                     locale.formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeTraditionalFormat),
                     LocaleNumber(fragments)));
    }
    // A saved scan's disk is another machine's, or this one as it was: its free space is not known.
    const QStorageInfo disk(QString::fromStdString(folder->GetRoot().GetPath()));
    // bytesAvailable is what the current user may still write, which can be less than all free
    // space. A disk that reports no size gets no line.
    if (!folder->IsSaved() && disk.isValid() && disk.bytesTotal() > 0) {
        m_free->setText(tr("Free on the disk: %1 of %2")
                            .arg(locale.formattedDataSize(disk.bytesAvailable(), 1, QLocale::DataSizeTraditionalFormat),
                                 locale.formattedDataSize(disk.bytesTotal(), 1, QLocale::DataSizeTraditionalFormat)));
    }
    // The most pieces first; equal counts keep the list's order.
    const size_t named = std::min<size_t>(kWorst, worst.size());
    std::partial_sort(worst.begin(), worst.begin() + static_cast<std::ptrdiff_t>(named), worst.end(),
                      [](const FileRecord* a, const FileRecord* b) { return a->fragments > b->fragments; });
    QStringList lines;
    // Only the first named entries were put in order, at most kWorst; the rest of worst is
    // unsorted and not read.
    for (size_t i = 0; i < named; ++i) {
        const std::string path = worst[i]->FullPath();
        // Encoding the raw bytes lets a name that is not valid UTF-8 come back unchanged in
        // entryClicked, and keeps quotes and angle brackets out of the href. "/a b" becomes
        // "/a%20b".
        const QByteArray link = QByteArray(path.data(), static_cast<qsizetype>(path.size())).toPercentEncoding("/");
        // All three values go in through one arg call. In chained calls the "%20" of an encoded
        // link would itself be taken for a place marker.
        lines << QStringLiteral("<a href=\"%1\">%2</a>: %3")
                     .arg(QString::fromLatin1(link),
                          QString::fromStdString(EscapeForDisplay(worst[i]->name)).toHtmlEscaped(),
                          tr("%1 fragments").arg(LocaleNumber(worst[i]->fragments)));
    }
    if (!lines.isEmpty())
        m_worst->setText(tr("The worst:") + QStringLiteral("<br>") + lines.join(QStringLiteral("<br>")));
    m_chart->SetBuckets(buckets);
}

QString CSummaryPanel::Text() const {
    QStringList lines;
    for (const QLabel* label : {m_title, m_figures, m_verdict, m_free, m_worst}) {
        QString text = label->text();
        // Line breaks are turned into newlines before the tags are stripped; the other way round
        // the worst files would run together in one line.
        text.replace(QStringLiteral("<br>"), QStringLiteral("\n"));
        text.remove(QRegularExpression(QStringLiteral("<[^>]*>")));
        if (!text.isEmpty()) lines << text;
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace tessaly::ui
