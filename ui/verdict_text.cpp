// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/verdict_text.h"

#include <QCoreApplication>
#include <QLocale>

namespace tessaly::ui {

namespace {
QString Tr(const char* text) { return QCoreApplication::translate("Verdict", text); }
}  // namespace

QString ReadTimeText(double seconds) {
    if (seconds >= 1) return Tr("%1 s").arg(seconds, 0, 'f', 1);
    if (seconds >= 1e-3) return Tr("%1 ms").arg(seconds * 1e3, 0, 'f', 0);
    return Tr("%1 µs").arg(seconds * 1e6, 0, 'f', 0);
}

QString VerdictSentence(const Assessment& a) {
    const Reasons& why = a.reasons;
    const QString extra = ReadTimeText(a.cost.extraReadSeconds);
    const QString slower = QString::number(a.cost.Slowdown(), 'f', 1);
    QString text;
    if (why.Has(Reason::NoAvoidablePieces)) {
        text = Tr("Not worth defragmenting: it is in the fewest pieces its file system allows.");
    } else if (why.Has(Reason::NoRoom)) {
        text = Tr("Not worth defragmenting now: its pieces cost %1 more on each whole read, but the disk has less "
                  "free space than the file holds.")
                   .arg(extra);
    } else if (why.Has(Reason::SmallGain)) {
        text = Tr("Not worth defragmenting: its pieces cost only %1 more on each whole read.").arg(extra);
    } else if (a.verdict == Verdict::WorthIt) {
        text =
            Tr("Worth defragmenting: its pieces cost %1 more on each whole read (%2 times slower).").arg(extra, slower);
    } else {
        text = Tr("Defragmenting may help a little: its pieces cost %1 more on each whole read (%2 times slower).")
                   .arg(extra, slower);
    }
    if (why.Has(Reason::Rewrite)) {
        text += QLatin1Char(' ') + Tr("Mending reads and writes %1 again, in about %2.")
                                       .arg(QLocale().formattedDataSize(static_cast<qint64>(a.rewriteBytes)),
                                            ReadTimeText(a.rewriteSeconds));
    }
    if (why.Has(Reason::FlashWear)) text += QLatin1Char(' ') + Tr("On flash that wears the cells for a small gain.");
    if (why.Has(Reason::NoRoomInOnePiece))
        text += QLatin1Char(' ') + Tr("No free piece of the disk can hold it whole.");
    if (why.Has(Reason::Unshares))
        text += QLatin1Char(' ') + Tr("Data it shares with other files or snapshots would be copied apart.");
    if (why.Has(Reason::ComesBack))
        text += QLatin1Char(' ') + Tr("Files like this one fragment again as they are written.");
    switch (a.advice) {
        case Advice::NoCopyOnWriteFolder:
            text +=
                QLatin1Char(' ') + Tr("Copy-on-write rewrites it in place: a folder with chattr +C (no copy-on-write, "
                                      "which also turns off checksums) keeps new copies in one piece.");
            break;
        case Advice::Preallocate:
            text += QLatin1Char(' ') + Tr("Preallocating it before it is written keeps it in one piece.");
            break;
        case Advice::None:
            break;
    }
    return text;
}

}  // namespace tessaly::ui
