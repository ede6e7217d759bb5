// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/volume_map_dialog.h"

#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QPointer>
#include <QResizeEvent>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <string>

#include "text/map_legend.h"
#include "text/text.h"
#include "ui/elided_tooltip.h"
#include "ui/engine_text.h"

namespace tessaly::ui {

namespace {
// Shows a volume's blocks as a grid of coloured cells, with a legend and figures below. The dialog
// owns the map and the entry paths; the view holds references to both, so Rebuild refills them in
// place and then has the view draw again. Painting, hit-testing and cell rectangles share the
// geometry of LayoutFor, in device pixels. A click goes from cell to entry index to path and
// leaves as entryClicked. SetSelectedRecord goes the other way, from a file's extents to the cells
// to mark, and is needed again after a Rebuild, which drops the marks.
QColor ToQColor(MapColor color) { return {color.red, color.green, color.blue}; }

bool IsDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QString Thousands(uint64_t value) { return LocaleNumber(value); }

QString KindName(MapKind kind) {
    switch (kind) {
        case MapKind::Fragmented:
            return CVolumeMapView::tr("Fragmented entries' data");
        case MapKind::OtherData:
            return CVolumeMapView::tr("Other file data");
        case MapKind::Metadata:
            return CVolumeMapView::tr("File-system metadata");
        case MapKind::Free:
            return CVolumeMapView::tr("Free space");
        case MapKind::Unknown:
            break;
    }
    return CVolumeMapView::tr("Not known");
}
}  // namespace

CVolumeMapView::CVolumeMapView(const VolumeMap& map, const std::vector<std::string>& entryPaths, QWidget* parent)
    : QWidget(parent), m_map(map), m_entryPaths(entryPaths) {
    setMinimumSize(200, 120);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QSize CVolumeMapView::sizeHint() const { return {640, 400}; }

// With no model or no cells the default grid of side 1 and one column is returned, so callers can
// divide by both without a check.
CVolumeMapView::Grid CVolumeMapView::LayoutFor(QSize size) const {
    Grid grid;
    const VolumeMapModel* model = m_map.model.get();
    if (!model || model->Cells() == 0) return grid;
    const qreal scale = devicePixelRatioF();
    const int width = static_cast<int>(std::floor(size.width() * scale));
    const int height = static_cast<int>(std::floor(size.height() * scale));
    const double cells = model->Cells();
    // The largest whole-pixel square with which every cell fits.
    int side = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(width) * height / cells)));
    while (side > 1 && std::ceil(cells / std::max(1, width / side)) * side > height) --side;
    grid.side = side;
    grid.columns = std::max(1, width / side);
    return grid;
}

int CVolumeMapView::GridHeight(QSize size) const {
    const VolumeMapModel* model = m_map.model.get();
    if (!model || model->Cells() == 0) return std::min(size.height(), minimumHeight());
    const Grid grid = LayoutFor(size);
    // Rounded up so a part-filled last row counts: 16384 cells in 213 columns of side 3 make 77
    // rows, 231 device pixels.
    const long long rows = (static_cast<long long>(model->Cells()) + grid.columns - 1) / grid.columns;
    const int device = static_cast<int>(rows * grid.side);
    // Rounding up keeps the last row whole, so 231 device pixels at a scale of 2 become 116. The
    // same side still fits this height, so the view shrunk to it lays out the same grid.
    return std::min(size.height(), static_cast<int>(std::ceil(device / devicePixelRatioF())));
}

void CVolumeMapView::SetHighlight(std::vector<bool> cells) {
    m_highlight = std::move(cells);
    update();
}

int CVolumeMapView::CellAt(QPoint where) const {
    const VolumeMapModel* model = m_map.model.get();
    if (!model) return -1;
    const Grid grid = Layout();
    const qreal scale = devicePixelRatioF();
    const int x = static_cast<int>(where.x() * scale) / grid.side;
    const int y = static_cast<int>(where.y() * scale) / grid.side;
    // Division truncates towards zero, so a point just left of or above the widget could land in
    // column or row 0 without this test. The strip right of the last column belongs to no cell.
    if (where.x() < 0 || where.y() < 0 || x >= grid.columns) return -1;
    const long long cell = static_cast<long long>(y) * grid.columns + x;
    // Rules out the unfilled end of the last row and what lies below it. With side 3 and 213
    // columns at scale 1, the point (10, 7) is column 3 of row 2, cell 429.
    return cell < model->Cells() ? static_cast<int>(cell) : -1;
}

QRect CVolumeMapView::CellRect(int cell) const {
    const Grid grid = Layout();
    const qreal scale = devicePixelRatioF();
    const int x = (cell % grid.columns) * grid.side;
    const int y = (cell / grid.columns) * grid.side;
    // The corner is rounded up so that, while a cell spans at least one logical pixel, it falls
    // inside the cell and CellAt gives the same cell back: at side 4 and scale 1.5, cell 1 starts
    // at device pixel 4, which gives 3; 2 would still be in cell 0.
    return {static_cast<int>(std::ceil(x / scale)), static_cast<int>(std::ceil(y / scale)),
            std::max(1, static_cast<int>(grid.side / scale)), std::max(1, static_cast<int>(grid.side / scale))};
}

QString CVolumeMapView::ToolTipAt(QPoint where) const {
    const int cell = CellAt(where);
    if (cell < 0) return {};
    const VolumeMapModel& model = *m_map.model;
    const auto at = static_cast<uint32_t>(cell);
    QString text = tr("Blocks %1 to %2").arg(Thousands(model.CellStart(at)), Thousands(model.CellEnd(at) - 1));
    text += QLatin1Char('\n') + KindName(model.CellKind(at));
    const int32_t entry = model.CellEntry(at);
    // A negative entry means none; the size check keeps an index beyond the copied paths from
    // being read.
    if (entry >= 0 && static_cast<size_t>(entry) < m_entryPaths.size()) {
        text += QLatin1Char('\n') + QString::fromStdString(EscapeForDisplay(m_entryPaths[static_cast<size_t>(entry)]));
    }
    return text;
}

bool CVolumeMapView::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        return ShowToolTip(*this, *help, ToolTipAt(help->pos()));
    }
    return QWidget::event(event);
}

void CVolumeMapView::mousePressEvent(QMouseEvent* event) {
    const int cell = CellAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && cell >= 0) {
        const int32_t entry = m_map.model->CellEntry(static_cast<uint32_t>(cell));
        if (entry >= 0 && static_cast<size_t>(entry) < m_entryPaths.size()) {
            const std::string& path = m_entryPaths[static_cast<size_t>(entry)];
            // Sent as bytes, since a path need not be valid text. QByteArray copies them, so a
            // slot that ends in Rebuild, which empties m_entryPaths, does not take the path away.
            emit entryClicked(QByteArray(path.data(), static_cast<qsizetype>(path.size())));
        }
    }
    QWidget::mousePressEvent(event);
}

void CVolumeMapView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    const VolumeMapModel* model = m_map.model.get();
    if (!model) return;
    const Grid grid = Layout();
    const qreal scale = devicePixelRatioF();
    // Undoes the widget's scaling, so the coordinates below are device pixels and cells keep sharp
    // edges.
    painter.scale(1 / scale, 1 / scale);
    const bool dark = IsDark(palette());
    const QColor selected = palette().color(QPalette::WindowText);
    // A gap of one device pixel between cells once they are big enough to spare it.
    const int fill = grid.side >= 4 ? grid.side - 1 : grid.side;
    for (uint32_t cell = 0; cell < model->Cells(); ++cell) {
        const int x = static_cast<int>(cell % static_cast<uint32_t>(grid.columns)) * grid.side;
        const int y = static_cast<int>(cell / static_cast<uint32_t>(grid.columns)) * grid.side;
        const bool marked = cell < m_highlight.size() && m_highlight[cell];
        painter.fillRect(x, y, fill, fill, marked ? selected : ToQColor(CellColor(*model, cell, dark)));
    }
}

namespace {
// The grid and, right under it, the legend and the figures: the grid takes the rows its cells
// need and no more, so no empty band parts it from the legend; what height is left lies below.
class MapArea : public QWidget {
public:
    MapArea(CVolumeMapView* view, QWidget* below, QWidget* parent) : QWidget(parent), m_view(view), m_below(below) {
        // Both become children of this widget, as Relayout places them in its coordinates and
        // Rebuild finds the area as the view's parent.
        view->setParent(this);
        below->setParent(this);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }
    [[nodiscard]] QSize sizeHint() const override {
        return {m_view->sizeHint().width(), m_view->sizeHint().height() + kSpacing + m_below->sizeHint().height()};
    }
    [[nodiscard]] QSize minimumSizeHint() const override {
        const QSize below = m_below->minimumSizeHint();
        return {std::max(m_view->minimumWidth(), below.width()), m_view->minimumHeight() + kSpacing + below.height()};
    }
    void Relayout() {
        const int width = this->width();
        // The wrapped labels need more lines in a narrow window, so their height is asked for at
        // the real width.
        const int below = m_below->hasHeightForWidth() ? m_below->heightForWidth(width) : m_below->sizeHint().height();
        // The legend gets its height first and the grid the rest, but not less than its minimum.
        // In 760 by 480 at scale 1, with 80 for the legend, 394 is left; 16384 cells of side 4 in
        // 190 columns use 348 of it, and the legend starts at 354.
        const int room = std::max(m_view->minimumHeight(), height() - below - kSpacing);
        const int grid = m_view->GridHeight(QSize(width, room));
        m_view->setGeometry(0, 0, width, grid);
        m_below->setGeometry(0, grid + kSpacing, width, below);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        Relayout();
    }

private:
    static constexpr int kSpacing = 6;
    CVolumeMapView* m_view;
    QWidget* m_below;
};
}  // namespace

CVolumeMapDlg::CVolumeMapDlg(const FolderNode& root, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::WindowMinMaxButtonsHint) {
    // The main window keeps working while the map is open.
    setWindowModality(Qt::NonModal);
    setObjectName(QStringLiteral("volumeMap"));
    auto* layout = new QVBoxLayout(this);
    m_view = new CVolumeMapView(m_map, m_entryPaths, this);
    connect(m_view, &CVolumeMapView::entryClicked, this, &CVolumeMapDlg::entryClicked);

    auto* below = new QWidget(this);
    auto* belowLayout = new QVBoxLayout(below);
    belowLayout->setContentsMargins(0, 0, 0, 0);
    m_legend = new QWidget(below);
    new QGridLayout(m_legend);
    m_legend->layout()->setContentsMargins(0, 0, 0, 0);
    belowLayout->addWidget(m_legend);
    m_figures = new QLabel(below);
    m_figures->setTextFormat(Qt::PlainText);
    m_figures->setWordWrap(true);
    m_source = new QLabel(below);
    m_source->setTextFormat(Qt::PlainText);
    m_source->setWordWrap(true);
    belowLayout->addWidget(m_figures);
    belowLayout->addWidget(m_source);
    layout->addWidget(new MapArea(m_view, below, this), 1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* close = new QPushButton(tr("Close"), this);
    close->setAutoDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    // Comes after the widgets are made and the view sits in its MapArea, since it fills the labels
    // and lays the area out.
    Rebuild(root);
    resize(760, 560);
}

CVolumeMapDlg::~CVolumeMapDlg() = default;

void CVolumeMapDlg::Rebuild(const FolderNode& root) {
    m_rootPath = root.GetPath();
    setWindowTitle(tr("Volume Map - %1").arg(DriveName(root)));
    QApplication::setOverrideCursor(Qt::WaitCursor);
    m_map = BuildVolumeMap(root, kVolumeMapCells);
    QApplication::restoreOverrideCursor();
    // The records are borrowed only while the map is built: their paths outlive any rescan.
    m_entryPaths.clear();
    m_entryPaths.reserve(m_map.entries.size());
    // The order is kept, as the cells name their entries by index into this list.
    for (const FileRecord* record : m_map.entries) m_entryPaths.push_back(record->FullPath());
    m_map.entries.clear();
    m_view->SetHighlight({});
    ShowFigures();
    // New texts may wrap to another number of lines without the window changing size, so no resize
    // event would lay the area out.
    if (auto* area = dynamic_cast<MapArea*>(m_view->parentWidget())) area->Relayout();
    m_view->update();
}

void CVolumeMapDlg::SetSelectedRecord(const FileRecord* record) {
    const VolumeMapModel* model = m_map.model.get();
    std::vector<bool> cells;
    // A saved scan's places are where its data lay then, perhaps on another machine.
    const bool here = record && (!record->folder || !record->folder->IsSaved());
    if (model && here && record->FullPath().rfind(m_rootPath, 0) == 0) {
        cells.resize(model->Cells());
        for (const Extent& run : record->extents) {
            // Virtual runs and negative places have no blocks on the volume, and an empty run
            // would put last before first.
            if (run.isVirtual || run.lcn < 0 || run.endVcn <= run.startVcn) continue;
            const auto first = static_cast<uint64_t>(run.lcn);
            if (first >= model->TotalBlocks()) continue;
            // The last block itself, cut off at the volume's end: a run of 50 blocks from 100 ends
            // at 149, or at 119 on a volume of 120 blocks. Starts past the end were skipped above,
            // so last is not below first.
            const uint64_t last =
                std::min(model->TotalBlocks(), first + static_cast<uint64_t>(run.endVcn - run.startVcn)) - 1;
            for (uint32_t cell = model->CellOfBlock(first); cell <= model->CellOfBlock(last); ++cell)
                cells[cell] = true;
        }
    }
    const bool any = std::find(cells.begin(), cells.end(), true) != cells.end();
    if (!any) cells.clear();
    m_selectedSwatch->setVisible(any);
    m_view->SetHighlight(std::move(cells));
}

void CVolumeMapDlg::ShowFigures() {
    // The legend: a swatch and a name for each color the map uses, then the figures.
    auto* legend = static_cast<QGridLayout*>(m_legend->layout());
    // Taking an item out of a layout frees neither it nor its widget, so both are deleted by hand;
    // the selected file's swatch goes this way too and is made anew below.
    while (QLayoutItem* item = legend->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // These pointed at labels just deleted.
    m_kinds.clear();
    const bool dark = IsDark(palette());
    const bool kernel = m_map.model && m_map.model->Source() == MapSource::Kernel;
    std::vector<MapKind> kinds{MapKind::Fragmented};
    if (kernel) {
        kinds.insert(kinds.end(), {MapKind::OtherData, MapKind::Metadata, MapKind::Free});
    } else {
        kinds.push_back(MapKind::Unknown);
    }
    const int side = fontMetrics().height() * 3 / 4;
    const auto swatch = [this, side](const QColor& color) {
        auto* label = new QLabel(m_legend);
        const qreal scale = devicePixelRatioF();
        QPixmap square(QSize(side, side) * scale);
        square.setDevicePixelRatio(scale);
        square.fill(color);
        {
            // Framed, so the swatch of free space stands out from the window behind it.
            QPainter frame(&square);
            frame.setPen(palette().color(QPalette::Mid));
            // The half-pixel offset centres the line on the edge pixels: for side 12 it runs from
            // 0.5 to 11.5, so at scale 1 none of it falls outside.
            frame.drawRect(QRectF(0.5, 0.5, side - 1, side - 1));
        }
        // The painter has ended with its block by now, as it should before the pixmap is handed
        // on.
        label->setPixmap(square);
        return label;
    };
    int column = 0;
    for (MapKind kind : kinds) {
        auto* name = new QLabel(KindName(kind), m_legend);
        m_kinds.push_back(name);
        // Swatch and name take a column each: four kinds fill columns 0 to 7, the selected file
        // gets 8, and the empty column 9 takes the spare width.
        legend->addWidget(swatch(ToQColor(KindColor(kind, dark))), 0, column++);
        legend->addWidget(name, 0, column++);
    }
    // The selected file's cells, while it has some on this volume.
    m_selectedSwatch = new QWidget(m_legend);
    auto* selected = new QHBoxLayout(m_selectedSwatch);
    selected->setContentsMargins(0, 0, 0, 0);
    selected->addWidget(swatch(palette().color(QPalette::WindowText)));
    selected->addWidget(new QLabel(tr("Selected file"), m_selectedSwatch));
    legend->addWidget(m_selectedSwatch, 0, column++);
    m_selectedSwatch->hide();
    legend->setColumnStretch(column, 1);

    m_figures->clear();
    if (const VolumeMapModel* model = m_map.model.get()) {
        const MapLegend figures = LegendFigures(*model, EngineNumberText());
        m_figures->setText(tr("Block size: %1 bytes   Blocks: %2   Free: %3   Fragmented entries' blocks: %4   "
                              "Blocks per cell: %5")
                               .arg(QString::fromStdString(figures.blockSize), QString::fromStdString(figures.blocks),
                                    QString::fromStdString(figures.free), QString::fromStdString(figures.fragmented),
                                    Thousands(model->BlocksPerCell())));
    }
    if (!m_map.model) {
        m_source->setText(
            tr("The volume could not be read (%1).").arg(QString::fromLocal8Bit(std::strerror(m_map.kernelError))));
    } else if (kernel) {
        QString text =
            tr("The whole layout, as the file system reports it. The redder a cell, the more of it "
               "fragmented entries' data holds.");
        // Whether a file can still be written whole: the largest free piece decides.
        if (m_map.free.pieces != 0) {
            const QLocale locale;
            text += QLatin1Char(' ') + tr("Free space lies in %1 pieces, the largest %2: a file of up to %2 "
                                          "can be written in one piece.")
                                           .arg(Thousands(m_map.free.pieces),
                                                locale.formattedDataSize(static_cast<qint64>(m_map.free.largest)));
        }
        m_source->setText(text);
    } else {
        // These two codes mean refused access; any other error is put down to the file system.
        const QString why = m_map.kernelError == EPERM || m_map.kernelError == EACCES
                                ? tr("reading the whole layout needs administrator rights")
                                : tr("this file system does not report its layout");
        m_source->setText(
            tr("Only what Analyse found is drawn: the places of the fragmented entries it kept (%1).").arg(why));
    }
    // What the grid shows, in words: its colours' names and the map's figures.
    m_view->setAccessibleName(tr("Volume map"));
    // Comes last, since it reads the legend's labels and both texts set above.
    m_view->setAccessibleDescription(LegendText());
}

QString CVolumeMapDlg::LegendText() const {
    QStringList lines;
    for (const QLabel* name : m_kinds) lines << name->text();
    lines << m_figures->text() << m_source->text();
    return lines.join(QLatin1Char('\n'));
}

}  // namespace tessaly::ui
