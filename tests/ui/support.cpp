// SPDX-License-Identifier: GPL-2.0-or-later
#include "tests/ui/support.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QTest>
#include <QPointer>
#include <QTimer>
#include <QTreeWidgetItem>
#include <fstream>
#include <filesystem>

#include "engine/volumes.h"
#include "ui/file_list_model.h"
#include "ui/file_view.h"
#include "ui/folder_view.h"
#include "ui/main_frame.h"

namespace tessaly::uitest {

namespace {

// UI tests get a controlled world here: a fixed drive list in place of the machine's, folders
// written to disk, scan records put straight into tree nodes, a running program and simulated
// input. Start fixes the order: folders first, then drives, then the program, whose first
// top-level item becomes driveItem. Menus and modal dialogs block the call that opens them, so the
// InNext helpers arrange their action beforehand and let it run from the event loop inside that
// call.
class ChosenDrives final : public LinuxVolumeServices {
public:
    explicit ChosenDrives(std::vector<Drive> drives) : drives_(std::move(drives)) {}
    std::vector<platform::Drive> LogicalDrives() override {
        std::vector<platform::Drive> result;
        for (const Drive& drive : drives_) result.push_back({drive.root, platform::DriveType::Fixed});
        return result;
    }
    std::string VolumeLabel(const std::string& root) override {
        for (const Drive& drive : drives_) {
            if (drive.root == root) return drive.label;
        }
        // A root outside the chosen list has an empty label; the machine's real labels are not
        // consulted.
        return {};
    }

private:
    std::vector<Drive> drives_;
};

}  // namespace

// The services hold their own copy of the list, so the caller's may go. They stay installed in
// g_volumes until UseServices is called again.
void UseDrives(const std::vector<Drive>& drives) { g_volumes.UseServices(std::make_unique<ChosenDrives>(drives)); }

std::unique_ptr<FileRecord> MakeRecord(const RecordSpec& spec) {
    auto record = std::make_unique<FileRecord>();
    record->name = spec.name;
    record->sizeKb = spec.sizeKb;
    record->size = spec.sizeKb * 1024;
    record->fragPercent = spec.fragPercent;
    record->fragments = spec.fragments;
    // Each fragment counts as four clusters, so 3 fragments give 12. Total and allocated are
    // equal: the record has no unallocated part.
    record->totalClusters = spec.fragments * 4;
    record->allocatedClusters = spec.fragments * 4;
    record->modified = FileTime(std::chrono::minutes(spec.modifiedMinute));
    record->isFolder = spec.isFolder;
    return record;
}

Extent MakeRun(int64_t start, int64_t end, int64_t lcn, bool isVirtual, bool fragmented, uint8_t flags) {
    // The end is exclusive: a run from 10 to 14 has length 4. Keep end at or above start, since a
    // negative difference would wrap to a huge unsigned length.
    return {start, end, lcn, static_cast<uint64_t>(end - start), isVirtual, fragmented, flags};
}

void GiveRecords(FolderNode& folder, const std::vector<RecordSpec>& specs, int fileCount, const StateChanged& changed) {
    FolderScanResult result;
    for (const RecordSpec& spec : specs) {
        result.files.push_back(MakeRecord(spec));
        // The record points back at the node without owning it, so the folder must outlive its
        // records.
        result.files.back()->folder = &folder;
    }
    // The count is the caller's own figure and need not match the number of specs, which lets a
    // folder have more files than records.
    result.fileCount = fileCount;
    folder.ApplyScan(std::move(result), changed);
}

void MakeTree(const std::string& root, const std::vector<std::string>& entries) {
    for (const std::string& entry : entries) {
        // The two strings are simply joined, so root must end in a slash. An entry ending in one
        // becomes a folder, any other a small file, with missing parents made in both cases.
        const std::filesystem::path path = root + entry;
        if (entry.back() == '/') {
            std::filesystem::create_directories(path);
        } else {
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path) << "data";
        }
    }
}

Program::Program(QSize size) {
    EXPECT_TRUE(app.InitInstance(size));
    EXPECT_TRUE(QTest::qWaitForWindowExposed(app.MainWindow()));
}

Program::~Program() = default;

void OneDriveTest::Start(const std::vector<std::string>& entries) {
    // A failed assertion leaves only this function; the calling test goes on, with no program
    // made.
    ASSERT_TRUE(dir.isValid());
    MakeTree(root(), entries);
    UseDrives({{root(), "Test"}});
    Restart();
}

void OneDriveTest::Restart() {
    // The old program is destroyed before the new one is built; assigning alone would have both
    // alive for a moment. Its tree items die with it, so driveItem is fetched again.
    program.reset();
    program = std::make_unique<Program>();
    driveItem = program->tree().topLevelItem(0);
}

ui::CMainFrame& Program::frame() const { return *app.MainWindow(); }
ui::CFolderView& Program::tree() const { return *frame().FolderView(); }
ui::CFileView& Program::list() const { return *frame().FileView(); }

QStringList ChildTexts(const QTreeWidgetItem* parent) {
    QStringList texts;
    for (int i = 0; i < parent->childCount(); ++i) texts << parent->child(i)->text(0);
    return texts;
}

// Only direct children are searched, by exact text, and the first match wins. The parent is
// dereferenced unchecked, so in nested calls the inner one must have found its item.
QTreeWidgetItem* ChildNamed(const QTreeWidgetItem* parent, const QString& text) {
    for (int i = 0; i < parent->childCount(); ++i) {
        if (parent->child(i)->text(0) == text) return parent->child(i);
    }
    return nullptr;
}

void Click(QWidget* viewport, QPoint where, Qt::MouseButton button) { QTest::mouseClick(viewport, button, {}, where); }

void ClickItem(ui::CFolderView& tree, QTreeWidgetItem* item) {
    // An item scrolled out of sight has a rectangle outside the viewport, and the click would miss
    // it.
    tree.scrollToItem(item);
    Click(tree.viewport(), tree.visualItemRect(item).center());
}

void ClickRow(ui::CFileView& list, int row, Qt::KeyboardModifiers modifiers) {
    const QModelIndex index = list.Model()->index(row, 0);
    list.scrollTo(index);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, modifiers, list.visualRect(index).center());
}

void RightClick(QWidget* viewport, QPoint where) {
    QTest::mousePress(viewport, Qt::RightButton, {}, where);
    // QTest's mouse press does not produce the context menu event that a real right click brings,
    // so it is sent by hand. A menu run in its handler blocks here until closed.
    QContextMenuEvent request(QContextMenuEvent::Mouse, where, viewport->mapToGlobal(where));
    QApplication::sendEvent(viewport, &request);
    QTest::mouseRelease(viewport, Qt::RightButton, {}, where);
}

namespace {
template <typename Widget>
bool InNext(Widget* (*find)(), const std::function<void()>& during, const std::function<void(Widget&)>& action) {
    bool seen = false;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (Widget* widget = find(); widget && widget->isVisible()) {
            // Stopped before the action, which may run an event loop of its own and would
            // otherwise be entered again.
            timer.stop();
            seen = true;
            action(*widget);
        }
    });
    timer.start();
    during();
    return seen;
}
QMenu* ActivePopup() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }
}  // namespace

bool InNextPopup(const std::function<void()>& during, const std::function<void(QMenu&)>& action) {
    return InNext<QMenu>(&ActivePopup, during, [&](QMenu& menu) {
        action(menu);
        // A menu left open by the action would keep during from returning.
        if (menu.isVisible()) menu.close();
    });
}

bool InNextModal(const std::function<void()>& during, const std::function<void(QDialog&)>& action,
                 const std::function<void(QDialog&)>& onShow) {
    // Caught at its show, before its loop serves anything; the action then runs inside the loop.
    class ShowWatch : public QObject {
    public:
        std::function<void(QDialog&)> shown;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::Show) {
                if (auto* dialog = qobject_cast<QDialog*>(watched); dialog && dialog->isWindow()) shown(*dialog);
            }
            return false;
        }
    } watch;
    bool seen = false;
    watch.shown = [&](QDialog& dialog) {
        // Only the first dialog shown is handled; a later one opened by the same call must be
        // answered by the test itself.
        if (seen) return;
        seen = true;
        if (onShow) onShow(dialog);
        QPointer<QDialog> guard(&dialog);
        // The zero timer fires once the dialog's own loop runs, after onShow. The action has to
        // end the dialog, or something else must, before during can return.
        QTimer::singleShot(0, &dialog, [guard, action] {
            if (guard && action) action(*guard);
        });
    };
    qApp->installEventFilter(&watch);
    during();
    qApp->removeEventFilter(&watch);
    return seen;
}

QString MnemonicFaults(const QList<QAction*>& items) {
    QStringList faults;
    QSet<QChar> taken;
    for (const QAction* item : items) {
        if (item->isSeparator() || item->text().isEmpty()) continue;
        const QString text = item->text();
        // A doubled ampersand is a literal one and is skipped. In "Save && &Quit" the first hit is
        // at 5, the search resumes at 7 and finds 8, so the letter is q.
        qsizetype at = text.indexOf(QLatin1Char('&'));
        while (at >= 0 && at + 1 < text.size() && text[at + 1] == QLatin1Char('&'))
            at = text.indexOf(QLatin1Char('&'), at + 2);
        if (at < 0 || at + 1 >= text.size()) {
            faults << QStringLiteral("no mnemonic: ") + text;
            continue;
        }
        // Lower case makes &Open and &options clash, as the keyboard does not tell them apart.
        const QChar letter = text[at + 1].toLower();
        if (taken.contains(letter)) faults << QStringLiteral("taken twice: ") + text;
        taken.insert(letter);
    }
    return faults.join(QLatin1Char('\n'));
}

void Choose(QMenu& menu, const QString& text) {
    for (QAction* action : menu.actions()) {
        // By the words the user reads: the mnemonic's marker is no part of them.
        if (QString(action->text()).remove(QLatin1Char('&')) == QString(text).remove(QLatin1Char('&'))) {
            // Return on the active item goes through the menu's own key handling, which also
            // closes it, unlike triggering the action directly.
            menu.setActiveAction(action);
            QTest::keyClick(&menu, Qt::Key_Return);
            return;
        }
    }
    ADD_FAILURE() << "no menu item " << text.toStdString();
}

bool RunCommand(ui::CMainFrame& frame, int command) {
    QAction* action = frame.Command(command);
    // A missing or disabled command is reported as false instead of being silently ignored. A
    // triggered one that opens a modal dialog returns only after it closes.
    if (!action || !action->isEnabled()) return false;
    action->trigger();
    return true;
}

std::vector<std::pair<QString, bool>> ShownItems(QMenu& menu) {
    // Unlike exec, popup does not block, and what the menu updates as it is about to show is done
    // before the items are read.
    menu.popup(QPoint(0, 0));
    QApplication::processEvents();
    std::vector<std::pair<QString, bool>> items;
    for (const QAction* action : menu.actions()) {
        items.emplace_back(action->isSeparator() ? QStringLiteral("-") : action->text(), action->isEnabled());
    }
    menu.close();
    return items;
}

}  // namespace tessaly::uitest
