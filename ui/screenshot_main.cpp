// SPDX-License-Identifier: GPL-2.0-or-later
// tessaly-screenshot FOLDER OUTDIR [--dark]: builds the real main window, selects FOLDER in the
// tree, runs Analyse on it and saves in OUTDIR: analyse.png (the Analyse dialog as it starts
// scanning), main.png (the main window afterwards), list.png (its list with the status bar's
// three parts), unreadable.png (what that Analyse could not read), info.png (File Information of the list's
// first row, with its picture), subtree.png (the disk analysed whole and listed with Entries in
// Subfolders, worst first), summary.png (the same with View > Summary), filter.png (the list filtered), volume-map.png (the disk's Volume Map,
// the worst entry marked) and about.png. With --dark, in
// a dark palette, each name ending in -dark. For documentation and visual checks; not installed.

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QPalette>
#include <QPainter>
#include <QPixmap>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <cstdio>

#include "engine/volumes.h"
#include "text/text.h"
#include "ui/analyse_dialog.h"
#include "ui/app.h"
#include "ui/file_info_dialog.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"
#include "ui/resource.h"
#include "ui/status_bar.h"
#include "ui/translations.h"
#include "ui/unreadable_dialog.h"
#include "ui/volume_map_dialog.h"
#include "engine/record_order.h"

using namespace tessaly;
using namespace tessaly::ui;

namespace {

// Grabs the Analyse dialog once, when the worker starts scanning (it waits meanwhile).
class AnalyseGrabber : public QObject {
public:
    explicit AnalyseGrabber(QString file) : m_file(std::move(file)) {}
    bool saved = false;
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = dynamic_cast<CAnalyseDlg*>(watched);
        if (event->type() == QEvent::Show && dialog) {
            connect(dialog, &CAnalyseDlg::progressTextChanged, this, [this, dialog](const QString& text) {
                if (saved || !text.startsWith(QStringLiteral("Folders 1 "))) return;
                dialog->setUpdatesEnabled(true);
                saved = dialog->grab().save(m_file);
            });
        }
        return false;
    }

private:
    QString m_file;
};

void Settle() {
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// The tree item of folder (a path ending in "/"), expanding the way down to it.
QTreeWidgetItem* FindItem(CFolderView& tree, const std::string& folder) {
    QTreeWidgetItem* best = nullptr;
    size_t bestLength = 0;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
        const FolderNode* root = CFolderView::NodeOf(tree.topLevelItem(i));
        const std::string& path = root->GetPath();
        if (folder.compare(0, path.size(), path) == 0 && path.size() > bestLength) {
            best = tree.topLevelItem(i);
            bestLength = path.size();
        }
    }
    if (!best) return nullptr;
    std::string rest = folder.substr(bestLength);
    QTreeWidgetItem* item = best;
    while (!rest.empty()) {
        const std::string name = rest.substr(0, rest.find('/'));
        rest.erase(0, name.size() + 1);
        tree.expandItem(item);
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; i < item->childCount() && !next; ++i) {
            if (CFolderView::NodeOf(item->child(i))->GetDisplayName() == name) next = item->child(i);
        }
        if (!next) return nullptr;
        item = next;
    }
    return item;
}

// A dark palette for Qt's own style, as a dark desktop theme gives one.
QPalette DarkPalette() {
    QPalette dark;
    const QColor text(222, 222, 222);
    dark.setColor(QPalette::Window, QColor(45, 45, 48));
    dark.setColor(QPalette::WindowText, text);
    dark.setColor(QPalette::Base, QColor(30, 30, 32));
    dark.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
    dark.setColor(QPalette::ToolTipBase, QColor(60, 60, 64));
    dark.setColor(QPalette::ToolTipText, text);
    dark.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    dark.setColor(QPalette::Text, text);
    dark.setColor(QPalette::Button, QColor(53, 53, 56));
    dark.setColor(QPalette::ButtonText, text);
    dark.setColor(QPalette::BrightText, QColor(255, 80, 80));
    dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::Link, QColor(110, 175, 255));
    dark.setColor(QPalette::Light, QColor(75, 75, 80));
    dark.setColor(QPalette::Midlight, QColor(62, 62, 66));
    dark.setColor(QPalette::Mid, QColor(100, 100, 106));
    dark.setColor(QPalette::Dark, QColor(22, 22, 24));
    dark.setColor(QPalette::Shadow, Qt::black);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        dark.setColor(QPalette::Disabled, role, QColor(120, 120, 120));
    }
    return dark;
}

// Runs Analyse on the tree's selected folder; OnAnalyse runs the modal dialog from the timer.
void AnalyseSelected(CFolderView& tree) {
    QTimer::singleShot(0, &tree, [&tree] { tree.OnAnalyse(); });
    do {
        Settle();
    } while (QApplication::activeModalWidget() || tree.findChild<QDialog*>());
    Settle();
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessaly"));
    QApplication::setOrganizationName(QStringLiteral("Tessaly"));
    // In the language of the locale, as the program itself speaks it.
    InstallTranslations(application);
    const QStringList args = QApplication::arguments();
    const bool dark = args.size() == 4 && args[3] == QStringLiteral("--dark");
    if (args.size() != 3 && !dark) {
        std::fprintf(stderr, "usage: tessaly-screenshot FOLDER OUTDIR [--dark]\n");
        return 2;
    }
    // The pictures show the defaults, whatever the user chose; and nothing here changes that.
    QStandardPaths::setTestModeEnabled(true);
    QSettings().clear();
    // In the language of the environment (LANG=de_DE.UTF-8), as the program starts.
    InstallTranslations(application);
    if (dark) {
        QApplication::setStyle(QStringLiteral("Fusion"));
        QApplication::setPalette(DarkPalette());
    }
    const QString suffix = dark ? QStringLiteral("-dark.png") : QStringLiteral(".png");
    std::string folder = QFileInfo(args[1]).canonicalFilePath().toStdString();
    if (folder.empty()) {
        std::fprintf(stderr, "tessaly-screenshot: no such folder: %s\n", qPrintable(args[1]));
        return 1;
    }
    if (folder.back() != '/') folder += '/';
    const QDir out(args[2]);
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "tessaly-screenshot: cannot make %s\n", qPrintable(out.path()));
        return 1;
    }

    CTessalyApp app;
    if (!app.InitInstance(QSize(1000, 600))) return 1;
    CMainFrame& frame = *app.MainWindow();
    Settle();
    CFolderView& tree = *frame.FolderView();
    QTreeWidgetItem* item = FindItem(tree, folder);
    if (!item) {
        std::fprintf(stderr, "tessaly-screenshot: %s is not on a local disk file system that the tree shows\n",
                     folder.c_str());
        return 1;
    }
    tree.setCurrentItem(item);
    tree.scrollToItem(item);
    const auto shot = [&out, &suffix](const char* name) { return out.filePath(QString::fromLatin1(name) + suffix); };
    AnalyseGrabber grabber(shot("analyse"));
    application.installEventFilter(&grabber);
    QTimer::singleShot(0, &tree, [&tree] { tree.OnAnalyse(); });
    // OnAnalyse runs the modal dialog from the timer; wait until it is over.
    do {
        Settle();
    } while (QApplication::activeModalWidget() || tree.findChild<QDialog*>());
    application.removeEventFilter(&grabber);
    Settle();

    CFileView& list = *frame.FileView();
    if (list.Model()->rowCount() > 0) list.setCurrentIndex(list.Model()->index(0, 0));
    Settle();
    bool saved = frame.grab().save(shot("main"));
    {
        // The list's right part and the whole status bar below it, its last part the Analyse run.
        const int listLeft = list.mapTo(&frame, QPoint(0, 0)).x();
        const QPixmap whole = frame.grab();
        const QRect bar = frame.StatusBar()->geometry();
        QPixmap listShot(whole.width() - listLeft, whole.height());
        listShot.fill(Qt::white);
        QPainter painter(&listShot);
        painter.drawPixmap(0, 0, whole, listLeft, 0, whole.width() - listLeft, bar.top());
        painter.drawPixmap(0, bar.top(), whole, 0, bar.top(), whole.width() - listLeft, bar.height());
        painter.end();
        saved = listShot.save(shot("list")) && saved;
    }
    if (const AnalyseSummary* last = tree.LastAnalyseOf(tree.GetSelectedFolder())) {
        CUnreadableDlg unreadable(last->unreadable, QString::fromStdString(EscapeForDisplay(folder)), &frame);
        unreadable.show();
        Settle();
        saved = unreadable.grab().save(shot("unreadable")) && saved;
    }
    if (FileRecord* record = list.Model()->Record(0)) {
        CFileInfoDlg info(record, &frame);
        info.show();
        Settle();
        saved = info.grab().save(shot("info")) && saved;
    }
    const int listed = list.Model()->rowCount();
    {
        // The filter at work: the rows whose name holds the first listed name's first letters.
        const QString name = list.Model()->rowCount() > 0 ? list.Model()->index(0, 0).data().toString() : QString();
        frame.FilterField()->setText(name.left(3));
        Settle();
        saved = frame.grab().save(shot("filter")) && saved;
        frame.FilterField()->clear();
    }

    // The whole disk analysed, then its worst entries at once.
    QTreeWidgetItem* drive = item;
    while (drive->parent()) drive = drive->parent();
    tree.setCurrentItem(drive);
    AnalyseSelected(tree);
    frame.Command(ID_VIEW_SUBFOLDER_ENTRIES)->trigger();
    list.OnColumnClick(kColumnFragments);
    if (!list.SortDescending()) list.OnColumnClick(kColumnFragments);
    if (list.Model()->rowCount() > 0) list.setCurrentIndex(list.Model()->index(0, 0));
    Settle();
    saved = frame.grab().save(shot("subtree")) && saved;
    // The same with View > Summary beside the panes.
    frame.Command(ID_VIEW_SUMMARY)->trigger();
    Settle();
    saved = frame.grab().save(shot("summary")) && saved;
    frame.Command(ID_VIEW_SUMMARY)->trigger();
    if (const FolderNode* root = CFolderView::NodeOf(drive)) {
        CVolumeMapDlg map(*root, &frame);
        // The list's worst entry marked, as when it is selected in the main window.
        map.SetSelectedRecord(list.Model()->Record(0));
        map.resize(760, 520);
        map.show();
        Settle();
        saved = map.grab().save(shot("volume-map")) && saved;
    }
    // The About box runs modally; it is grabbed and closed from inside its loop.
    QTimer::singleShot(0, &frame, [&saved, &shot] {
        if (QWidget* about = QApplication::activeModalWidget()) {
            Settle();
            saved = about->grab().save(shot("about")) && saved;
            about->close();
        }
    });
    RunAboutBox(&frame);
    std::printf("%s: %d fragmented entries listed; %d below the disk's root\n", folder.c_str(), listed,
                list.Model()->rowCount());
    return saved ? 0 : 1;
}
