// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The picture above File Information's extent list: a strip of the file's logical range (each run
// in proportion to its length, pieces marked, runs without clusters in another color) and below
// it a strip of the whole volume with the places of the file's runs.

#include <QWidget>
#include <vector>

#include "engine/extents.h"
#include "engine/run_strip.h"

namespace tessaly::ui {

class CExtentPicture : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CExtentPicture)
public:
    // The runs are borrowed and must outlive the picture; volumeClusters is the volume's size in
    // the runs' clusters.
    CExtentPicture(const ExtentList& runs, uint64_t volumeClusters, QWidget* parent);

    // The run under a point of the widget; -1 when there is none.
    [[nodiscard]] int RunAt(QPoint where) const;
    // What the tooltip says at a point; empty where there is no run.
    [[nodiscard]] QString ToolTipAt(QPoint where) const;
    // The picture in words, for those who cannot see it: the runs, the pieces, where they lie.
    [[nodiscard]] QString Description() const;
    // The two strips' rectangles, in widget coordinates.
    [[nodiscard]] QRect FileStrip() const;
    [[nodiscard]] QRect VolumeStrip() const;

signals:
    void runClicked(int run);

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    // The strips' columns at the current size, one per device pixel, built again only when the
    // width or the scale changes.
    void Refresh() const;
    void PaintStrips();
    void PaintFocus();
    [[nodiscard]] int DeviceWidth() const;
    [[nodiscard]] int CaptionWidth() const;

    const ExtentList& m_runs;
    uint64_t m_volumeClusters;
    mutable std::vector<StripColumn> m_fileColumns;
    mutable std::vector<StripColumn> m_volumeColumns;
    mutable int m_columnsFor = -1;
    int m_keyRun = -1;  // the run the arrow keys reached last
};

}  // namespace tessaly::ui
