// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Benchmark trees: a realistic folder tree of many small files (a few fragmented, some sparse),
// and a loop-mounted ext4 image that holds one, built once and cached across runs.

#include <cstdint>
#include <memory>
#include <string>

namespace tessaly::bench {

struct BenchTreeStats {
    unsigned files = 0;       // regular files, fragmented and sparse ones included
    unsigned folders = 0;     // folders below the root
    unsigned fragmented = 0;  // files that FIEMAP shows in more than one piece after the build
    unsigned sparse = 0;      // files with holes
    unsigned maxDepth = 0;    // folder levels below the root
    uint64_t dataBytes = 0;   // bytes written
    double buildSeconds = 0;
};

// The sizes of the files that are neither fragmented nor sparse.
enum class FileSizes {
    kSpread,  // log-uniform 1-64 KiB, a few up to 1 MiB: a third of the files fit in one 4 KiB block
    // Log-normal about a median of 2 KiB, some empty, as measured on a Debian system's /usr
    // (median 2.1 KiB, 65 % in one block, a tenth above 27 KB): two thirds fit in one block.
    kSystemLike,
};

// Builds the tree under root (an existing, empty folder on the file system to fill): folders in
// 3 or 4 levels, files spread over them (about files / (folders + 1) each), sized as sizes says;
// fragmentedPercent of them in 2-20 pieces (one block of the file and one of a filler allocated in
// turn), sparsePercent of them sparse. Deterministic for the same arguments. Ends with syncfs, so
// that FIEMAP shows allocated extents. Throws std::runtime_error when the file system refuses.
BenchTreeStats MakeBenchTree(const std::string& root, unsigned files, unsigned folders, double fragmentedPercent,
                             double sparsePercent, FileSizes sizes = FileSizes::kSpread);

// An ext4 image under /var/tmp/tessaly-bench/, loop-mounted while the object lives. The image
// is reused when a previous run finished building the same tree; otherwise it is made anew.
// Benchmarks only read it: anything they write would leak into the next run's figures.
// One process at a time uses an image (a lock file; the next one waits).
class BenchImage {
public:
    struct Options {
        std::string name = "ext4-100k";  // image file <name>.img
        unsigned files = 100000;
        unsigned folders = 5000;
        double fragmentedPercent = 3;
        double sparsePercent = 1;
        FileSizes sizes = FileSizes::kSpread;
        uint64_t sizeMiB = 4096;  // sparse image file; about half of it gets used
        std::string label = "bench";
    };

    // Needs root. Throws std::runtime_error with the reason when it cannot make or mount the image.
    static std::unique_ptr<BenchImage> Mount(const Options& options);
    static std::unique_ptr<BenchImage> Mount() { return Mount(Options{}); }
    ~BenchImage();  // unmounts; the loop device goes with the mount
    BenchImage(const BenchImage&) = delete;
    BenchImage& operator=(const BenchImage&) = delete;

    // The mount point with a trailing slash, as a FolderNode path wants it.
    [[nodiscard]] const std::string& root() const { return root_; }
    [[nodiscard]] const std::string& imagePath() const { return image_; }
    [[nodiscard]] const BenchTreeStats& stats() const { return stats_; }
    [[nodiscard]] bool reused() const { return reused_; }

private:
    BenchImage() = default;
    std::string image_;
    std::string mountPoint_;
    std::string root_;
    BenchTreeStats stats_;
    int lockFd_ = -1;
    bool mounted_ = false;
    bool reused_ = false;
};

}  // namespace tessaly::bench
