// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/file_info_dialog.h"

#include <QGroupBox>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QResizeEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "engine/assessor.h"
#include "engine/run_strip.h"
#include "engine/volume_map.h"
#include "text/list_texts.h"
#include "text/text.h"
#include "ui/verdict_text.h"
#include "ui/dialog_units.h"
#include "ui/engine_text.h"
#include "ui/extent_picture.h"

namespace tessaly::ui {

CExtentListModel::CExtentListModel(const tessaly::ExtentList& extents, QObject* parent)
    : QAbstractTableModel(parent),
      m_extents(extents),
      m_rowTexts(
          static_cast<ExtentRowText*>(std::calloc(extents.empty() ? 1 : extents.size(), sizeof(ExtentRowText)))) {
    if (!m_rowTexts) throw std::bad_alloc();
}

int CExtentListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_extents.size());
}

int CExtentListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 4; }

// Reads the flag without building the row, so asking leaves the count of formatted rows as it was.
bool CExtentListModel::IsFormatted(int row) const {
    return row >= 0 && row < rowCount() && m_rowTexts[static_cast<size_t>(row)].formatted != 0;
}

const char* CExtentListModel::OnGetDispInfo(int row, int column) const {
    if (row < 0 || row >= rowCount()) return "";
    ExtentRowText& texts = m_rowTexts[static_cast<size_t>(row)];
    if (!texts.formatted) {
        const Extent& extent = m_extents[static_cast<size_t>(row)];
        std::snprintf(texts.startVcnText, sizeof texts.startVcnText, "%" PRId64, extent.startVcn);
        std::snprintf(texts.endVcnText, sizeof texts.endVcnText, "%" PRId64, extent.endVcn);
        std::snprintf(texts.lcnText, sizeof texts.lcnText, "%" PRId64, extent.lcn);
        std::snprintf(texts.statusText, sizeof texts.statusText, "%s", ExtentStatusText(extent));
        texts.formatted = 1;
        ++m_formattedRows;
    }
    switch (column) {
        case 0:
            return texts.startVcnText;
        case 1:
            return texts.endVcnText;
        case 2:
            return texts.lcnText;
        case 3:
            return texts.statusText;
        default:
            return "";
    }
}

QVariant CExtentListModel::data(const QModelIndex& index, int role) const {
    // Only a request for text builds a row.
    if (role != Qt::DisplayRole || !index.isValid()) return {};
    // The status column holds the engine's English text, shown in the user's language.
    const char* text = OnGetDispInfo(index.row(), index.column());
    return index.column() == 3 ? EngineText(text) : QString::fromLatin1(text);
}

QModelIndexList CExtentListModel::match(const QModelIndex&, int, const QVariant&, int, Qt::MatchFlags) const {
    return {};
}

QVariant CExtentListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal) return {};
    // The range check comes before the lookup because the section indexes the heading table
    // directly.
    return section >= 0 && section < 4 ? EngineText(kExtentHeadings[static_cast<size_t>(section)]) : QVariant();
}

namespace {
// The volume strip spans the record's volume; a record of no volume on this machine spans its runs.
uint64_t VolumeClusters(const FileRecord& record) {
    // A record without a folder and a lookup that yields 0 both end in the fallback below, the
    // span of the record's own runs.
    const uint64_t volume = record.folder ? VolumeBlocksAt(record.folder->GetRoot().GetPath()) : 0;
    return volume != 0 ? volume : ClustersSpanned(record.extents);
}
}  // namespace

CFileInfoDlg::CFileInfoDlg(FileRecord* record, QWidget* parent, std::optional<DeviceCost> device)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_device(device),
      m_record(record) {
    setWindowTitle(tr("File Information"));
    struct Caption {
        const char* text;
        int x, y, width;
    };
    static constexpr Caption kCaptions[] = {
        {QT_TR_NOOP("Size"), 13, 31, 26},
        {QT_TR_NOOP("Last Modified"), 13, 67, 50},
        {QT_TR_NOOP("Fragmentation"), 171, 43, 48},
        {QT_TR_NOOP("Fragments"), 171, 31, 35},
        {QT_TR_NOOP("Total Clusters"), 171, 55, 45},
        {QT_TR_NOOP("Created"), 13, 43, 53},
        {QT_TR_NOOP("Last Accessed"), 13, 55, 52},
        {QT_TR_NOOP("Uncompressed Clusters"), 171, 67, 78},
    };
    const DialogUnits templateUnits(font());
    double widen = 1.0;
    for (const Caption& caption : kCaptions) {
        const int needed = fontMetrics().horizontalAdvance(tr(caption.text)) + 2;
        widen = std::max(widen, static_cast<double>(needed) / std::max(1, templateUnits.X(caption.width)));
    }
    const DialogUnits units = templateUnits.Widened(widen);
    // The picture of the runs stands between the counters and the extent list; everything below
    // it moves down by its height.
    constexpr int kPicture = 30;
    // The line that names the file's folder stands under its name; everything below moves down.
    constexpr int kFolderLine = 10;
    // The verdict's sentence, two lines, stands under the counters; the picture and below move down.
    constexpr int kVerdictLines = 18;
    const auto down = [](int y) { return (y >= 20 ? y + kFolderLine : y) + (y >= 84 ? kVerdictLines : 0); };
    // The template's size is the smallest; larger, the extent list takes the room.
    m_templateSize = units.Size(319, 202 + kPicture + kFolderLine + kVerdictLines);
    setMinimumSize(m_templateSize);
    resize(m_templateSize);
    setSizeGripEnabled(true);

    const auto label = [&](const QString& text, int x, int y, int w, int h) {
        auto* control = new QLabel(text, this);
        control->setTextFormat(Qt::PlainText);  // names are data, never markup
        control->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        control->setGeometry(units.Rect(x, down(y), w, h));
        return control;
    };
    // A label that shows one of the record's values, named by its template id.
    const auto value = [&](Value id, const QString& text, int x, int y, int w) {
        QLabel* control = label(text, x, y, w, 8);
        control->setObjectName(QString::number(id));
        m_values[id] = control;
        return control;
    };
    const auto group = [&](int x, int y, int w, int h) {
        auto* box = new QGroupBox(this);
        box->setGeometry(units.Rect(x, down(y), w, h));
        box->lower();
    };

    auto* close = new QPushButton(tr("Close"), this);
    m_close = close;
    m_templateClose = units.Rect(134, 181 + kPicture + kFolderLine + kVerdictLines, 50, 14);
    close->setGeometry(m_templateClose);
    close->setAutoDefault(true);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    std::vector<QLabel*> captions;
    const auto caption = [&](const Caption& c) { captions.push_back(label(tr(c.text), c.x, c.y, c.width, 8)); };
    // In template (tab) order: the last caption comes after the extent list.
    for (size_t i = 0; i + 1 < std::size(kCaptions); ++i) caption(kCaptions[i]);
    group(7, 22, 153, 59);
    value(kFileName, QStringLiteral("Filename"), 7, 7, 301);
    m_templateFolder = value(kFolder, QString(), 7, 17, 301)->geometry();
    const QString unset = QStringLiteral("Static");
    for (const auto& [id, y] : {std::pair{kSize, 31}, {kCreated, 43}, {kLastAccessed, 55}, {kLastModified, 67}}) {
        value(id, unset, 75, y, 77);
    }
    group(163, 22, 148, 59);
    for (const auto& [id, y] : {std::pair{kFragments, 31}, {kFragmentation, 43}, {kTotalClusters, 55}}) {
        value(id, unset, 252, y, 50);
    }
    m_extentList = new QTableView(this);
    m_picture = new CExtentPicture(record->extents, VolumeClusters(*record), this);
    QLabel* verdict = value(kVerdict, QString(), 7, 84, 304);
    verdict->setWordWrap(true);
    verdict->setGeometry(units.Rect(7, 84 + kFolderLine, 304, 16));  // above what moves down for it
    m_templatePicture = units.Rect(7, 86 + kFolderLine + kVerdictLines, 304, kPicture - 3);
    m_templateList = units.Rect(7, 87 + kPicture + kFolderLine + kVerdictLines, 304, 83);
    m_picture->setGeometry(m_templatePicture);
    m_extentList->setGeometry(m_templateList);
    m_extentList->installEventFilter(this);
    caption(kCaptions[std::size(kCaptions) - 1]);
    value(kUncompressedClusters, unset, 252, 67, 50);

    // Each caption names its figure, for a screen reader as for the eye; Tab reaches the figures,
    // each selected as it is reached, and they can be copied.
    m_values.at(kFileName)->setAccessibleName(tr("Name"));
    m_values.at(kFolder)->setAccessibleName(tr("Folder"));
    m_values.at(kVerdict)->setAccessibleName(tr("Worth defragmenting?"));
    const Value figures[] = {kSize,          kLastModified, kFragmentation, kFragments,
                             kTotalClusters, kCreated,      kLastAccessed,  kUncompressedClusters};
    for (size_t i = 0; i < std::size(figures); ++i) {
        captions[i]->setBuddy(m_values.at(figures[i]));
        m_values.at(figures[i])->setAccessibleName(captions[i]->text());
    }
    for (const auto& [id, control] : m_values) {
        control->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        control->setFocusPolicy(Qt::TabFocus);
        control->installEventFilter(this);
    }
    m_extentList->setAccessibleName(tr("Extents"));
    // Tab leaves the list for the next control rather than stepping through a row's cells.
    m_extentList->setTabKeyNavigation(false);
    m_picture->setAccessibleName(tr("Runs of the file and their places on the volume"));
    // In the order the eye reads: name, folder, the figures column by column, the verdict, the
    // picture, the runs, Close.
    std::vector<QWidget*> order;
    for (const Value id : {kFileName, kFolder, kSize, kCreated, kLastAccessed, kLastModified, kFragments,
                           kFragmentation, kTotalClusters, kUncompressedClusters, kVerdict}) {
        order.push_back(m_values.at(id));
    }
    order.insert(order.end(), {m_picture, m_extentList, close});
    for (size_t i = 0; i + 1 < order.size(); ++i) setTabOrder(order[i], order[i + 1]);

    OnInitDialog();
    close->setFocus();
}

CFileInfoDlg::~CFileInfoDlg() = default;

void CFileInfoDlg::ShowFolder() {
    // A deep folder keeps both ends in sight: the disk it starts on and the folder it ends in.
    const QString path = m_record->folder
                             ? tr("In %1").arg(QString::fromStdString(EscapeForDisplay(m_record->folder->GetPath())))
                             : QString();
    QLabel* folder = m_values.at(kFolder);
    folder->setText(folder->fontMetrics().elidedText(path, Qt::ElideMiddle, folder->width()));
    folder->setToolTip(path);
}

void CFileInfoDlg::ShowVerdict() {
    // The file is opened for its first bytes (its nature); the free-space map, which only root
    // may read and which a large disk takes long to give, is left to the report.
    Assessor::Options options = Assessor::Interactive();
    if (m_device) options.device = *m_device;
    Assessor assessor(std::move(options));
    m_values.at(kVerdict)->setText(VerdictSentence(assessor.Of(*m_record)));
}

QString CFileInfoDlg::ControlText(int id) const {
    const auto* control = findChild<QLabel*>(QString::number(id));
    return control ? control->text() : QString();
}

void CFileInfoDlg::OnInitDialog() {
    const FileRecord& record = *m_record;
    const auto show = [this](Value id, const QString& text) { m_values.at(id)->setText(text); };
    show(kFileName, QString::fromStdString(EscapeForDisplay(record.name)));
    ShowFolder();
    show(kSize, record.isFolder ? tr("Folder") : SizeText(record));
    // The exact figure beside the rounded one.
    if (!record.isFolder) {
        m_values.at(kSize)->setToolTip(BytesText(record.size));
        m_values.at(kSize)->setAccessibleDescription(BytesText(record.size));
    }
    show(kCreated, QString::fromStdString(CreatedText(record)));
    show(kLastAccessed, QString::fromStdString(FileTimeText(record.accessed)));
    show(kLastModified, QString::fromStdString(FileTimeText(record.modified)));
    show(kFragments, QString::number(record.fragments));
    // The number alone: an estimate says so in words below, not with the list's "~".
    show(kFragmentation, QStringLiteral("%1 %").arg(record.fragPercent));
    show(kTotalClusters, QString::number(record.totalClusters));
    show(kUncompressedClusters, QString::number(record.allocatedClusters));
    ShowVerdict();
    if (!record.exactCounts) {
        // Compressed payloads whose on-disk length could not be read: the counts that depend on
        // it say so, the labels reaching to the dialog's right margin to hold the word.
        const QString estimated = QLatin1Char(' ') + tr("(estimated)");
        for (QLabel* figure :
             {m_values.at(kFragments), m_values.at(kFragmentation), m_values.at(kUncompressedClusters)}) {
            figure->setText(figure->text() + estimated);
            figure->resize(std::max(figure->width(), width() - figure->x() - figure->x() / 40), figure->height());
        }
    }

    // An owner-data list: the view asks only for the rows it shows.
    m_extentList->setShowGrid(false);
    m_extentList->setWordWrap(false);
    m_extentList->setCornerButtonEnabled(false);
    m_extentList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_extentList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_extentList->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    QHeaderView* rows = m_extentList->verticalHeader();
    rows->hide();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(m_extentList->fontMetrics().height() + 4);
    // Rows of one fixed height, set before the rows exist: a million rows then cost nothing.
    m_model = new CExtentListModel(record.extents, this);
    m_extentList->setModel(m_model);
    QHeaderView* columns = m_extentList->horizontalHeader();
    columns->setSectionsClickable(false);
    columns->setHighlightSections(false);
    columns->setStretchLastSection(false);
    columns->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Fitting a column to its contents measures only the rows in view, not a thousand more.
    columns->setResizeContentsPrecision(0);
    const int clientWidth = m_extentList->width() - 2 * m_extentList->frameWidth();
    for (int column = 0; column < 4; ++column) columns->resizeSection(column, clientWidth / 4);
    FitColumns();
    connect(columns, &QHeaderView::sectionResized, this, [this] {
        if (!m_fittingColumns) m_userSizedColumns = true;
    });

    m_picture->setAccessibleDescription(m_picture->Description());

    // A click on a run in the picture selects its row.
    connect(m_picture, &CExtentPicture::runClicked, this, [this](int run) {
        const QModelIndex row = m_model->index(run, 0);
        m_extentList->selectionModel()->setCurrentIndex(
            row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        m_extentList->scrollTo(row, QAbstractItemView::PositionAtCenter);
    });
}

void CFileInfoDlg::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    if (!m_extentList || m_templateSize.isEmpty()) return;
    const int dx = std::max(0, width() - m_templateSize.width());
    const int dy = std::max(0, height() - m_templateSize.height());
    m_picture->setGeometry(m_templatePicture.adjusted(0, 0, dx, 0));
    m_values.at(kFolder)->setGeometry(m_templateFolder.adjusted(0, 0, dx, 0));
    ShowFolder();
    m_extentList->setGeometry(m_templateList.adjusted(0, 0, dx, dy));
    m_close->setGeometry(m_templateClose.translated(dx / 2, dy));
    FitColumns();
}

void CFileInfoDlg::FitColumns() {
    // The columns keep their shares and fill the list, so no scroll bar shows while they fit;
    // once the user has sized a column, the widths are the user's.
    if (m_userSizedColumns) return;
    QHeaderView* columns = m_extentList->horizontalHeader();
    const int frame = 2 * m_extentList->frameWidth();
    const int rowHeight = std::max(1, m_extentList->verticalHeader()->defaultSectionSize());
    const int shownRows = (m_extentList->height() - frame - columns->sizeHint().height()) / rowHeight;
    const bool vertical = m_model->rowCount() > shownRows;
    const int client =
        m_extentList->width() - frame -
        (vertical ? m_extentList->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, m_extentList) : 0);
    int total = 0;
    for (int column = 0; column < columns->count(); ++column) total += columns->sectionSize(column);
    if (total <= 0 || client <= 0) return;
    m_fittingColumns = true;
    // Shares rounded down: a pixel or three may stay free, never one too many.
    std::vector<int> sizes;
    for (int column = 0; column < columns->count(); ++column) {
        sizes.push_back(static_cast<int>(static_cast<int64_t>(columns->sectionSize(column)) * client / total));
    }
    for (int column = 0; column < columns->count(); ++column)
        columns->resizeSection(column, std::max(sizes[static_cast<size_t>(column)], 10));
    m_fittingColumns = false;
}

bool CFileInfoDlg::eventFilter(QObject* watched, QEvent* event) {
    // A figure that Tab reaches is selected whole, as a field is: plain to see, ready to copy.
    if (auto* figure = qobject_cast<QLabel*>(watched)) {
        if (event->type() == QEvent::FocusIn) {
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)
                figure->setSelection(0, static_cast<int>(figure->text().size()));
        } else if (event->type() == QEvent::FocusOut) {
            figure->setSelection(0, 0);
        }
        return false;
    }
    // The list shows where the keys are as soon as Tab brings them.
    if (watched == m_extentList && event->type() == QEvent::FocusIn && m_model->rowCount() > 0 &&
        !m_extentList->currentIndex().isValid() &&
        (static_cast<QFocusEvent*>(event)->reason() == Qt::TabFocusReason ||
         static_cast<QFocusEvent*>(event)->reason() == Qt::BacktabFocusReason)) {
        m_extentList->selectionModel()->setCurrentIndex(
            m_model->index(0, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // Home and End go to the first and the last extent, not the first and last column.
    if (watched == m_extentList && event->type() == QEvent::KeyPress && m_model->rowCount() > 0) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Home || key == Qt::Key_End) {
            const QModelIndex row = m_model->index(key == Qt::Key_Home ? 0 : m_model->rowCount() - 1, 0);
            m_extentList->selectionModel()->setCurrentIndex(
                row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            m_extentList->scrollTo(row);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace tessaly::ui
