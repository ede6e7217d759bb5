// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A whole volume as a grid of cells, each a range of blocks, added up as the volume's layout is
// read: memory follows the number of cells, never the number of blocks or records.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/free_space.h"
#include "engine/records.h"

namespace tessaly {

enum class MapKind : uint8_t { Unknown = 0, Free, Metadata, OtherData, Fragmented };
inline constexpr int kMapKinds = 5;

// Where the layout came from: the kernel's map of the whole volume, or only the records of the
// fragmented entries that analysis kept.
enum class MapSource : uint8_t { Kernel, Analysis };

struct MapColor {
    uint8_t red, green, blue;
};
// The one table of map colors, for the window and the PNG alike; dark for a dark palette.
[[nodiscard]] MapColor KindColor(MapKind kind, bool dark = false);

class VolumeMapModel {
public:
    // At most maxCells cells of equal size; the last one may hold fewer blocks.
    VolumeMapModel(uint64_t totalBlocks, uint32_t blockSize, uint32_t maxCells, MapSource source);

    // A range of blocks of one kind, as the kernel reports it (clipped to the volume).
    void Add(MapKind kind, uint64_t start, uint64_t length);
    // The places of one fragmented entry's runs; entry is the caller's index of the record.
    void AddEntry(const ExtentList& runs, int32_t entry);
    // The places of every fragmented entry, each indexed by its position. A block that several
    // entries hold (hard links, reflinked copies, snapshots) counts once.
    void AddEntries(const std::vector<const FileRecord*>& entries);

    [[nodiscard]] uint32_t Cells() const { return static_cast<uint32_t>(cells_.size()); }
    [[nodiscard]] uint64_t BlocksPerCell() const { return blocksPerCell_; }
    [[nodiscard]] uint64_t CellStart(uint32_t cell) const { return cell * blocksPerCell_; }
    [[nodiscard]] uint64_t CellEnd(uint32_t cell) const;  // exclusive
    // Fragmented data wins (a scattered piece stays visible however small); otherwise the kind
    // with the most blocks; blocks nobody reported are free when the kernel drew the map.
    [[nodiscard]] MapKind CellKind(uint32_t cell) const;
    [[nodiscard]] uint64_t CellBlocks(uint32_t cell, MapKind kind) const;
    // The first fragmented entry (the lowest number) with blocks in the cell; -1 for none.
    [[nodiscard]] int32_t CellEntry(uint32_t cell) const { return cells_[cell].entry; }
    [[nodiscard]] uint32_t CellOfBlock(uint64_t block) const;

    [[nodiscard]] MapSource Source() const { return source_; }
    [[nodiscard]] uint64_t TotalBlocks() const { return totalBlocks_; }
    [[nodiscard]] uint32_t BlockSize() const { return blockSize_; }
    // Blocks of a kind on the whole volume (with the kernel's map, Free is what nobody holds).
    [[nodiscard]] uint64_t Blocks(MapKind kind) const;
    // Set by whoever knows better (statvfs) when the map itself cannot tell.
    void SetFreeBlocks(uint64_t blocks) {
        freeOverride_ = blocks;
        hasFreeOverride_ = true;
    }

private:
    struct Cell {
        uint64_t blocks[kMapKinds] = {};
        int32_t entry = -1;
    };
    // Marks the cells of [start, start + length) with entry; counts its blocks from countFrom.
    void Spread(MapKind kind, uint64_t start, uint64_t length, int32_t entry, uint64_t countFrom = 0);
    void AddRuns(const ExtentList* const* lists, size_t count, int32_t firstEntry);

    std::vector<Cell> cells_;
    uint64_t totals_[kMapKinds] = {};
    uint64_t totalBlocks_;
    uint64_t blocksPerCell_ = 1;
    uint64_t freeOverride_ = 0;
    uint32_t blockSize_;
    MapSource source_;
    bool hasFreeOverride_ = false;
};

// The color a cell is drawn in: its main kind's, and where fragmented entries' data lies in it,
// that kind's color turned toward the fragmented color by the share of the cell they hold, so a
// run of free blocks with one scattered piece reads apart from a cell full of fragmented data.
[[nodiscard]] MapColor CellColor(const VolumeMapModel& model, uint32_t cell, bool dark = false);

// The size in blocks of the volume that path lies on; 0 when it cannot be asked.
[[nodiscard]] uint64_t VolumeBlocksAt(const std::string& path);

// A volume's map with the fragmented entries it shows.
struct VolumeMap {
    std::unique_ptr<VolumeMapModel> model;   // null when the volume could not be asked
    std::vector<const FileRecord*> entries;  // borrowed; indexed by CellEntry
    int kernelError = 0;                     // why the kernel's layout is missing (0 when it drew the map)
    FreeSpace free;                          // the free pieces of the kernel's layout, where it drew the map
};

// The map of the volume whose root is root: the kernel's layout where it tells, and the places of
// every fragmented entry that analysis kept below root. recordsPerCall is how much of the
// kernel's layout is read at once.
[[nodiscard]] VolumeMap BuildVolumeMap(const FolderNode& root, uint32_t maxCells, uint32_t recordsPerCall = 4096);
// The same for an open descriptor of any folder of the volume and the records to place.
[[nodiscard]] VolumeMap BuildVolumeMapAt(int fd, std::vector<const FileRecord*> entries, uint32_t maxCells,
                                         uint32_t recordsPerCall = 4096);

}  // namespace tessaly
