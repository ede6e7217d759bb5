// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace tessaly::ui {

namespace {
// The application owns a translator that loaded; one that found no file is deleted at once.
void Install(QCoreApplication& application, const QString& name, const QString& folder) {
    auto* translator = new QTranslator(&application);
    // For the locale de_DE and the name "tessaly" this tries tessaly_de_DE, then shorter forms
    // such as tessaly_de.
    if (translator->load(QLocale(), name, QStringLiteral("_"), folder)) {
        QCoreApplication::installTranslator(translator);
    } else {
        delete translator;
    }
}
}  // namespace

void InstallTranslations(QCoreApplication& application) {
    Install(application, QStringLiteral("qtbase"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    Install(application, QStringLiteral("tessaly"), QStringLiteral(":/i18n"));
}

}  // namespace tessaly::ui
