// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/free_space_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "cli/json_path.h"
#include "text/text.h"

namespace tessaly::cli {

namespace {

using Json = nlohmann::ordered_json;

// Reports the free space of the volume behind each given path as text, JSON or Prometheus metrics.
// WriteFreeSpace reads all the volumes first, sets failed ones aside with their messages, and only
// then writes the rest in the format asked for. Text goes through WriteText, one table for each
// volume, and JSON through JsonOf, while the Prometheus lines are built in place. The chosen units
// affect text only; the other two formats carry plain byte counts. A failure makes the status 1
// without stopping the other paths.
std::string Size(uint64_t bytes, Units units) {
    if (units == Units::Bytes) return std::to_string(bytes);
    return HumanSize(bytes);
}

std::string Number(uint64_t value) {
    std::string text;
    return FormatThousands(value, text);
}

// Runs from this bucket's lower bound to the next one's; the last bucket has no next bound and
// must not ask for it. The bounds stay in human form even when the units are bytes.
std::string BucketName(size_t i) {
    if (i == kFreeBuckets - 1) return HumanSize(FreeBucketLow(i)) + " and more";
    return HumanSize(FreeBucketLow(i)) + ".." + HumanSize(FreeBucketLow(i + 1));
}

void WriteText(Output& out, const std::string& path, const FreeSpace& space, Units units) {
    std::string text = EscapeForDisplay(path) + ": " + Size(space.bytes, units) + " free in " + Number(space.pieces) +
                       (space.pieces == 1 ? " piece" : " pieces") + ", the largest " + Size(space.largest, units) +
                       "\n";
    if (space.unallocatedBytes != 0) {
        // btrfs makes a new data block group from unallocated space where none has room.
        text += "A file of up to " + Size(space.largest, units) + " fits in one free piece of the data block groups; " +
                Size(space.unallocatedBytes, units) + " not in any block group yet holds new ones.\n";
    } else {
        text +=
            "A file of up to " + Size(space.largest, units) + " can be written in one piece; a larger one cannot.\n";
    }
    // A line takes 45 characters at the given widths; a longer value widens its column, and
    // snprintf cuts at 127 rather than overrun.
    char line[128];
    std::snprintf(line, sizeof line, "%-18s %12s %12s\n", "Free piece", "Pieces", "Bytes");
    text += line;
    for (size_t i = 0; i < kFreeBuckets; ++i) {
        // Only this table leaves out empty buckets; JsonOf and the Prometheus histogram list them
        // all.
        if (space.piecesBySize[i] == 0) continue;
        std::snprintf(line, sizeof line, "%-18s %12s %12s\n", BucketName(i).c_str(),
                      Number(space.piecesBySize[i]).c_str(), Size(space.bytesBySize[i], units).c_str());
        text += line;
    }
    out.Write(text);
}

Json JsonOf(const std::string& path, const FreeSpace& space) {
    Json item;
    PutPath(item, path);
    item["freeBytes"] = space.bytes;
    item["pieces"] = space.pieces;
    item["largestPieceBytes"] = space.largest;
    item["unallocatedBytes"] = space.unallocatedBytes;
    Json buckets = Json::array();
    for (size_t i = 0; i < kFreeBuckets; ++i) {
        Json bucket;
        bucket["fromBytes"] = FreeBucketLow(i);
        // The upper bound is exclusive, being the next bucket's lower one; null marks the last
        // bucket, which has none.
        if (i + 1 < kFreeBuckets)
            bucket["belowBytes"] = FreeBucketLow(i + 1);
        else
            bucket["belowBytes"] = nullptr;
        bucket["pieces"] = space.piecesBySize[i];
        bucket["bytes"] = space.bytesBySize[i];
        buckets.push_back(std::move(bucket));
    }
    item["histogram"] = std::move(buckets);
    return item;
}

}  // namespace

std::string FreeSpaceError(int error) {
    if (error == EPERM || error == EACCES) return "reading the free-space map needs root (CAP_SYS_ADMIN)";
    // ENOTTY is the kernel's usual answer to an ioctl that a file system does not know; the other
    // two are read the same way.
    if (error == ENOTTY || error == EOPNOTSUPP || error == EINVAL)
        return "this file system has no free-space map (ext4 and xfs have one)";
    return std::strerror(error);
}

int WriteFreeSpace(Output& out, Format format, Units units, const std::vector<std::string>& paths) {
    int status = 0;
    Json volumes = Json::array(), errors = Json::array();
    std::vector<std::pair<std::string, FreeSpace>> read;
    for (const std::string& path : paths) {
        // A folder, or the folder that holds a file: the map is the whole volume's.
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Not a folder, so the path itself is opened. O_NONBLOCK keeps a FIFO without a writer
        // from blocking the run, and O_NOFOLLOW refuses a symbolic link to a file, although the
        // first open follows one to a folder.
        if (fd < 0 && errno == ENOTDIR) fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        FreeSpace space;
        if (fd < 0) {
            space.error = errno;
        } else {
            space = FreeSpaceOf(fd);
            close(fd);
        }
        if (space.error != 0) {
            const std::string message = FreeSpaceError(space.error);
            // Flushed first so that the message on standard error does not overtake earlier
            // output.
            out.Flush();
            std::fprintf(stderr, "tessaly-report: %s: %s\n", EscapeForDisplay(path).c_str(), message.c_str());
            Json item;
            PutPath(item, path);
            item["message"] = message;
            errors.push_back(std::move(item));
            status = 1;
            continue;
        }
        read.emplace_back(path, space);
    }
    if (format == Format::Json) {
        // If no path could be read, a document is still written, with an empty freeSpace and the
        // messages in errors.
        for (const auto& [path, space] : read) volumes.push_back(JsonOf(path, space));
        Json document = {{"schemaVersion", kJsonSchemaVersion},
                         {"program", "tessaly-report"},
                         {"version", TESSALY_VERSION},
                         {"freeSpace", std::move(volumes)},
                         {"errors", std::move(errors)}};
        out.Write(document.dump() + "\n");
        return status;
    }
    if (format == Format::Prometheus) {
        std::string text =
            "# HELP tessaly_free_piece_bytes Free pieces of each PATH's volume by their size in bytes.\n"
            "# TYPE tessaly_free_piece_bytes histogram\n";
        for (const auto& [path, space] : read) {
            const std::string label = PrometheusLabel(path);
            // Prometheus buckets include all smaller ones, so counts of 3, 2 and 1 come out as 3,
            // 5 and 6, the last under +Inf.
            uint64_t cumulative = 0;
            for (size_t i = 0; i < kFreeBuckets; ++i) {
                cumulative += space.piecesBySize[i];
                const std::string le = i + 1 < kFreeBuckets ? std::to_string(FreeBucketLow(i + 1)) : "+Inf";
                text += "tessaly_free_piece_bytes_bucket{path=\"" + label + "\",le=\"" + le + "\"} " +
                        std::to_string(cumulative) + "\n";
            }
            text += "tessaly_free_piece_bytes_sum{path=\"" + label + "\"} " + std::to_string(space.bytes) + "\n";
            text += "tessaly_free_piece_bytes_count{path=\"" + label + "\"} " + std::to_string(space.pieces) + "\n";
        }
        text +=
            "# HELP tessaly_free_largest_piece_bytes The largest free piece of each PATH's volume.\n"
            "# TYPE tessaly_free_largest_piece_bytes gauge\n";
        // A second pass, because the text format wants the samples of one metric together under
        // its HELP and TYPE lines.
        for (const auto& [path, space] : read) {
            text += "tessaly_free_largest_piece_bytes{path=\"" + PrometheusLabel(path) + "\"} " +
                    std::to_string(space.largest) + "\n";
        }
        out.Write(text);
        return status;
    }
    bool first = true;
    for (const auto& [path, space] : read) {
        if (!first) out.Write("\n");
        first = false;
        WriteText(out, path, space, units);
    }
    return status;
}

}  // namespace tessaly::cli
