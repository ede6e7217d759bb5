// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The "File Information" dialog: one entry's texts and counters, and its whole extent list,
// whose rows are formatted only when first shown.

#include <QAbstractTableModel>
#include <QDialog>
#include <map>
#include <cstdlib>
#include <memory>
#include <optional>

#include "engine/read_cost.h"
#include "engine/records.h"

class QLabel;
class QPushButton;
class QTableView;

namespace tessaly::ui {

class CExtentPicture;

struct ExtentRowText {
    char formatted;  // 0 until the row's four texts are built
    char startVcnText[32];
    char endVcnText[32];
    char lcnText[32];
    char statusText[32];
};

// One row per extent; a row's texts are built the first time any of its cells is asked for.
class CExtentListModel : public QAbstractTableModel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CExtentListModel)
public:
    CExtentListModel(const ExtentList& extents, QObject* parent);

    [[nodiscard]] int rowCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] int columnCount(const QModelIndex& parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex& index, int role) const override;
    [[nodiscard]] QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    // Finds nothing: a search by typing would build the texts of every row up to a match.
    [[nodiscard]] QModelIndexList match(const QModelIndex& start, int role, const QVariant& value, int hits,
                                        Qt::MatchFlags flags) const override;

    // The row's text of a column; empty beyond the fourth.
    [[nodiscard]] const char* OnGetDispInfo(int row, int column) const;
    [[nodiscard]] bool IsFormatted(int row) const;
    [[nodiscard]] uint64_t FormattedRows() const { return m_formattedRows; }

private:
    struct FreeDeleter {
        void operator()(ExtentRowText* texts) const { std::free(texts); }
    };
    const ExtentList& m_extents;
    // Zeroed by calloc: the pages of rows never shown are never touched.
    std::unique_ptr<ExtentRowText[], FreeDeleter> m_rowTexts;
    mutable uint64_t m_formattedRows = 0;
};

class CFileInfoDlg : public QDialog {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(CFileInfoDlg)
public:
    // device: the figures of the record's disk, in place of what its volume says (tests).
    CFileInfoDlg(FileRecord* record, QWidget* parent, std::optional<DeviceCost> device = std::nullopt);
    ~CFileInfoDlg() override;

    [[nodiscard]] QTableView* ExtentListView() const { return m_extentList; }
    [[nodiscard]] CExtentListModel* ExtentModel() const { return m_model; }
    [[nodiscard]] CExtentPicture* Picture() const { return m_picture; }
    // The template's ids of the labels that show the record's values, 1001 to 1012 but 1009;
    // kFolder names the file's folder, kVerdict says whether defragmenting it is worth it.
    enum Value : int {
        kFileName = 1001,
        kSize,
        kCreated,
        kLastAccessed,
        kLastModified,
        kFragments,
        kFragmentation,
        kTotalClusters,
        kUncompressedClusters = 1010,
        kFolder,
        kVerdict
    };
    // The text of a control by its template id (a Value).
    [[nodiscard]] QString ControlText(int id) const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnInitDialog();
    void FitColumns();
    void ShowFolder();
    void ShowVerdict();

    bool m_fittingColumns = false;
    bool m_userSizedColumns = false;
    // The template's layout: the smallest size, and what grows with the dialog.
    QSize m_templateSize;
    QRect m_templatePicture;
    QRect m_templateList;
    QRect m_templateClose;
    QRect m_templateFolder;
    QPushButton* m_close = nullptr;
    QTableView* m_extentList = nullptr;
    CExtentPicture* m_picture = nullptr;
    std::map<int, QLabel*> m_values;  // by Value, each named by its id
    std::optional<DeviceCost> m_device;
    FileRecord* m_record;
    CExtentListModel* m_model = nullptr;
};

}  // namespace tessaly::ui
