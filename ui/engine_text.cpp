// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/engine_text.h"

#include <QCoreApplication>
#include <QLocale>

#include "engine/list_texts.h"
#include "engine/text.h"

namespace tessaly::ui {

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

}  // namespace tessaly::ui
