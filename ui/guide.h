// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Opening the user guide. Run as root, the desktop's opener would start whatever $BROWSER names
// with root's rights; so a root process opens it as the user behind sudo or pkexec, or not at all.

#include <sys/types.h>

#include <QString>

namespace tessaly::ui {

struct GuideOpening {
    enum Kind { AsThisProcess, AsUser, NotAtAll } kind = AsThisProcess;
    uid_t uid = 0;  // for AsUser
};

// What to do for a process of this effective user, given SUDO_UID and PKEXEC_UID (null when
// unset). Only a plain positive number names a user.
[[nodiscard]] GuideOpening HowToOpenGuide(uid_t euid, const char* sudoUid, const char* pkexecUid);

// Starts the desktop's opener (xdg-open) on path as that user, with that user's groups and a
// clean environment; true once the opener runs.
bool OpenAsUser(uid_t uid, const QString& path);

}  // namespace tessaly::ui
