// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/app.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include <unistd.h>

#include <cstdlib>

#include "ui/dialog_units.h"
#include "ui/guide.h"
#include "ui/icons.h"
#include "ui/main_frame.h"
#include "ui/resource.h"

namespace tessaly::ui {

// Creates the main window and serves the About box and the user guide. InitInstance makes the
// window that both use as their owner; until it has run, that owner is null. Opening the guide or
// the About box's link first asks HowToOpenGuide, which is given the effective user id, SUDO_UID
// and PKEXEC_UID, and its answer decides who opens the page, if anyone. For the guide, opening in
// this process goes through a replaceable function, set here to the desktop's default; the link
// calls QDesktopServices itself.
CTessalyApp::CTessalyApp() : m_openGuide([](const QUrl& url) { return QDesktopServices::openUrl(url); }) {}
CTessalyApp::~CTessalyApp() = default;

// A default QSize is -1 by -1, so not valid, and selects both restoring steps; 0 by 0 counts as
// valid and skips them.
bool CTessalyApp::InitInstance(QSize size) {
    m_pMainWnd = std::make_unique<CMainFrame>(this, size);
    // A size asked for (the tests) is kept; otherwise the window comes back as the user left it.
    if (!size.isValid()) m_pMainWnd->RestorePreferences();
    m_pMainWnd->show();
    // The tree has its disks once shown: then it opens where the user left it.
    if (!size.isValid()) m_pMainWnd->RestoreLastPlace();
    return m_pMainWnd->isVisible();
}

void CTessalyApp::OnAppAbout() { RunAboutBox(m_pMainWnd.get()); }

void CTessalyApp::OnUserGuide() {
    QWidget* owner = m_pMainWnd.get();
    const QString title = QStringLiteral("Tessaly");
    const QDir dir(QCoreApplication::applicationDirPath());
    const QString path = UserGuidePath(dir.path());
    if (path.isEmpty()) {
        // cleanPath folds the "..", so for a program in /opt/bin the second place reads
        // /opt/share/tessaly/index.html.
        QMessageBox::information(
            owner, title,
            QCoreApplication::translate("CTessalyApp", "The user guide was not found. It belongs in %1 or %2.")
                .arg(QDir::cleanPath(dir.filePath(QStringLiteral("index.html"))),
                     QDir::cleanPath(dir.filePath(QStringLiteral("../share/tessaly/index.html")))));
        return;
    }
    // getenv gives null for an unset variable, and that null is passed on as it is.
    const GuideOpening how = HowToOpenGuide(geteuid(), std::getenv("SUDO_UID"), std::getenv("PKEXEC_UID"));
    if (how.kind == GuideOpening::NotAtAll) {
        QMessageBox::information(
            owner, title,
            QCoreApplication::translate("CTessalyApp",
                                        "Tessaly runs as root, so it does not start a browser with "
                                        "root's rights. The user guide is at %1.")
                .arg(path));
        return;
    }
    // NotAtAll has returned above. OpenAsUser takes the plain path, while the opener needs it as a
    // file URL.
    const bool opened =
        how.kind == GuideOpening::AsUser ? OpenAsUser(how.uid, path) : m_openGuide(QUrl::fromLocalFile(path));
    if (!opened) {
        QMessageBox::information(owner, title,
                                 QCoreApplication::translate("CTessalyApp",
                                                             "The user guide could not be opened with the desktop's "
                                                             "default program. It is at %1.")
                                     .arg(path));
    }
}

QString UserGuidePath(const QString& executableDir) {
    const QDir dir(executableDir);
    for (const QString& candidate :
         {dir.filePath(QStringLiteral("index.html")), dir.filePath(QStringLiteral("../share/tessaly/index.html"))}) {
        const QFileInfo page(candidate);
        // The file is checked first because canonicalFilePath is empty for a missing one; it also
        // resolves links and "..", so callers get an absolute path.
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
    QDialog dialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    dialog.setWindowTitle(AboutBox::tr("About"));
    // Units follow the dialog's own font: with characters 8 wide and 16 high, 130 by 114 units
    // become 260 by 228 pixels.
    const DialogUnits units(dialog.font());
    // Two lines more than the classic box, for the licence and the home page.
    dialog.setFixedSize(units.Size(130, 114));

    auto* icon = new QLabel(&dialog);
    icon->setPixmap(LoadIconResource(IDI_APP).pixmap(32, 32));
    // Only the position scales with the font; the size stays 32 pixels to match the pixmap.
    icon->setGeometry(units.X(26), units.Y(7), 32, 32);

    // The dialog owns each label as its parent; the pointer is returned only so that a caller can
    // name it.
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
    text(AboutBox::tr("Licence: GNU GPL 2.0 or later"), units.Rect(4, 66, 122, 8), Qt::AlignHCenter)
        ->setObjectName("licence");
    const QString homePage = QStringLiteral(TESSALY_HOMEPAGE);
    auto* link = new QLabel(&dialog);
    link->setObjectName("homePage");
    link->setTextFormat(Qt::RichText);
    // Both values go into one arg call, so a percent sequence inside the address is not taken for
    // a place marker.
    link->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(homePage.toHtmlEscaped(), homePage.toHtmlEscaped()));
    link->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    link->setGeometry(units.Rect(7, 78, 116, 8));
    // openExternalLinks stays off, its default, so a click emits linkActivated instead of opening
    // the page directly.
    link->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // As the user guide opens: run as root, no browser starts with root's rights.
    QObject::connect(link, &QLabel::linkActivated, &dialog, [](const QString& url) {
        const GuideOpening how = HowToOpenGuide(geteuid(), std::getenv("SUDO_UID"), std::getenv("PKEXEC_UID"));
        // With NotAtAll neither branch runs and the click does nothing.
        if (how.kind == GuideOpening::AsUser) {
            OpenAsUser(how.uid, url);
        } else if (how.kind == GuideOpening::AsThisProcess) {
            QDesktopServices::openUrl(QUrl(url));
        }
    });

    auto* ok = new QPushButton(AboutBox::tr("OK"), &dialog);
    // The button ends at 93 + 14 = 107 of 114 units, leaving a margin of 7 below it.
    ok->setGeometry(units.Rect(42, 93, 50, 14));
    ok->setDefault(true);
    QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
    // Blocks until the box closes, so the dialog and its children can live on this stack frame.
    dialog.exec();
}

}  // namespace tessaly::ui
