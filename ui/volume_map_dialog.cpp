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
#include <cerrno>
#include <cstring>
#include <cmath>
#include <string>

#include "engine/text.h"
#include "ui/elided_tooltip.h"
#include "ui/engine_text.h"

namespace tessaly::ui {

namespace {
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

CVolumeMapView::CVolumeMapView(const VolumeMap& map, QWidget* parent) : QWidget(parent), m_map(map) {
    setMinimumSize(200, 120);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

QSize CVolumeMapView::sizeHint() const { return {640, 400}; }

CVolumeMapView::Grid CVolumeMapView::Layout() const {
    Grid grid;
    const VolumeMapModel* model = m_map.model.get();
    if (!model || model->Cells() == 0) return grid;
    const qreal scale = devicePixelRatioF();
    const int width = static_cast<int>(std::floor(this->width() * scale));
    const int height = static_cast<int>(std::floor(this->height() * scale));
    const double cells = model->Cells();
    // The largest whole-pixel square with which every cell fits.
    int side = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(width) * height / cells)));
    while (side > 1 && std::ceil(cells / std::max(1, width / side)) * side > height) --side;
    grid.side = side;
    grid.columns = std::max(1, width / side);
    return grid;
}

int CVolumeMapView::CellAt(QPoint where) const {
    const VolumeMapModel* model = m_map.model.get();
    if (!model) return -1;
    const Grid grid = Layout();
    const qreal scale = devicePixelRatioF();
    const int x = static_cast<int>(where.x() * scale) / grid.side;
    const int y = static_cast<int>(where.y() * scale) / grid.side;
    if (where.x() < 0 || where.y() < 0 || x >= grid.columns) return -1;
    const long long cell = static_cast<long long>(y) * grid.columns + x;
    return cell < model->Cells() ? static_cast<int>(cell) : -1;
}

QRect CVolumeMapView::CellRect(int cell) const {
    const Grid grid = Layout();
    const qreal scale = devicePixelRatioF();
    const int x = (cell % grid.columns) * grid.side;
    const int y = (cell / grid.columns) * grid.side;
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
    if (entry >= 0 && static_cast<size_t>(entry) < m_map.entries.size()) {
        text += QLatin1Char('\n') +
                QString::fromStdString(EscapeForDisplay(m_map.entries[static_cast<size_t>(entry)]->FullPath()));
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
        if (entry >= 0 && static_cast<size_t>(entry) < m_map.entries.size()) {
            emit entryClicked(m_map.entries[static_cast<size_t>(entry)]);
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
    painter.scale(1 / scale, 1 / scale);
    const bool dark = IsDark(palette());
    QColor colors[kMapKinds];
    for (int kind = 0; kind < kMapKinds; ++kind) colors[kind] = ToQColor(KindColor(static_cast<MapKind>(kind), dark));
    // A gap of one device pixel between cells once they are big enough to spare it.
    const int fill = grid.side >= 4 ? grid.side - 1 : grid.side;
    for (uint32_t cell = 0; cell < model->Cells(); ++cell) {
        const int x = static_cast<int>(cell % static_cast<uint32_t>(grid.columns)) * grid.side;
        const int y = static_cast<int>(cell / static_cast<uint32_t>(grid.columns)) * grid.side;
        painter.fillRect(x, y, fill, fill, colors[static_cast<int>(model->CellKind(cell))]);
    }
}

CVolumeMapDlg::CVolumeMapDlg(const FolderNode& root, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::WindowMaximizeButtonHint) {
    setWindowTitle(tr("Volume Map - %1").arg(DriveName(root)));
    {
        QApplication::setOverrideCursor(Qt::WaitCursor);
        m_map = BuildVolumeMap(root, kVolumeMapCells);
        QApplication::restoreOverrideCursor();
    }
    auto* layout = new QVBoxLayout(this);
    m_view = new CVolumeMapView(m_map, this);
    layout->addWidget(m_view, 1);
    connect(m_view, &CVolumeMapView::entryClicked, this, &CVolumeMapDlg::entryClicked);

    // The legend: a swatch and a name for each color the map uses, then the figures.
    auto* legend = new QGridLayout();
    const bool dark = IsDark(palette());
    const bool kernel = m_map.model && m_map.model->Source() == MapSource::Kernel;
    std::vector<MapKind> kinds{MapKind::Fragmented};
    if (kernel) {
        kinds.insert(kinds.end(), {MapKind::OtherData, MapKind::Metadata, MapKind::Free});
    } else {
        kinds.push_back(MapKind::Unknown);
    }
    int column = 0;
    for (MapKind kind : kinds) {
        auto* swatch = new QLabel(this);
        const int side = fontMetrics().height() * 3 / 4;
        QPixmap square(side, side);
        square.fill(ToQColor(KindColor(kind, dark)));
        {
            // Framed, so the swatch of free space stands out from the window behind it.
            QPainter frame(&square);
            frame.setPen(palette().color(QPalette::Mid));
            frame.drawRect(0, 0, side - 1, side - 1);
        }
        swatch->setPixmap(square);
        auto* name = new QLabel(KindName(kind), this);
        m_kinds.push_back(name);
        legend->addWidget(swatch, 0, column++);
        legend->addWidget(name, 0, column++);
    }
    legend->setColumnStretch(column, 1);
    layout->addLayout(legend);

    m_figures = new QLabel(this);
    m_figures->setTextFormat(Qt::PlainText);
    m_source = new QLabel(this);
    m_source->setTextFormat(Qt::PlainText);
    m_source->setWordWrap(true);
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
        QString text = tr("The whole layout, as the file system reports it.");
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
        const QString why = m_map.kernelError == EPERM || m_map.kernelError == EACCES
                                ? tr("reading the whole layout needs administrator rights")
                                : tr("this file system does not report its layout");
        m_source->setText(
            tr("Only what Analyse found is drawn: the places of the fragmented entries it kept (%1).").arg(why));
    }
    layout->addWidget(m_figures);
    layout->addWidget(m_source);
    // What the grid shows, in words: its colours' names and the map's figures.
    m_view->setAccessibleName(tr("Volume map"));
    m_view->setAccessibleDescription(LegendText());

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* close = new QPushButton(tr("Close"), this);
    close->setAutoDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    resize(760, 560);
}

CVolumeMapDlg::~CVolumeMapDlg() = default;

void RunVolumeMap(QWidget* owner, const FolderNode& folder,
                  const std::function<void(const FileRecord*)>& entryClicked) {
    CVolumeMapDlg dialog(folder.GetRoot(), owner);
    QObject::connect(&dialog, &CVolumeMapDlg::entryClicked, &dialog, entryClicked);
    dialog.exec();
}

QString CVolumeMapDlg::LegendText() const {
    QStringList lines;
    for (const QLabel* name : m_kinds) lines << name->text();
    lines << m_figures->text() << m_source->text();
    return lines.join(QLatin1Char('\n'));
}

}  // namespace tessaly::ui
