// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/app.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include "ui/dialog_units.h"
#include "ui/icons.h"
#include "ui/main_frame.h"
#include "ui/resource.h"

namespace tessaly::ui {

CTessalyApp::CTessalyApp() = default;
CTessalyApp::~CTessalyApp() = default;

bool CTessalyApp::InitInstance(QSize size) {
    m_pMainWnd = std::make_unique<CMainFrame>(this, size);
    m_pMainWnd->show();
    return m_pMainWnd->isVisible();
}

bool CTessalyApp::OnCmdMsg(int command, bool execute) {
    switch (command) {
    case ID_APP_EXIT:
        if (execute && m_pMainWnd) m_pMainWnd->close();
        return true;
    case ID_APP_ABOUT:
        if (execute) OnAppAbout();
        return true;
    case ID_HELP_USER_GUIDE:
        if (execute) OnUserGuide();
        return true;
    default:
        return false;
    }
}

void CTessalyApp::OnAppAbout() { RunAboutBox(m_pMainWnd.get()); }

void CTessalyApp::OnUserGuide() {
    const QString path = UserGuidePath(QCoreApplication::applicationDirPath());
    // A missing page, or no program to open it with, is not reported.
    if (!path.isEmpty()) QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

QString UserGuidePath(const QString& executableDir) {
    const QDir dir(executableDir);
    for (const QString& candidate : {dir.filePath(QStringLiteral("index.html")),
                                     dir.filePath(QStringLiteral("../share/tessaly/index.html"))}) {
        const QFileInfo page(candidate);
        if (page.isFile()) return page.canonicalFilePath();
    }
    return {};
}

namespace {
// The About box's texts have a translation context of their own.
struct AboutBox {
    Q_DECLARE_TR_FUNCTIONS(AboutBox)
};
}  // namespace

void RunAboutBox(QWidget* owner) {
    QDialog dialog(owner, Qt::Dialog | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    dialog.setWindowTitle(AboutBox::tr("About"));
    const DialogUnits units(dialog.font());
    dialog.setFixedSize(units.Size(130, 90));

    auto* icon = new QLabel(&dialog);
    icon->setPixmap(LoadIconResource(IDI_APP).pixmap(32, 32));
    icon->setGeometry(units.X(26), units.Y(7), 32, 32);

    const auto text = [&](const QString& value, QRect where, Qt::Alignment alignment) {
        auto* label = new QLabel(value, &dialog);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(alignment | Qt::AlignTop);
        label->setGeometry(where);
        return label;
    };
    text(QStringLiteral("Tessaly  v1.8"), units.Rect(56, 16, 67, 8), Qt::AlignLeft)->setObjectName("version");
    text(AboutBox::tr("File fragmentation viewer"), units.Rect(7, 36, 116, 8), Qt::AlignHCenter);
    text(AboutBox::tr("for local disks"), units.Rect(7, 51, 116, 8), Qt::AlignHCenter);

    auto* ok = new QPushButton(AboutBox::tr("OK"), &dialog);
    ok->setGeometry(units.Rect(42, 69, 50, 14));
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    dialog.exec();
}

}  // namespace tessaly::ui
