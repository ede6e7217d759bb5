// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The "Volume Map" window: the whole volume of a folder as a grid of cells colored by what lies
// there, with a legend of the colors and the volume's figures. Modal, so the records it points
// to cannot be freed by an Analyse while it is open.

#include <QDialog>
#include <QWidget>
#include <functional>

#include "engine/volume_map.h"

class QLabel;

namespace tessaly::ui {

// The grid itself, drawn per device pixel; each cell a square of whole pixels.
class CVolumeMapView : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CVolumeMapView)
public:
    CVolumeMapView(const VolumeMap& map, QWidget* parent);

    // The cell under a point; -1 where there is none.
    [[nodiscard]] int CellAt(QPoint where) const;
    // The rectangle of a cell in widget coordinates (whole logical pixels may hold part of one).
    [[nodiscard]] QRect CellRect(int cell) const;
    [[nodiscard]] QString ToolTipAt(QPoint where) const;
    [[nodiscard]] QSize sizeHint() const override;

signals:
    void entryClicked(const tessaly::FileRecord* record);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    struct Grid {
        int side = 1;  // device pixels per cell, gap included
        int columns = 1;
    };
    [[nodiscard]] Grid Layout() const;

    const VolumeMap& m_map;
};

class CVolumeMapDlg : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CVolumeMapDlg)
public:
    // root: the volume's root folder; its analysed subtree gives the fragmented entries.
    CVolumeMapDlg(const FolderNode& root, QWidget* parent);
    ~CVolumeMapDlg() override;

    [[nodiscard]] CVolumeMapView* MapView() const { return m_view; }
    [[nodiscard]] const VolumeMap& Map() const { return m_map; }
    // The legend's texts, one per line, as shown.
    [[nodiscard]] QString LegendText() const;

signals:
    void entryClicked(const tessaly::FileRecord* record);

private:
    VolumeMap m_map;
    CVolumeMapView* m_view = nullptr;
    QLabel* m_figures = nullptr;
    QLabel* m_source = nullptr;
    std::vector<QLabel*> m_kinds;
};

// Runs the Volume Map of the folder's volume; a click on a fragmented entry's cell calls
// entryClicked with that entry's record.
void RunVolumeMap(QWidget* owner, const FolderNode& folder, const std::function<void(const FileRecord*)>& entryClicked);

// How many cells the window's map has: enough for detail, few enough to stay small.
inline constexpr uint32_t kVolumeMapCells = 16384;

}  // namespace tessaly::ui
