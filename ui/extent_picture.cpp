// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/extent_picture.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QToolTip>
#include <algorithm>
#include <cmath>

#include "ui/elided_tooltip.h"

namespace tessaly::ui {

// Turns an extent list into two strips of pixel columns and turns points and keys back into run
// indexes. Painting and hit testing read the same cached columns, so each calls Refresh first. The
// cache is keyed on the width in device pixels alone, so the borrowed runs must stay unchanged
// while the widget shows them. Clicks and arrow keys both leave as runClicked, and the owner
// decides what a chosen run means.
CExtentPicture::CExtentPicture(const ExtentList& runs, uint64_t volumeClusters, QWidget* parent)
    : QWidget(parent), m_runs(runs), m_volumeClusters(volumeClusters) {
    setMouseTracking(false);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    // Tab reaches it and draws its frame; the arrow keys go from run to run.
    setFocusPolicy(Qt::TabFocus);
}

// One pass over the runs. Holes are counted and skipped without touching previousEnd, so a hole
// between neighbours on the disk does not split a piece: LCN 100 with 8 clusters, a hole, then LCN
// 108 with 8 clusters is one piece, from 100 to 116.
QString CExtentPicture::Description() const {
    uint64_t pieces = 0, holes = 0;
    int64_t first = -1, last = -1;
    bool previousReal = false;
    int64_t previousEnd = 0;
    for (const Extent& run : m_runs) {
        if (run.isVirtual) {
            ++holes;
            continue;
        }
        // A real run that does not go on from the last real one begins a piece. Where it ends on
        // the disk is its clusters' count, as the engine counts pieces: a compressed run's logical
        // length is longer than what it holds on the disk.
        if (!previousReal || run.lcn != previousEnd) ++pieces;
        previousReal = true;
        previousEnd = run.lcn + static_cast<int64_t>(run.clusterCount);
        // A negative first means no real run has been seen yet; last is one past the highest
        // cluster.
        first = first < 0 ? run.lcn : std::min(first, run.lcn);
        last = std::max(last, previousEnd);
    }
    const auto count = [](uint64_t value) { return QLocale().toString(static_cast<qulonglong>(value)); };
    QString text = tr("Runs: %1. Pieces on the disk: %2. Runs without clusters: %3.")
                       .arg(count(m_runs.size()), count(pieces), count(holes));
    // Without a real run there is no place to name, and a volume size of 0 would be divided by
    // below.
    if (first >= 0 && m_volumeClusters > 0) {
        const auto percent = [this](int64_t cluster) {
            // Multiplied before dividing, as whole-number division would otherwise give 0 for
            // every cluster inside the volume. Rounded down: cluster 116 of 1000 gives 11.
            return QLocale().toString(static_cast<qulonglong>(static_cast<uint64_t>(cluster) * 100 / m_volumeClusters));
        };
        text +=
            QLatin1Char(' ') + tr("They lie between %1 % and %2 % of the volume.").arg(percent(first), percent(last));
    }
    return text;
}

void CExtentPicture::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    update();
}

void CExtentPicture::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    update();
}

// m_keyRun starts at -1, so the first Right or Left lands on run 0. At either end the index stays
// and is emitted again. Other keys go to the base class, so the dialog still gets its own, such as
// Escape.
void CExtentPicture::keyPressEvent(QKeyEvent* event) {
    const int runs = static_cast<int>(m_runs.size());
    int next = m_keyRun;
    switch (event->key()) {
        case Qt::Key_Right:
            next = std::min(runs - 1, m_keyRun + 1);
            break;
        case Qt::Key_Left:
            next = std::max(0, m_keyRun - 1);
            break;
        case Qt::Key_Home:
            next = 0;
            break;
        case Qt::Key_End:
            next = runs - 1;
            break;
        default:
            QWidget::keyPressEvent(event);
            return;
    }
    // With an empty list the cases above give -1 or 0, neither of them a run, so nothing is stored
    // or emitted.
    if (runs == 0) return;
    m_keyRun = next;
    emit runClicked(next);
}

// The wider of the two translated captions plus a gap of 6, so both strips start at the same x and
// their columns line up.
int CExtentPicture::CaptionWidth() const {
    const QFontMetrics metrics = fontMetrics();
    return std::max(metrics.horizontalAdvance(tr("File")), metrics.horizontalAdvance(tr("Volume"))) + 6;
}

// Takes about three fifths of the height. For a widget 44 high that is (44 - 4) * 3 / 5 = 24 rows,
// from 1 to 24. The lower limits keep the rectangle from being empty in a tiny widget.
QRect CExtentPicture::FileStrip() const {
    const int left = CaptionWidth();
    const int height = std::max(4, (this->height() - 4) * 3 / 5);
    return {left, 1, std::max(1, width() - left - 1), height};
}

QRect CExtentPicture::VolumeStrip() const {
    const QRect file = FileStrip();
    // bottom() is the last row inside the rectangle, so + 4 leaves three free rows: a file strip
    // ending at 24 puts this one at 28.
    const int top = file.bottom() + 4;
    return {file.left(), top, file.width(), std::max(3, height() - top - 1)};
}

int CExtentPicture::DeviceWidth() const {
    // One column per device pixel, so the picture stays sharp at any scale factor.
    return std::max(1, static_cast<int>(std::lround(FileStrip().width() * devicePixelRatioF())));
}

void CExtentPicture::Refresh() const {
    const int columns = DeviceWidth();
    // m_columnsFor starts at -1 and DeviceWidth is at least 1, so the first call always builds.
    if (columns == m_columnsFor) return;
    BothStrips strips = Strips(m_runs, m_volumeClusters, columns);
    m_fileColumns = std::move(strips.file);
    m_volumeColumns = std::move(strips.volume);
    // Set last, so that a build that throws is tried again at the next call.
    m_columnsFor = columns;
}

int CExtentPicture::RunAt(QPoint where) const {
    Refresh();
    const QRect file = FileStrip();
    const QRect volume = VolumeStrip();
    // Widget coordinates to device columns: 10 to the right of the strip's edge at scale 1.5 is
    // column 15.
    const int column = static_cast<int>((where.x() - file.left()) * devicePixelRatioF());
    if (column < 0 || column >= m_columnsFor) return -1;
    if (where.y() >= file.top() && where.y() <= file.bottom()) return RunAtLogicalColumn(m_runs, m_columnsFor, column);
    if (where.y() >= volume.top() && where.y() <= volume.bottom()) {
        // A few device pixels either way, so a piece one pixel wide can still be pointed at.
        for (int reach = 0; reach <= 3; ++reach) {
            // Searches outward from the pointer, the left side first at equal distance: for column
            // 50 the order is 50, 49, 51, 48, 52 and so on, each checked against the strip's ends.
            for (int at : {column - reach, column + reach}) {
                if (at >= 0 && at < m_columnsFor && m_volumeColumns[static_cast<size_t>(at)].firstRun >= 0) {
                    return m_volumeColumns[static_cast<size_t>(at)].firstRun;
                }
            }
        }
    }
    return -1;
}

// RunAt comes first: it refreshes the columns read further down, and a run found means the point
// lies in one of the strips.
QString CExtentPicture::ToolTipAt(QPoint where) const {
    const int run = RunAt(where);
    if (run < 0) return {};
    const Extent& extent = m_runs[static_cast<size_t>(run)];
    // endVcn is exclusive, so VCN 0 to 8 is 8 clusters. This is the logical length, which for a
    // compressed run exceeds its clusters on the disk.
    const auto length = static_cast<qulonglong>(extent.endVcn - extent.startVcn);
    QString text = extent.isVirtual ? tr("Run %1 of %2: VCN %3 to %4, no clusters on disk, %5 clusters long")
                                          .arg(run + 1)
                                          .arg(m_runs.size())
                                          .arg(extent.startVcn)
                                          .arg(extent.endVcn)
                                          .arg(length)
                                    : tr("Run %1 of %2: VCN %3 to %4, LCN %5, %6 clusters")
                                          .arg(run + 1)
                                          .arg(m_runs.size())
                                          .arg(extent.startVcn)
                                          .arg(extent.endVcn)
                                          .arg(extent.lcn)
                                          .arg(length);
    const int column = static_cast<int>((where.x() - FileStrip().left()) * devicePixelRatioF());
    const std::vector<StripColumn>& strip = where.y() <= FileStrip().bottom() ? m_fileColumns : m_volumeColumns;
    if (column >= 0 && column < static_cast<int>(strip.size())) {
        // Counts the column exactly under the pointer, not the nearby one RunAt may have reached
        // out to.
        const uint32_t here = strip[static_cast<size_t>(column)].runs;
        if (here > 1) text += QLatin1Char('\n') + tr("%1 runs fall on this pixel").arg(here);
    }
    return text;
}

bool CExtentPicture::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        return ShowToolTip(*this, *help, ToolTipAt(help->pos()));
    }
    return QWidget::event(event);
}

void CExtentPicture::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        const int run = RunAt(event->position().toPoint());
        if (run >= 0) emit runClicked(run);
    }
    QWidget::mousePressEvent(event);
}

// The focus frame goes over the strips. Each step has a painter of its own, and the first must end
// before the second begins, as a widget takes one active painter at a time.
void CExtentPicture::paintEvent(QPaintEvent*) {
    PaintStrips();
    PaintFocus();
}

void CExtentPicture::PaintStrips() {
    Refresh();
    QPainter painter(this);
    const QPalette& colors = palette();
    painter.setPen(colors.color(QPalette::WindowText));
    const QRect file = FileStrip();
    const QRect volume = VolumeStrip();
    painter.drawText(QRect(0, file.top(), file.left(), file.height()), Qt::AlignLeft | Qt::AlignVCenter, tr("File"));
    painter.drawText(QRect(0, volume.top(), volume.left(), volume.height()), Qt::AlignLeft | Qt::AlignVCenter,
                     tr("Volume"));

    // Device pixels from here on: whole columns, no smoothing.
    const qreal scale = devicePixelRatioF();
    // Cancels Qt's own scaling, so one unit is one device pixel. The captions are drawn before
    // this, or they would shrink.
    painter.scale(1 / scale, 1 / scale);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const auto device = [scale](const QRect& r) {
        return QRect(static_cast<int>(std::lround(r.left() * scale)), static_cast<int>(std::lround(r.top() * scale)),
                     static_cast<int>(std::lround(r.width() * scale)),
                     static_cast<int>(std::lround(r.height() * scale)));
    };
    const QColor real = colors.color(QPalette::Highlight);
    const QColor virt = colors.color(QPalette::Mid);
    const QColor mark = colors.color(QPalette::Text);
    const QColor ground = colors.color(QPalette::Base);
    const QColor frame = colors.color(QPalette::Dark);

    // A column shows what covers most of it; a run's place on the volume shows however small.
    const auto fillOf = [&](const StripColumn& column) -> const QColor* {
        // Pointers to the colors above let the strip loop compare neighbouring columns by address,
        // with null for nothing to fill.
        if (column.Empty()) return nullptr;
        return column.MostlyReal() ? &real : &virt;
    };
    // minimum: the fewest device pixels a covered column is drawn with, so that a piece's place on
    // a large volume stays visible.
    const auto drawStrip = [&](const QRect& area, const std::vector<StripColumn>& strip, int minimum) {
        const QRect box = device(area);
        painter.fillRect(box, ground);
        const int height = box.height();
        const int count = std::min<int>(static_cast<int>(strip.size()), box.width());
        // Runs of equal columns are filled as one rectangle.
        for (int x = 0; x < count;) {
            const StripColumn& column = strip[static_cast<size_t>(x)];
            const QColor* fill = fillOf(column);
            int end = x + 1;
            while (end < count && fillOf(strip[static_cast<size_t>(end)]) == fill) ++end;
            if (fill) {
                painter.fillRect(QRect(box.left() + x, box.top(), std::max(end - x, minimum), height), *fill);
            }
            // Moves on by the columns covered, not by the width drawn: a stretch widened to the
            // minimum is painted over by the next filled one, but shows where empty columns
            // follow.
            x = end;
        }
        // Where a piece starts: a tick over the top part, so the run's own color stays visible
        // even where every pixel starts one.
        const int tick = std::max(2, height * 2 / 5);
        // A second pass, since fills drawn later would cover the ticks.
        for (int x = 0; x < count; ++x) {
            if (strip[static_cast<size_t>(x)].pieceStart)
                painter.fillRect(QRect(box.left() + x, box.top(), 1, tick), mark);
        }
        painter.setPen(frame);
        // The outline falls just outside the box, so it hides no column.
        painter.drawRect(box.adjusted(-1, -1, 0, 0));
    };
    drawStrip(file, m_fileColumns, 1);
    drawStrip(volume, m_volumeColumns, std::max(2, static_cast<int>(std::lround(2 * scale))));
}

void CExtentPicture::PaintFocus() {
    // The style's focus frame around the captions and both strips: where Tab has come to.
    if (!hasFocus()) return;
    QPainter painter(this);
    QStyleOptionFocusRect option;
    // Sets the rectangle, palette and state from the widget, so it has to come before the fields
    // set by hand.
    option.initFrom(this);
    option.rect = rect();
    option.backgroundColor = palette().color(QPalette::Window);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

}  // namespace tessaly::ui
