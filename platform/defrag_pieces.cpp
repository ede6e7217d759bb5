// SPDX-License-Identifier: GPL-2.0-or-later
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/defrag_internal.h"

namespace tessaly::platform::detail {

PieceOutcome RunInPieces(const std::vector<ByteRange>& ranges, uint64_t unit, uint64_t maxPiece, const PieceCall& call,
                         const std::function<bool(uint64_t, uint64_t)>& progress) {
    using Clock = std::chrono::steady_clock;
    // A call's cost grows with the extents under it, which no size says in advance: the piece
    // halves after a slow call and doubles after a quick one, so Cancel is never far away
    // (measured on a fake of a million extents: the widest gap between two reads, in the
    // benchmark's figures).
    constexpr auto kSlow = std::chrono::milliseconds(40);
    constexpr auto kQuick = std::chrono::milliseconds(10);
    constexpr uint64_t kFirstPiece = 1ull << 20;
    unit = std::max<uint64_t>(unit, 1);
    const uint64_t most = std::max(unit, maxPiece / unit * unit);
    // Small at first: the first call's cost is not known either.
    uint64_t piece = std::min(most, std::max(unit, (kFirstPiece / unit) * unit));
    uint64_t total = 0;
    for (const ByteRange& r : ranges) total += r.length;
    PieceOutcome outcome;
    for (const ByteRange& r : ranges) {
        uint64_t at = r.offset;
        uint64_t left = r.length;
        int busyTries = 0;
        while (left > 0) {
            if (progress && !progress(outcome.done, total)) {
                outcome.stopped = true;
                return outcome;
            }
            const uint64_t length = std::min(left, piece);
            uint64_t done = 0;
            const Clock::time_point start = Clock::now();
            const int error = call(at, length, done);
            const Clock::duration took = Clock::now() - start;
            done = std::min(done, length);
            at += done;
            left -= done;
            outcome.done += done;
            if (took > kSlow && piece > unit)
                piece = std::max(unit, piece / 2 / unit * unit);
            else if (took < kQuick && piece < most)
                piece = std::min(most, piece * 2);
            if (error == EINTR) continue;
            if (error == EBUSY && ++busyTries <= 5) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (error != 0) {
                outcome.error = error;
                return outcome;
            }
            if (done == 0) {
                outcome.stalled = true;
                return outcome;
            }
            busyTries = 0;
        }
    }
    if (progress) progress(outcome.done, total);
    return outcome;
}

}  // namespace tessaly::platform::detail
