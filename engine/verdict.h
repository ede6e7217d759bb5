// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Whether mending a file's fragmentation is worth it: what its pieces cost to read against what
// a rewrite costs and whether the pieces would come back. Values only: the front ends word the
// verdict and each reason, with the figures of the assessment.

#include <cstdint>

#include "engine/advice.h"
#include "engine/read_cost.h"

namespace tessaly {

enum class Verdict : uint8_t { WorthIt, Marginal, NotWorthIt };

// In the order the front ends give them.
enum class Reason : uint8_t {
    NoAvoidablePieces,  // in the fewest pieces its file system allows
    ExtraReadTime,      // cost.extraReadSeconds
    Slowdown,           // cost.Slowdown()
    SmallGain,          // the read would be faster by too little to matter
    Rewrite,            // rewriteBytes to read and write again, in rewriteSeconds
    NoRoom,             // less free space than the file holds (room.freeBytes)
    NoRoomInOnePiece,   // the largest free piece (room.largestFree) is smaller than one ideal piece
    Unshares,           // cost.sharedBytes shared with other files or snapshots would be copied apart
    FlashWear,          // the rewrite wears flash for little gain in seek time
    ComesBack,          // its nature fragments it again (nature, advice)
};
inline constexpr int kReasonCount = 10;

class Reasons {
public:
    void Add(Reason reason) { bits_ |= Bit(reason); }
    [[nodiscard]] bool Has(Reason reason) const { return (bits_ & Bit(reason)) != 0; }
    [[nodiscard]] bool Empty() const { return bits_ == 0; }
    // Calls each(Reason) in the order of the enumeration.
    template <typename F>
    void ForEach(F&& each) const {
        for (int i = 0; i < kReasonCount; ++i) {
            if (bits_ & (1u << i)) each(static_cast<Reason>(i));
        }
    }
    bool operator==(const Reasons&) const = default;

private:
    static uint16_t Bit(Reason reason) { return static_cast<uint16_t>(1u << static_cast<unsigned>(reason)); }
    uint16_t bits_ = 0;
};

// The free space a rewrite would need; unknown where the file system's map could not be read.
struct MendRoom {
    bool known = false;  // statfs answered: freeBytes is known
    uint64_t freeBytes = 0;
    bool largestKnown = false;  // the file system's map could be read
    uint64_t largestFree = 0;   // bytes in the largest free piece
};

struct Assessment {
    ReadCost cost;
    Verdict verdict = Verdict::NotWorthIt;
    Reasons reasons;
    uint64_t rewriteBytes = 0;
    double rewriteSeconds = 0;  // read once and written once at the device's rate
    MendRoom room;
    FileNature nature = FileNature::Ordinary;
    Advice advice = Advice::None;
};

// Where a verdict changes: one place for every rule's figure.
struct VerdictLimits {
    double worthSeconds = 0.5;   // worth it from this much extra read time ...
    double worthSlowdown = 1.5;  // ... and this slowdown
    double marginalSeconds = 0.05;
    double marginalSlowdown = 1.1;
};

[[nodiscard]] Assessment Assess(const ReadCost& cost, const DeviceCost& device, const MendRoom& room, FileNature nature,
                                Advice advice, const VerdictLimits& limits = {});

}  // namespace tessaly
