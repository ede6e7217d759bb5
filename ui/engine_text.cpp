// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/engine_text.h"

#include <QCoreApplication>
#include <QLocale>
#include <iterator>

#include "engine/volumes.h"
#include "text/list_texts.h"
#include "text/text.h"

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

NumberText EngineNumberText() {
    return [](uint64_t value) { return LocaleNumber(value).toStdString(); };
}

QString BytesText(uint64_t bytes) {
    return bytes == 1 ? QCoreApplication::translate("tessaly::ui::Units", "1 byte")
                      : QCoreApplication::translate("tessaly::ui::Units", "%1 bytes").arg(LocaleNumber(bytes));
}

QString ByteSizeText(uint64_t bytes) {
    if (bytes < 1024) return BytesText(bytes);
    static const char* const kUnits[] = {
        QT_TRANSLATE_NOOP("tessaly::ui::Units", "%1 KB"), QT_TRANSLATE_NOOP("tessaly::ui::Units", "%1 MB"),
        QT_TRANSLATE_NOOP("tessaly::ui::Units", "%1 GB"), QT_TRANSLATE_NOOP("tessaly::ui::Units", "%1 TB"),
        QT_TRANSLATE_NOOP("tessaly::ui::Units", "%1 PB"), QT_TRANSLATE_NOOP("tessaly::ui::Units", "%1 EB")};
    double value = static_cast<double>(bytes) / 1024;
    size_t unit = 0;
    // 999.5 would round to 1000: four digits, so the next unit's "0.98" is written instead.
    while (value >= 999.5 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    const int decimals = value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    // The C locale keeps the point the list always used; others write their own.
    const QLocale locale;
    const QString number = locale.toString(value, 'f', decimals);
    return QCoreApplication::translate("tessaly::ui::Units", kUnits[unit]).arg(number);
}

QString SizeText(const FileRecord& record) {
    if (record.isFolder) return {};
    return ByteSizeText(record.size);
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
