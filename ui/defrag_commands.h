// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The work behind Defrag Folder and Defrag File. Each runs under the defragment progress dialog,
// measures the touched folders again when it is done, calls measured at once (the caller shows
// its folder again before any dialog's loop could paint records that the measuring freed), and
// tells the user what it did. The folder states that the measuring changes are told to changed.

#include <functional>
#include <vector>

#include <QString>

#include "engine/records.h"
#include "ui/elevated_defrag.h"

class QWidget;

namespace tessaly::ui {

// Asked before Defrag Folder starts, with the question that names the folder and the count; true
// goes on. The tree can move under a right-click (a disk mounted meanwhile), so nothing starts unasked.
using DefragConfirmation = std::function<bool(QWidget* parent, const QString& question)>;

// The question box: Defragment (the default) or Cancel (Escape).
bool AskToDefragment(QWidget* parent, const QString& question);

// The same, with a third answer where some of the files but not all are worth mending (their
// read time lost to pieces outweighs the rewrite): Only the N Worth It.
enum class DefragChoice { Cancel, All, WorthIt };
DefragChoice AskToDefragment(QWidget* parent, const QString& question, size_t worthIt);

// Every fragmented entry that the last analysis found in folder and in every folder below it, once
// confirm said yes (AskToDefragment when empty).
// Files refused for permission are offered to programs (the real ones unless tests give others).
void DefragFolder(QWidget* parent, FolderNode* folder, const std::function<void()>& measured,
                  const StateChanged& changed, const DefragConfirmation& confirm = {},
                  const ElevatedPrograms& programs = {});

// The entries selected in the file list.
void DefragFiles(QWidget* parent, const std::vector<FileRecord*>& records, const std::function<void()>& measured,
                 const StateChanged& changed, const ElevatedPrograms& programs = {});

}  // namespace tessaly::ui
