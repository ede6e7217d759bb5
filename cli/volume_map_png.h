// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The Volume Map as a PNG file, for scripts and reports: the same cells and colors as the
// desktop's window, written row by row with libpng.

#include <string>

#include "engine/volume_map.h"

namespace tessaly::cli {

// The map's grid is kColumns cells wide, each cell a square of kCellPixels with a one-pixel
// gap, then a strip with a swatch of each color drawn. The legend's figures and the meaning of
// each color go in the file's text chunks. Empty on success, else why it could not be written.
inline constexpr int kMapColumns = 128;
inline constexpr int kMapCellPixels = 6;
inline constexpr uint32_t kMapCells = kMapColumns * 96;

// kernelError: why the kernel's layout is missing, for the legend (0 when it drew the map).
[[nodiscard]] std::string WriteVolumeMapPng(const std::string& path, const VolumeMapModel& model,
                                            const std::string& title, int kernelError);
// The same to a descriptor opened before the analysis (standard output for "-"); it is closed.
[[nodiscard]] std::string WriteVolumeMapPng(int fd, const VolumeMapModel& model, const std::string& title,
                                            int kernelError);

// The legend as plain text lines, as the file's Description holds it.
[[nodiscard]] std::string VolumeMapLegendText(const VolumeMapModel& model, int kernelError);

}  // namespace tessaly::cli
