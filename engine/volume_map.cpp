// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/volume_map.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "engine/run_strip.h"
#include "engine/subtree.h"
#include "platform/space_map.h"

namespace tessaly {

// Builds and colors a grid of cells that sums up a volume's blocks by kind. Reported ranges and
// the runs of fragmented entries both go through Spread, which splits them at cell borders and
// adds to the cell and volume counts. The counts are stored raw; CellBlocks settles overlaps and
// unreported blocks when asked, and CellKind and CellColor build on it. BuildVolumeMapAt first
// tries to fill the grid from the kernel's layout, falls back to an empty grid if that fails, and
// places the entries last in either case.
MapColor KindColor(MapKind kind, bool dark) {
    // Free space recedes into the background of either palette; fragmented data stands out.
    switch (kind) {
        case MapKind::Free:
            return dark ? MapColor{0x3a, 0x3d, 0x42} : MapColor{0xe6, 0xe8, 0xeb};
        case MapKind::Metadata:
            return dark ? MapColor{0xc9, 0x9a, 0x2e} : MapColor{0xe0, 0xa8, 0x30};
        case MapKind::OtherData:
            return dark ? MapColor{0x4a, 0x7f, 0xc8} : MapColor{0x3c, 0x6e, 0xc0};
        case MapKind::Fragmented:
            return dark ? MapColor{0xe8, 0x4a, 0x4a} : MapColor{0xd0, 0x2a, 0x2a};
        case MapKind::Unknown:
            break;
    }
    // Unknown ends up here, in the palest shade of the light palette and the darkest of the dark
    // one.
    return dark ? MapColor{0x26, 0x28, 0x2b} : MapColor{0xfa, 0xfa, 0xfa};
}

VolumeMapModel::VolumeMapModel(uint64_t totalBlocks, uint32_t blockSize, uint32_t maxCells, MapSource source)
    : totalBlocks_(totalBlocks), blockSize_(blockSize), source_(source) {
    const uint64_t cells = std::max<uint64_t>(1, maxCells);
    // Rounded up, so the grid never exceeds the limit: 1000 blocks in at most 300 cells gives 4
    // blocks per cell and 250 cells. A limit of 0 counts as 1, and a cell spans at least one
    // block, which keeps later divisions by this value defined.
    blocksPerCell_ = std::max<uint64_t>(1, (totalBlocks + cells - 1) / cells);
    cells_.resize(totalBlocks == 0 ? 0 : static_cast<size_t>((totalBlocks + blocksPerCell_ - 1) / blocksPerCell_));
}

uint64_t VolumeMapModel::CellEnd(uint32_t cell) const {
    // The last cell is cut at the volume's end: with 10 blocks and 4 per cell, cell 2 ends at 10,
    // not 12.
    return std::min(totalBlocks_, (static_cast<uint64_t>(cell) + 1) * blocksPerCell_);
}

uint32_t VolumeMapModel::CellOfBlock(uint64_t block) const {
    // A block past the end maps to the last cell. An empty grid gives 0 although it has no cell 0,
    // so callers must check Cells() before using the result as an index.
    return static_cast<uint32_t>(std::min<uint64_t>(block / blocksPerCell_, cells_.empty() ? 0 : cells_.size() - 1));
}

// Marking and counting are separate: every cell touched gets the entry, but only blocks from
// countFrom on are added. With 4 blocks per cell, start 3, length 6 and countFrom 5, cells 0 to 2
// are marked and count 0, 3 and 1 blocks.
void VolumeMapModel::Spread(MapKind kind, uint64_t start, uint64_t length, int32_t entry, uint64_t countFrom) {
    if (start >= totalBlocks_ || length == 0) return;
    // The length is cut to the volume size before the addition, so a huge length cannot wrap
    // around.
    const uint64_t end = std::min(totalBlocks_, start + std::min(length, totalBlocks_));
    const auto k = static_cast<size_t>(kind);
    countFrom = std::max(countFrom, start);
    if (end > countFrom) totals_[k] += end - countFrom;
    for (uint64_t block = start; block < end;) {
        const uint64_t cell = block / blocksPerCell_;
        const uint64_t next = std::min(end, (cell + 1) * blocksPerCell_);
        Cell& target = cells_[cell];
        if (next > countFrom) target.blocks[k] += next - std::max(block, countFrom);
        // Keeps the lowest entry number whatever the order of the calls; a negative entry marks
        // nothing.
        if (entry >= 0 && (target.entry < 0 || entry < target.entry)) target.entry = entry;
        block = next;
    }
}

// Entry -1 leaves the cells' entries alone. Nothing is remembered between calls, so ranges that
// overlap are counted once per call.
void VolumeMapModel::Add(MapKind kind, uint64_t start, uint64_t length) { Spread(kind, start, length, -1); }

void VolumeMapModel::AddRuns(const ExtentList* const* lists, size_t count, int32_t firstEntry) {
    // Every name of a hard-linked file has the same runs: each entry marks the cells it lies in,
    // but a block counts once. The places in order of their start show what an earlier one
    // covered already; they are put in order of their cells first (the runs read twice: counted
    // per cell, then placed), then within each cell.
    struct Place {
        uint64_t start, end;
        int32_t entry;
    };
    // Both passes go through this one filter, so they see the same places; the second would
    // otherwise write outside the slots counted by the first.
    auto eachPlace = [&](auto&& use) {
        for (size_t i = 0; i < count; ++i) {
            for (const Extent& run : *lists[i]) {
                // Runs without a real place on the volume are skipped. This also keeps negative
                // values out of the unsigned conversions below.
                if (run.isVirtual || run.lcn < 0 || run.endVcn <= run.startVcn) continue;
                const auto start = static_cast<uint64_t>(run.lcn);
                if (start >= totalBlocks_) continue;
                const uint64_t end = std::min(totalBlocks_, start + static_cast<uint64_t>(run.endVcn - run.startVcn));
                use(Place{start, end, firstEntry + static_cast<int32_t>(i)});
            }
        }
    };
    // Counts are stored one slot further on, so the running sum turns them into start offsets.
    // Places in cells 0, 2 and 2 of three give 0, 1, 0, 2 and then 0, 1, 1, 3: cell 2 owns slots 1
    // and 2, and the last element is the number of places.
    std::vector<uint32_t> firstOfCell(cells_.size() + 1, 0);
    eachPlace([&](const Place& place) { ++firstOfCell[place.start / blocksPerCell_ + 1]; });
    for (size_t c = 1; c < firstOfCell.size(); ++c) firstOfCell[c] += firstOfCell[c - 1];
    std::vector<Place> ordered(firstOfCell.back());
    {
        // A working copy that advances as slots fill; firstOfCell must stay intact as the bounds
        // for the sort.
        std::vector<uint32_t> next(firstOfCell.begin(), firstOfCell.end() - 1);
        eachPlace([&](const Place& place) { ordered[next[place.start / blocksPerCell_]++] = place; });
    }
    // Cells are already in ascending order, so sorting inside each one orders the whole list by
    // start.
    for (size_t c = 0; c + 1 < firstOfCell.size(); ++c) {
        std::sort(ordered.begin() + firstOfCell[c], ordered.begin() + firstOfCell[c + 1],
                  [](const Place& a, const Place& b) { return a.start < b.start; });
    }
    uint64_t counted = 0;  // every block below this is in
    for (const Place& place : ordered) {
        Spread(MapKind::Fragmented, place.start, place.end - place.start, place.entry, counted);
        // For places 10 to 20 and 15 to 25 (ends exclusive), the first counts 10 blocks and the
        // second 5. The maximum matters when a short place lies inside a longer one: its smaller
        // end must not move the mark back.
        counted = std::max(counted, place.end);
    }
}

// Blocks shared by the runs of this list count once, but those shared with an earlier call count
// again; entries that may overlap belong in one AddEntries call.
void VolumeMapModel::AddEntry(const ExtentList& runs, int32_t entry) {
    const ExtentList* list = &runs;
    AddRuns(&list, 1, entry);
}

void VolumeMapModel::AddEntries(const std::vector<const FileRecord*>& entries) {
    std::vector<const ExtentList*> lists;
    lists.reserve(entries.size());
    // Only pointers to the records' own lists are gathered, in the order of entries, so that
    // position i becomes entry number i.
    for (const FileRecord* record : entries) lists.push_back(&record->extents);
    AddRuns(lists.data(), lists.size(), 0);
}

// The kinds are made to exclude each other here. For a kernel map with 100 blocks in the cell, 60
// reported as data, 20 fragmented and 10 metadata, this gives 40 other data, 20 fragmented, 10
// metadata and 30 free.
uint64_t VolumeMapModel::CellBlocks(uint32_t cell, MapKind kind) const {
    const Cell& c = cells_[cell];
    const uint64_t fragmented = c.blocks[static_cast<size_t>(MapKind::Fragmented)];
    const uint64_t size = CellEnd(cell) - CellStart(cell);
    switch (kind) {
        case MapKind::OtherData: {
            // The kernel reports the fragmented entries' blocks as file data too.
            const uint64_t data = c.blocks[static_cast<size_t>(MapKind::OtherData)];
            // The counts are unsigned, so the comparison keeps the difference from wrapping when
            // more is fragmented than was reported as data.
            return data > fragmented ? data - fragmented : 0;
        }
        case MapKind::Free:
            if (source_ == MapSource::Kernel) {
                // What nobody holds: the kernel need not report free space as records of its own.
                const uint64_t held = std::max(fragmented, c.blocks[static_cast<size_t>(MapKind::OtherData)]) +
                                      c.blocks[static_cast<size_t>(MapKind::Metadata)];
                return size > held ? size - held : 0;
            }
            return c.blocks[static_cast<size_t>(MapKind::Free)];
        case MapKind::Unknown: {
            // Whatever the kernel did not report is already counted as free, so nothing is left
            // over as unknown.
            if (source_ == MapSource::Kernel) return 0;
            uint64_t held = fragmented + c.blocks[static_cast<size_t>(MapKind::Free)] +
                            c.blocks[static_cast<size_t>(MapKind::Metadata)] +
                            c.blocks[static_cast<size_t>(MapKind::OtherData)];
            return size > held ? size - held : 0;
        }
        default:
            return c.blocks[static_cast<size_t>(kind)];
    }
}

MapKind VolumeMapModel::CellKind(uint32_t cell) const {
    if (cells_[cell].blocks[static_cast<size_t>(MapKind::Fragmented)] != 0) return MapKind::Fragmented;
    MapKind best = MapKind::Unknown;
    uint64_t most = 0;
    for (MapKind kind : {MapKind::Free, MapKind::Metadata, MapKind::OtherData, MapKind::Unknown}) {
        const uint64_t blocks = CellBlocks(cell, kind);
        // Strictly greater, so a tie goes to the kind listed first, and a cell without any count
        // stays Unknown.
        if (blocks > most) {
            most = blocks;
            best = kind;
        }
    }
    return best;
}

uint64_t VolumeMapModel::Blocks(MapKind kind) const {
    if (kind == MapKind::Free) {
        // A figure set from outside wins over anything the cells would add up to.
        if (hasFreeOverride_) return freeOverride_;
        if (source_ == MapSource::Kernel) {
            // Added up from the cells, because free space is derived per cell here and totals_
            // holds only what was reported as free.
            uint64_t sum = 0;
            for (uint32_t cell = 0; cell < Cells(); ++cell) sum += CellBlocks(cell, MapKind::Free);
            return sum;
        }
    }
    return totals_[static_cast<size_t>(kind)];
}

MapColor CellColor(const VolumeMapModel& model, uint32_t cell, bool dark) {
    // The starting value matters only if no kind has a block in the cell, as when fragmented data
    // fills it.
    MapKind base = model.Source() == MapSource::Kernel ? MapKind::Free : MapKind::Unknown;
    uint64_t most = 0;
    for (MapKind kind : {MapKind::Free, MapKind::Metadata, MapKind::OtherData, MapKind::Unknown}) {
        const uint64_t blocks = model.CellBlocks(cell, kind);
        if (blocks > most) {
            most = blocks;
            base = kind;
        }
    }
    const uint64_t fragmented = model.CellBlocks(cell, MapKind::Fragmented);
    const uint64_t size = model.CellEnd(cell) - model.CellStart(cell);
    const MapColor from = KindColor(base, dark);
    // The size test also protects the division below.
    if (fragmented == 0 || size == 0) return from;
    // A third of the way at the least: one scattered block in a large cell stays in sight.
    const double share = std::min(1.0, static_cast<double>(fragmented) / static_cast<double>(size));
    // The share runs from 0 to 1, so t runs from one third to 1: a cell one tenth fragmented gets
    // 0.4, one half gets two thirds, and a full one takes the fragmented color itself.
    const double t = 1.0 / 3 + share * 2 / 3;
    const MapColor to = KindColor(MapKind::Fragmented, dark);
    const auto mix = [t](uint8_t a, uint8_t b) {
        // Worked out in double because b may be smaller than a; with t at most 1 the result stays
        // between the two channel values and fits a byte.
        return static_cast<uint8_t>(std::lround(a + (static_cast<double>(b) - a) * t));
    };
    return {mix(from.red, to.red), mix(from.green, to.green), mix(from.blue, to.blue)};
}

VolumeMap BuildVolumeMapAt(int fd, std::vector<const FileRecord*> entries, uint32_t maxCells, uint32_t recordsPerCall) {
    VolumeMap map;
    map.entries = std::move(entries);
    const platform::VolumeGeometry geometry = platform::VolumeGeometryOf(fd);
    // Without a block size no grid can be laid out: model stays null, but the entries are already
    // in the map.
    if (geometry.blockSize == 0) return map;
    uint64_t blocks = geometry.blocks;
    // Widens the grid where an entry's extents reach past the reported size, since Spread and
    // AddRuns would cut them off there.
    for (const FileRecord* record : map.entries) blocks = std::max(blocks, ClustersSpanned(record->extents));
    auto kernel = std::make_unique<VolumeMapModel>(blocks, geometry.blockSize, maxCells, MapSource::Kernel);
    const uint64_t size = geometry.blockSize;
    FreeSpaceBuilder free;
    const auto add = [&kernel, &free, size](const platform::SpaceRecord& record) {
        free.Add(record);
        // Bytes become blocks, rounded outward so that a partly covered block counts whole: with
        // 4096-byte blocks, offset 6144 and length 4096 give blocks 1 and 2.
        const uint64_t first = record.physical / size;
        const uint64_t end = (record.physical + record.length + size - 1) / size;
        const MapKind kind = record.owner == platform::SpaceOwner::Free       ? MapKind::Free
                             : record.owner == platform::SpaceOwner::Metadata ? MapKind::Metadata
                                                                              : MapKind::OtherData;
        kernel->Add(kind, first, end - first);
    };
    map.kernelError = platform::ReadSpaceMap(fd, add, recordsPerCall);
    // btrfs has no such map; as root its trees draw one.
    if (map.kernelError == ENOTTY || map.kernelError == EOPNOTSUPP) {
        // ENOTTY from the second attempt keeps the first error; any other outcome replaces it,
        // including 0 for success.
        if (const int btrfs = platform::ReadBtrfsSpaceMap(fd, add); btrfs != ENOTTY) map.kernelError = btrfs;
    }
    map.free = free.Finish(map.kernelError);
    if (map.kernelError == 0) {
        // The add callback refers to kernel, so it must not run after this move.
        map.model = std::move(kernel);
    } else {
        // A failed read may have left some ranges behind, so the kernel grid is dropped and a
        // fresh one takes its place.
        map.model = std::make_unique<VolumeMapModel>(blocks, geometry.blockSize, maxCells, MapSource::Analysis);
        map.model->SetFreeBlocks(geometry.freeBlocks);
    }
    // Placed only once the model is settled, and from map.entries itself, so the numbers in the
    // cells index that vector.
    map.model->AddEntries(map.entries);
    return map;
}

uint64_t VolumeBlocksAt(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    const uint64_t blocks = platform::VolumeGeometryOf(fd).blocks;
    close(fd);
    return blocks;
}

// The entries are numbered in the order of the subtree walk, so a cell shared by several names the
// one that comes first in it.
VolumeMap BuildVolumeMap(const FolderNode& root, uint32_t maxCells, uint32_t recordsPerCall) {
    std::vector<const FileRecord*> entries;
    AppendSubtreeRecords(root, entries);
    const int fd = open(root.GetPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The records are still handed back, with a null model and the reason the folder could not be
    // opened.
    if (fd < 0) {
        VolumeMap map;
        map.entries = std::move(entries);
        map.kernelError = errno;
        return map;
    }
    VolumeMap map = BuildVolumeMapAt(fd, std::move(entries), maxCells, recordsPerCall);
    // BuildVolumeMapAt only borrows the descriptor, so it is closed here.
    close(fd);
    return map;
}

}  // namespace tessaly
