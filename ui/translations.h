// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The desktop in the user's language: the program's own texts (built in as :/i18n/tessaly_<lang>.qm)
// and Qt's (the buttons and texts of its own dialogs, from Qt's translations folder), for the
// language the locale names (LANGUAGE, LC_ALL, LC_MESSAGES, LANG). English needs neither.

class QCoreApplication;

namespace tessaly::ui {

void InstallTranslations(QCoreApplication& application);

}  // namespace tessaly::ui
