// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/answer_names.h"

namespace tessaly {

// Gives each answer enum a fixed string through a switch, one function per enum and no state
// shared between them. None of the switches has a default, and a value that no case names drops to
// the return at the end of its function, so a caller gets a string for it too. The strings are
// literals: callers may keep the pointer and must not free it.
const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::WorthIt:
            return "worth-it";
        case Verdict::Marginal:
            return "marginal";
        case Verdict::NotWorthIt:
            break;
    }
    return "not-worth-it";
}

const char* ReasonName(Reason reason) {
    switch (reason) {
        case Reason::NoAvoidablePieces:
            return "no-avoidable-pieces";
        case Reason::ExtraReadTime:
            return "extra-read-time";
        case Reason::Slowdown:
            return "slowdown";
        case Reason::SmallGain:
            return "small-gain";
        case Reason::Rewrite:
            return "rewrite";
        case Reason::NoRoom:
            return "no-room";
        case Reason::NoRoomInOnePiece:
            return "no-room-in-one-piece";
        case Reason::Unshares:
            return "unshares";
        case Reason::FlashWear:
            return "flash-wear";
        case Reason::ComesBack:
            return "comes-back";
    }
    // Each case above returns, so only a value without a case gets here.
    return "unknown";
}

const char* FileNatureName(FileNature nature) {
    switch (nature) {
        case FileNature::VmImage:
            return "vm-image";
        case FileNature::Database:
            return "database";
        case FileNature::Journal:
            return "journal";
        case FileNature::Download:
            return "download";
        case FileNature::Ordinary:
            break;
    }
    // Ordinary shares this return with values no case names, so the text alone can't tell the two
    // apart.
    return "ordinary";
}

const char* AdviceName(Advice advice) {
    switch (advice) {
        case Advice::NoCopyOnWriteFolder:
            return "no-copy-on-write-folder";
        case Advice::Preallocate:
            return "preallocate";
        case Advice::None:
            break;
    }
    return "none";
}

}  // namespace tessaly
