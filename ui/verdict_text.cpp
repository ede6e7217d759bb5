// SPDX-License-Identifier: GPL-2.0-or-later
#include "ui/verdict_text.h"

#include <QCoreApplication>
#include <QLocale>

namespace tessaly::ui {

namespace {
// The verdicts' words have a translation context of their own.
struct VerdictText {
    // Puts the figures and reasons of an assessment into translated sentences, with numbers in the
    // locale's format. For one file, VerdictSentence opens with the verdict and appends a sentence
    // for each further reason and for the advice. For a folder, VerdictCounts::Add tallies
    // assessments one at a time and VerdictCountsSentence words the totals. Nothing is judged
    // here: verdict, reasons and advice are taken as the assessment holds them.
    Q_DECLARE_TR_FUNCTIONS(VerdictText)
};
}  // namespace

QString ReadTimeText(double seconds) {
    // In the locale's digits: "1,5 s" in German.
    const QLocale locale;
    // The unit is chosen before rounding: 1.24 gives 1.2 s, 0.0352 gives 35 ms and 0.00004 gives
    // 40 µs. Whatever is below a millisecond, zero included, is given in µs.
    if (seconds >= 1) return VerdictText::tr("%1 s").arg(locale.toString(seconds, 'f', 1));
    if (seconds >= 1e-3) return VerdictText::tr("%1 ms").arg(locale.toString(seconds * 1e3, 'f', 0));
    return VerdictText::tr("%1 µs").arg(locale.toString(seconds * 1e6, 'f', 0));
}

QString SlowdownText(double slowdown) { return VerdictText::tr("%1×").arg(QLocale().toString(slowdown, 'f', 2)); }

QString PiecesPerGiBText(double pieces) {
    // From 100 up the fraction is dropped: the cast truncates, so adding 0.5 first rounds to the
    // nearest, and 262143.6 becomes 262,144 in English.
    if (pieces >= 100) return QLocale().toString(static_cast<qlonglong>(pieces + 0.5));
    return QLocale().toString(pieces, 'f', 1);
}

QString VerdictWord(Verdict verdict) {
    switch (verdict) {
        case Verdict::WorthIt:
            return VerdictText::tr("Worth it");
        case Verdict::Marginal:
            return VerdictText::tr("Marginal");
        case Verdict::NotWorthIt:
            // Leaves the switch for the return below, which also serves a value that is none of
            // the enumerators.
            break;
    }
    return VerdictText::tr("Not worth it");
}

void VerdictCounts::Add(const Assessment& a) {
    // The enum value is the index, so Verdict, like Advice below, must keep to 0, 1 and 2; a
    // fourth enumerator needs a longer array and a look at the sum in VerdictCountsSentence.
    ++files[static_cast<size_t>(a.verdict)];
    extraReadSeconds += a.cost.extraReadSeconds;
    // Files of ordinary nature stop here, so their advice is not counted and byAdvice adds up to
    // fragmentAgain.
    if (a.nature == FileNature::Ordinary) return;
    ++fragmentAgain;
    ++byAdvice[static_cast<size_t>(a.advice)];
}

QString VerdictCountsSentence(const VerdictCounts& c) {
    const QLocale locale;
    const auto number = [&locale](uint64_t n) { return locale.toString(static_cast<qulonglong>(n)); };
    if (c.files[0] + c.files[1] + c.files[2] == 0) return {};
    QString text =
        VerdictText::tr(
            "%1 worth defragmenting, %2 marginal, %3 not worth it: their pieces cost %4 more on each "
            "whole read.")
            .arg(number(c.files[static_cast<size_t>(Verdict::WorthIt)]),
                 number(c.files[static_cast<size_t>(Verdict::Marginal)]),
                 number(c.files[static_cast<size_t>(Verdict::NotWorthIt)]), ReadTimeText(c.extraReadSeconds));
    // Each advice once, for as many files as it keeps whole.
    const auto again = [&](Advice advice, const QString& one, const QString& many) {
        // No files, no sentence; one file takes the wording without a number; 5 files take the
        // other with 5 put in.
        const uint64_t files = c.byAdvice[static_cast<size_t>(advice)];
        if (files != 0) text += QLatin1Char(' ') + (files == 1 ? one : many.arg(number(files)));
    };
    again(Advice::None, VerdictText::tr("1 file will fragment again as it is written."),
          VerdictText::tr("%1 files will fragment again as they are written."));
    again(Advice::NoCopyOnWriteFolder,
          VerdictText::tr("1 file will fragment again: copy-on-write rewrites it in place; a folder with chattr +C "
                          "(no copy-on-write, which also turns off checksums) keeps new copies in one piece."),
          VerdictText::tr("%1 files will fragment again: copy-on-write rewrites them in place; a folder with chattr "
                          "+C (no copy-on-write, which also turns off checksums) keeps new copies in one piece."));
    again(Advice::Preallocate,
          VerdictText::tr("1 file will fragment again: preallocating it before it is written keeps it in one piece."),
          VerdictText::tr(
              "%1 files will fragment again: preallocating them before they are written keeps them in one piece."));
    return text;
}

QString VerdictSentence(const Assessment& a) {
    const Reasons& why = a.reasons;
    const QString extra = ReadTimeText(a.cost.extraReadSeconds);
    const QString slower = QLocale().toString(a.cost.Slowdown(), 'f', 1);
    QString text;
    // The first match wins, so the order ranks the reasons: a file with both NoRoom and SmallGain
    // is told about the room. Only when none of the three is set does the verdict choose the
    // opening.
    if (why.Has(Reason::NoAvoidablePieces)) {
        text = VerdictText::tr("Not worth defragmenting: it is in the fewest pieces its file system allows.");
    } else if (why.Has(Reason::NoRoom)) {
        text = VerdictText::tr(
                   "Not worth defragmenting now: its pieces cost %1 more on each whole read, but the disk has less "
                   "free space than the file holds.")
                   .arg(extra);
    } else if (why.Has(Reason::SmallGain)) {
        text = VerdictText::tr("Not worth defragmenting: its pieces cost only %1 more on each whole read.").arg(extra);
    } else if (a.verdict == Verdict::WorthIt) {
        text = VerdictText::tr("Worth defragmenting: its pieces cost %1 more on each whole read (%2 times slower).")
                   .arg(extra, slower);
    } else {
        text = VerdictText::tr(
                   "Defragmenting may help a little: its pieces cost %1 more on each whole read (%2 times slower).")
                   .arg(extra, slower);
    }
    // From here on the reasons are independent: each one set adds its sentence after a space, in
    // this order. For 1610612736 bytes and 12.34 seconds this one says 1.50 GiB and 12.3 s in
    // English.
    if (why.Has(Reason::Rewrite)) {
        text += QLatin1Char(' ') + VerdictText::tr("Mending reads and writes %1 again, in about %2.")
                                       .arg(QLocale().formattedDataSize(static_cast<qint64>(a.rewriteBytes)),
                                            ReadTimeText(a.rewriteSeconds));
    }
    if (why.Has(Reason::FlashWear))
        text += QLatin1Char(' ') + VerdictText::tr("On flash that wears the cells for a small gain.");
    if (why.Has(Reason::NoRoomInOnePiece))
        text += QLatin1Char(' ') + VerdictText::tr("No free piece of the disk can hold it whole.");
    if (why.Has(Reason::Unshares))
        text +=
            QLatin1Char(' ') + VerdictText::tr("Data it shares with other files or snapshots would be copied apart.");
    if (why.Has(Reason::ComesBack))
        text += QLatin1Char(' ') + VerdictText::tr("Files like this one fragment again as they are written.");
    // The advice is added on its own account, whether or not ComesBack is set.
    switch (a.advice) {
        case Advice::NoCopyOnWriteFolder:
            text +=
                QLatin1Char(' ') + VerdictText::tr(
                                       "Copy-on-write rewrites it in place: a folder with chattr +C (no copy-on-write, "
                                       "which also turns off checksums) keeps new copies in one piece.");
            break;
        case Advice::Preallocate:
            text += QLatin1Char(' ') + VerdictText::tr("Preallocating it before it is written keeps it in one piece.");
            break;
        case Advice::None:
            break;
    }
    return text;
}

}  // namespace tessaly::ui
