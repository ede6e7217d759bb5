// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/map_legend.h"

namespace tessaly {

// Reads four figures from the map model and passes each through Written, so all follow the
// caller's digit grouping, or commas when number is empty.
MapLegend LegendFigures(const VolumeMapModel& model, const NumberText& number) {
    MapLegend legend;
    legend.blockSize = Written(number, model.BlockSize());
    legend.blocks = Written(number, model.TotalBlocks());
    legend.free = Written(number, model.Blocks(MapKind::Free));
    legend.fragmented = Written(number, model.Blocks(MapKind::Fragmented));
    return legend;
}

}  // namespace tessaly
