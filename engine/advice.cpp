// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/advice.h"

#include <cstring>
#include <string>

namespace tessaly {

namespace {

bool Begins(std::span<const unsigned char> head, std::string_view magic) {
    return head.size() >= magic.size() && std::memcmp(head.data(), magic.data(), magic.size()) == 0;
}

bool EndsWith(std::string_view name, std::string_view suffix) {
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// A raw image has no magic: its name and a size no ordinary .img has tell it.
constexpr uint64_t kRawImageBytes = uint64_t{64} << 20;

}  // namespace

FileNature NatureOf(std::span<const unsigned char> head, std::string_view name, uint64_t size) {
    using namespace std::string_view_literals;
    if (Begins(head, "QFI\xfb"sv) || Begins(head, "KDMV"sv) || Begins(head, "vhdxfile"sv) ||
        (head.size() >= 4 && Begins(head, "<<< "sv)))
        return FileNature::VmImage;
    if (Begins(head, "SQLite format 3\0"sv)) return FileNature::Database;
    if (Begins(head, "LPKSHHRH"sv)) return FileNature::Journal;
    for (std::string_view suffix : {".part"sv, ".crdownload"sv, ".partial"sv, ".download"sv, ".!qB"sv}) {
        if (EndsWith(name, suffix)) return FileNature::Download;
    }
    if ((EndsWith(name, ".img") || EndsWith(name, ".raw")) && size >= kRawImageBytes) return FileNature::VmImage;
    return FileNature::Ordinary;
}

Advice AdviceFor(FileNature nature, std::string_view fsType, bool sparse, bool noCopyOnWrite) {
    if (nature == FileNature::Ordinary) return Advice::None;
    if (fsType == "btrfs") {
        // Already without copy-on-write: the attribute has done what it can.
        return noCopyOnWrite ? Advice::None : Advice::NoCopyOnWriteFolder;
    }
    // In place on ext4 and xfs: only what is written into holes lands apart.
    if ((fsType == "ext4" || fsType == "xfs") && sparse &&
        (nature == FileNature::Download || nature == FileNature::VmImage))
        return Advice::Preallocate;
    return Advice::None;
}

}  // namespace tessaly
