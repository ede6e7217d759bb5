// SPDX-License-Identifier: GPL-2.0-or-later
// tessaly-screenshot FOLDER OUTDIR: builds the real main window, selects FOLDER in the tree, runs
// Analyse on it and saves analyse.png (the Analyse dialog as it starts scanning), main.png (the
// main window afterwards), info.png (the File Information dialog of the list's first row) and
// about.png (the About box) in OUTDIR. For documentation and visual checks; not installed.

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QPixmap>
#include <QTimer>
#include <cstdio>

#include "engine/text.h"
#include "engine/volumes.h"
#include "ui/analyse_dialog.h"
#include "ui/app.h"
#include "ui/file_info_dialog.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"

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

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tessaly"));
    const QStringList args = QApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: tessaly-screenshot FOLDER OUTDIR\n");
        return 2;
    }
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
    AnalyseGrabber grabber(out.filePath(QStringLiteral("analyse.png")));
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
    bool saved = frame.grab().save(out.filePath(QStringLiteral("main.png")));
    if (FileRecord* record = list.Model()->Record(0)) {
        CFileInfoDlg info(record, &frame);
        info.show();
        Settle();
        saved = info.grab().save(out.filePath(QStringLiteral("info.png"))) && saved;
    }
    // The About box runs modally; it is grabbed and closed from inside its loop.
    QTimer::singleShot(0, &frame, [&saved, &out] {
        if (QWidget* about = QApplication::activeModalWidget()) {
            Settle();
            saved = about->grab().save(out.filePath(QStringLiteral("about.png"))) && saved;
            about->close();
        }
    });
    RunAboutBox(&frame);
    std::printf("%s: %d fragmented entries listed\n", folder.c_str(), list.Model()->rowCount());
    return saved ? 0 : 1;
}
