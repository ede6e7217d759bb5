// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// This machine's figures for each device, measured once by a short probe and kept in a small
// file between runs, so that the model reckons with the disk it runs on.

#include <map>
#include <optional>
#include <string>

#include "engine/read_cost.h"
#include "platform/block_device.h"

namespace tessaly {

class DeviceCostCache {
public:
    // path: the file the figures are kept in; empty to keep them in memory only.
    explicit DeviceCostCache(std::string path);
    // /var/cache/tessaly/devices for root, else $XDG_CACHE_HOME/tessaly/devices (~/.cache when
    // unset); empty when neither is known.
    [[nodiscard]] static std::string DefaultPath();

    [[nodiscard]] std::optional<DeviceCost> Find(const std::string& key) const;
    // Keeps the figures, and writes the file again (a new file renamed over the old one). False
    // where the file could not be written; the figures are kept in memory all the same.
    bool Store(const std::string& key, const DeviceCost& cost);

private:
    std::string path_;
    std::map<std::string, DeviceCost> entries_;
};

// The key of a volume's own device (the top of its stack): "vda1 254:1"; of a loop volume the
// costliest disk under it, as a loop device's number goes to the next image bound. Empty when none.
[[nodiscard]] std::string DeviceKey(const platform::DeviceStack& stack);

// The smallest file a probe reads in place of a device.
inline constexpr int64_t kProbeFileBytes = int64_t{64} << 20;

// The model of the volume fd lives on: its file system's name and block size, and its device's
// figures: the cache's, else, where probe is set, measured now on the keyed device (which needs
// the right to open it) or on probeFile (a readable file of kProbeFileBytes or more on a volume
// that is not a loop device's) and then kept, else the kind's typical ones. The same figures
// each run, until the cache is removed.
[[nodiscard]] CostModel CostModelOf(int fd, DeviceCostCache* cache, bool probe, const std::string& probeFile = {});

}  // namespace tessaly
