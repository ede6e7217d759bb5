// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/icons.h"

#include <QFile>

namespace tessaly::ui {

namespace {
void AddIfPresent(QIcon& icon, int id, const char* suffix) {
    const QString file = QStringLiteral(":/icons/%1%2").arg(id).arg(QLatin1String(suffix));
    if (!QFile::exists(file)) return;
    // Selected items show their own picture: the open-folder icons already say "selected".
    icon.addFile(file, {}, QIcon::Normal);
    icon.addFile(file, {}, QIcon::Selected);
}
}  // namespace

QIcon LoadIconResource(int id) {
    QIcon icon;
    AddIfPresent(icon, id, "-16.png");
    AddIfPresent(icon, id, "-32.png");
    return icon;
}

QIcon LoadSmallIcon(int id) {
    QIcon icon;
    AddIfPresent(icon, id, "-16.png");
    return icon;
}

}  // namespace tessaly::ui
