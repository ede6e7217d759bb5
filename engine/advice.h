// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Files that fragment again by their nature, told by their first bytes and their names, and what
// keeps their new copies in one piece. Advice only: nothing here changes a file or an attribute.

#include <cstdint>
#include <span>
#include <string_view>

namespace tessaly {

enum class FileNature : uint8_t {
    Ordinary,
    VmImage,   // qcow2, VMDK, VHDX, VDI by their magic; a large .img or .raw
    Database,  // SQLite
    Journal,   // systemd's journal
    Download,  // a download being written (.part, .crdownload, ...)
};

enum class Advice : uint8_t {
    None,
    // Copy-on-write rewrites this in place: a folder with chattr +C (no copy-on-write, which
    // also turns off checksums) keeps new copies in one piece.
    NoCopyOnWriteFolder,
    // Written in scattered places: preallocate it (fallocate) before it is written.
    Preallocate,
};

// How many first bytes NatureOf looks at.
inline constexpr size_t kNatureHeadBytes = 16;

// By the first bytes of the file (as many as it has, up to kNatureHeadBytes), its name and size.
[[nodiscard]] FileNature NatureOf(std::span<const unsigned char> head, std::string_view name, uint64_t size);

// What keeps such a file in one piece on this file system; sparse: it has holes, noCopyOnWrite:
// it already has the attribute (chattr +C).
[[nodiscard]] Advice AdviceFor(FileNature nature, std::string_view fsType, bool sparse, bool noCopyOnWrite);

}  // namespace tessaly
