// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/icons.h"

#include <QFile>
#include <QImageReader>

#include "ui/resource.h"

namespace tessaly::ui {

namespace {
void AddIfPresent(QIcon& icon, int id, const char* suffix) {
    const QString file = QStringLiteral(":/icons/%1%2").arg(id).arg(QLatin1String(suffix));
    if (!QFile::exists(file)) return;
    // Selected items show their own picture: the open-folder icons already say "selected".
    icon.addFile(file, {}, QIcon::Normal);
    icon.addFile(file, {}, QIcon::Selected);
}

// Every size drawn, so that each scale factor gets the image that fits its device pixels (the
// 32-pixel one serves a 16-pixel icon at a scale of 2); the SVG art too where Qt can read SVG.
void AddEverySize(QIcon& icon, int id) {
    AddIfPresent(icon, id, "-16.png");
    AddIfPresent(icon, id, "-32.png");
    if (QImageReader::supportedImageFormats().contains("svg")) AddIfPresent(icon, id, ".svg");
}
}  // namespace

QIcon LoadIconResource(int id) {
    QIcon icon;
    AddEverySize(icon, id);
    // The program's own icon also comes at every size of the desktop's icon theme.
    if (id == IDI_APP) {
        for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
            const QString file = QStringLiteral(":/icons/app/%1.png").arg(size);
            if (QFile::exists(file)) icon.addFile(file, QSize(size, size));
        }
    }
    return icon;
}

QIcon LoadSmallIcon(int id) {
    QIcon icon;
    AddEverySize(icon, id);
    return icon;
}

}  // namespace tessaly::ui
