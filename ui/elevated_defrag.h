// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Defragmenting, as administrator, the files that the user's own Defrag was refused for lack of
// permission: tessaly-defrag run through pkexec, the files given on its standard input (never on
// its command line), its JSON summary read back into the job's own summary.

#include <QString>
#include <vector>

#include "engine/defrag.h"

namespace tessaly::ui {

// A refusal that an administrator could get past.
bool RefusedForPermission(DefragStatus status);

// The programs the elevated run starts; an empty one is the real one: pkexec as found on PATH at
// the time, tessaly-defrag where it is installed (pkexec's policy names it by that path). Tests
// give stand-ins.
struct ElevatedPrograms {
    QString pkexec;
    QString defrag;
};

// Whether the offer can be made: files refused for permission, pkexec and tessaly-defrag there,
// and the program not already run by root.
bool CanDefragAsAdministrator(const DefragSummary& summary, const ElevatedPrograms& programs = {});

// Runs tessaly-defrag through pkexec for the files of summary refused for permission, once per
// volume (or more, for more files than one run takes), each run checking every path again
// beneath its volume, as the user who asked could reach it. The result is summary with
// those files' results replaced by the administrator's. error gets a text for the user when a
// run could not be made, was refused, or answered nothing readable (its files keep their reason).
DefragSummary DefragAsAdministrator(const DefragSummary& summary, bool allowUnsharing, QString& error,
                                    const ElevatedPrograms& programs = {});

}  // namespace tessaly::ui
