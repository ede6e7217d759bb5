// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The volume map's legend as every front end writes it.

#include <string>

#include "engine/volume_map.h"
#include "text/keyed_text.h"

namespace tessaly {

// The legend's figures, thousands separated as the front end writes counts.
struct MapLegend {
    std::string blockSize, blocks, free, fragmented;
};
[[nodiscard]] MapLegend LegendFigures(const VolumeMapModel& model, const NumberText& number = {});

}  // namespace tessaly
