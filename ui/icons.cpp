// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/icons.h"

#include <QFile>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "ui/resource.h"

namespace tessaly::ui {

namespace {
// The drawing at each size the scale factors in use ask for (1, 1.25, 1.5, 2, 2.5, 3, 4 times 16
// pixels, and the window icon's), each drawn from the vector art: nothing is an enlarged bitmap.
QIcon RenderEverySize(int id, std::initializer_list<int> sizes) {
    QIcon icon;
    QSvgRenderer drawing(QStringLiteral(":/icons/%1.svg").arg(id));
    if (!drawing.isValid()) return icon;
    for (const int size : sizes) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        {
            QPainter painter(&pixmap);
            painter.setRenderHint(QPainter::Antialiasing);
            drawing.render(&painter, QRectF(0, 0, size, size));
        }
        // Selected items show their own picture: the open-folder icons already say "selected".
        icon.addPixmap(pixmap, QIcon::Normal);
        icon.addPixmap(pixmap, QIcon::Selected);
    }
    return icon;
}
}  // namespace

QIcon LoadIconResource(int id) {
    // The program's own icon also at every size of the desktop's icon theme.
    if (id == IDI_APP) return RenderEverySize(id, {16, 20, 22, 24, 32, 40, 48, 64, 128, 256});
    return LoadSmallIcon(id);
}

QIcon LoadSmallIcon(int id) { return RenderEverySize(id, {16, 20, 24, 32, 40, 48, 64}); }

}  // namespace tessaly::ui
