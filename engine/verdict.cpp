// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/verdict.h"

#include <algorithm>

namespace tessaly {

// Weighs the read time a file loses to its extra pieces against the cost and the limits of
// rewriting it. The two time thresholds set a first verdict; free space, shared blocks and the
// file's nature can then only lower it, and each step records its reason. The early returns leave
// out reasons that no longer matter, while the figures copied in at the top are filled in on every
// path.
Assessment Assess(const ReadCost& cost, const DeviceCost& device, const MendRoom& room, FileNature nature,
                  Advice advice, const VerdictLimits& limits) {
    Assessment a;
    a.cost = cost;
    a.room = room;
    a.nature = nature;
    a.advice = advice;
    a.rewriteBytes = cost.bytes;
    // A rate of zero or less becomes 1, so the division below stays defined.
    const double rate = device.bytesPerSecond > 0 ? device.bytesPerSecond : 1;
    a.rewriteSeconds = 2.0 * static_cast<double>(cost.bytes) / rate;

    if (cost.ExtraPieces() == 0) {
        a.verdict = Verdict::NotWorthIt;
        a.reasons.Add(Reason::NoAvoidablePieces);
        return a;
    }
    a.reasons.Add(Reason::ExtraReadTime);
    a.reasons.Add(Reason::Slowdown);
    const double seconds = cost.extraReadSeconds;
    const double slowdown = cost.Slowdown();
    // Both limits must be met. With the defaults, 0.6 s extra at a slowdown of 1.2 misses 1.5 here
    // but passes 0.05 s and 1.1 below, so it is marginal.
    if (seconds >= limits.worthSeconds && slowdown >= limits.worthSlowdown) {
        a.verdict = Verdict::WorthIt;
    } else if (seconds >= limits.marginalSeconds && slowdown >= limits.marginalSlowdown) {
        a.verdict = Verdict::Marginal;
    } else {
        a.verdict = Verdict::NotWorthIt;
        a.reasons.Add(Reason::SmallGain);
        return a;
    }
    a.reasons.Add(Reason::Rewrite);
    auto atMostMarginal = [&](Reason reason) {
        a.reasons.Add(reason);
        // std::max relies on the order of Verdict, from WorthIt up to NotWorthIt: the larger value
        // is the worse one, so this never raises a verdict.
        a.verdict = std::max(a.verdict, Verdict::Marginal);
    };
    // A defrag that cannot find room moves nothing: say so before it starts.
    if (room.known && room.freeBytes < cost.bytes) {
        a.reasons.Add(Reason::NoRoom);
        a.verdict = Verdict::NotWorthIt;
        return a;
    }
    // The average size of a piece in the ideal layout: 400 MiB in 4 pieces gives 100 MiB, so a
    // largest free piece of 64 MiB caps the verdict. Without a piece count the whole file is taken
    // as one piece.
    const uint64_t idealPiece = cost.idealPieces ? cost.bytes / cost.idealPieces : cost.bytes;
    if (room.largestKnown && room.largestFree < idealPiece) atMostMarginal(Reason::NoRoomInOnePiece);
    if (cost.sharedBytes > 0) atMostMarginal(Reason::Unshares);
    if (nature != FileNature::Ordinary) atMostMarginal(Reason::ComesBack);
    const bool flash = device.kind == platform::DeviceKind::Nvme || device.kind == platform::DeviceKind::SataSsd ||
                       device.kind == platform::DeviceKind::Flash;
    // Only a reason: wear leaves the verdict as it is.
    if (flash) a.reasons.Add(Reason::FlashWear);
    return a;
}

}  // namespace tessaly
