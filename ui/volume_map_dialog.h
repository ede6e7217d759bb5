// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The "Volume Map" window: the whole volume of a folder as a grid of cells colored by what lies
// there, with a legend of the colors and the volume's figures. Not modal: it keeps the paths of the
// entries it shows, never their records, so an Analyse or a defragmentation in the main window
// frees nothing it reads; the main window has it drawn again when such work ends.

#include <QByteArray>
#include <QDialog>
#include <QWidget>
#include <string>
#include <vector>

#include "engine/volume_map.h"

class QLabel;

namespace tessaly::ui {

// The grid itself, drawn per device pixel; each cell a square of whole pixels.
class CVolumeMapView : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CVolumeMapView)
public:
    CVolumeMapView(const VolumeMap& map, const std::vector<std::string>& entryPaths, QWidget* parent);

    // The cell under a point; -1 where there is none.
    [[nodiscard]] int CellAt(QPoint where) const;
    // The rectangle of a cell in widget coordinates (whole logical pixels may hold part of one).
    [[nodiscard]] QRect CellRect(int cell) const;
    [[nodiscard]] QString ToolTipAt(QPoint where) const;
    [[nodiscard]] QSize sizeHint() const override;
    // The height the grid takes at this size: the rows its cells need, no more.
    [[nodiscard]] int GridHeight(QSize size) const;
    // Cells drawn in the palette's text color: those of the file selected in the main window.
    void SetHighlight(std::vector<bool> cells);
    [[nodiscard]] const std::vector<bool>& Highlight() const { return m_highlight; }

signals:
    void entryClicked(const QByteArray& fullPath);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    struct Grid {
        int side = 1;  // device pixels per cell, gap included
        int columns = 1;
    };
    [[nodiscard]] Grid Layout() const { return LayoutFor(size()); }
    [[nodiscard]] Grid LayoutFor(QSize size) const;

    const VolumeMap& m_map;
    const std::vector<std::string>& m_entryPaths;
    std::vector<bool> m_highlight;
};

class CVolumeMapDlg : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CVolumeMapDlg)
public:
    // root: the volume's root folder; its analysed subtree gives the fragmented entries.
    CVolumeMapDlg(const FolderNode& root, QWidget* parent);
    ~CVolumeMapDlg() override;

    // Reads the layout again, of this root's volume (the same or another), and redraws.
    void Rebuild(const FolderNode& root);
    // Marks the cells of this record's data (none: no mark). The record is read now, not kept.
    void SetSelectedRecord(const FileRecord* record);
    // The path of the volume's root the map shows, as the tree has it.
    [[nodiscard]] const std::string& RootPath() const { return m_rootPath; }

    [[nodiscard]] CVolumeMapView* MapView() const { return m_view; }
    [[nodiscard]] const VolumeMap& Map() const { return m_map; }
    // The first line of the legend, just below the grid.
    [[nodiscard]] QWidget* Legend() const { return m_legend; }
    // The legend's texts, one per line, as shown.
    [[nodiscard]] QString LegendText() const;

signals:
    void entryClicked(const QByteArray& fullPath);

private:
    void ShowFigures();

    VolumeMap m_map;
    std::vector<std::string> m_entryPaths;  // by the map's entry index
    std::string m_rootPath;
    CVolumeMapView* m_view = nullptr;
    QWidget* m_legend = nullptr;
    QLabel* m_figures = nullptr;
    QLabel* m_source = nullptr;
    QWidget* m_selectedSwatch = nullptr;
    std::vector<QLabel*> m_kinds;
};

// How many cells the window's map has: enough for detail, few enough to stay small.
inline constexpr uint32_t kVolumeMapCells = 16384;

}  // namespace tessaly::ui
