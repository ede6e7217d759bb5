// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/engine_text.h"

#include <QCoreApplication>
#include <QLocale>

#include "engine/list_texts.h"
#include "engine/text.h"
#include "engine/volumes.h"

namespace tessaly::ui {

namespace {
// The drives' names have a translation context of their own.
struct DriveNames {
    Q_DECLARE_TR_FUNCTIONS(DriveNames)
};
}  // namespace

// The context under which the translation tools file the texts marked in the engine.
QString EngineText(const char* english) { return QCoreApplication::translate("tessaly", english); }

TextLookup EngineTextLookup() {
    return [](const char* english) { return EngineText(english).toStdString(); };
}

QString LocaleNumber(uint64_t value) {
    const QLocale locale;
    if (locale.language() != QLocale::C) return locale.toString(static_cast<qulonglong>(value));
    std::string text;
    return QString::fromStdString(FormatThousands(value, text));
}

QString SizeText(const FileRecord& record) {
    if (record.isFolder) return {};
    if (QLocale().language() == QLocale::C) return QString::fromStdString(RecordSizeText(record));
    return LocaleNumber(record.sizeKb) + QStringLiteral(" KB");
}

QString FolderPathText(const FolderNode& folder) {
    std::string path = folder.GetPath();
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return QString::fromStdString(EscapeForDisplay(path));
}

QString DriveName(const FolderNode& root) {
    const std::string& label = g_volumes.FindVolume(&root).label;
    const QString name = label.empty() ? DriveNames::tr("Local Disk") : QString::fromStdString(EscapeForDisplay(label));
    return name + QStringLiteral(" (") + FolderPathText(root) + QLatin1Char(')');
}

}  // namespace tessaly::ui
