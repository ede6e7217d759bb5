// SPDX-License-Identifier: GPL-2.0-or-later
#include "bench/common/bench_tree.h"
#include "bench/common/plain_walk.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tessaly::bench {

namespace {

// Builds a tree of small files to benchmark walks against, and keeps it in a loop-mounted ext4
// image that later runs can reuse. Mount takes a per-image lock, mounts an existing image and
// compares its stamp with the key of the requested options; on a mismatch it formats a new image,
// fills it through MakeBenchTree and writes the stamp last. One seeded generator drives the names,
// placement and sizes, so the order of draws is part of the tree's shape. Failures surface as
// exceptions from Fail, and the destructor or the signal handler takes the mount down.
constexpr unsigned kTreeVersion = 1;  // bump when the tree's shape changes, so cached images are rebuilt
constexpr const char* kStampName = ".tessaly-bench-tree";  // hidden: no walk counts it
constexpr const char* kFillerFolder = ".bench-fill";
constexpr unsigned kBlock = 4096;

// Appends the text of errno when it is non-zero, so a caller whose failure has no system error
// behind it clears errno first, or a stale reason would be printed.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + (errno ? std::string(": ") + std::strerror(errno) : std::string()));
}

// splitmix64: fast, and the same tree on every machine.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    // The state advances by a fixed step and the mixing works on a copy, so a draw depends only on
    // the seed and the number of draws before it. Adding or removing one draw in the builder
    // therefore shifts the choices made after it.
    uint64_t Next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Needs low <= high. Between(2, 20) takes the remainder by 19 and adds 2.
    uint64_t Between(uint64_t low, uint64_t high) { return low + Next() % (high - low + 1); }  // inclusive
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53: the result is
    // in [0, 1) and never 1.
    double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

private:
    uint64_t state_;
};

// Editing these word lists changes the names drawn for a given seed, so it calls for a new
// kTreeVersion.
const char* const kFolderWords[] = {"src",      "docs",   "Photos",    "build",   "cache",   "lib",     "Music",
                                    "projects", "data",   "notes",     "backup",  "assets",  "include", "test",
                                    "share",    "config", "Downloads", "archive", "reports", "tmp-old"};
const char* const kFileWords[] = {"report", "image", "main",  "index", "notes",  "track", "module",
                                  "readme", "data",  "thumb", "util",  "config", "log",   "invoice"};
const char* const kExtensions[] = {".txt", ".jpg", ".cpp", ".h", ".html", ".json", ".log", ".pdf", ".png", ".so", ""};

template <size_t N>
const char* Pick(Random& random, const char* const (&words)[N]) {
    return words[random.Next() % N];
}

// Returns a size in bytes for an ordinary file; the first draw picks the class of size, later
// draws the size within it.
uint64_t FileSize(Random& random, FileSizes sizes) {
    double u = random.Unit();
    if (sizes == FileSizes::kSystemLike) {
        if (u < 0.03) return 0;
        // ln(size) normal about ln(2 KiB), sigma 1.7 (Box-Muller), at most 16 MiB.
        const double normal = std::sqrt(-2.0 * std::log(1.0 - random.Unit())) * std::cos(2.0 * M_PI * random.Unit());
        // A normal value of 0 gives the median of 2048 bytes, and 1 gives 2048 * e^1.7, about
        // 11,210. The logarithm above takes 1 - Unit(), which is never 0, so it stays finite.
        return static_cast<uint64_t>(std::min(2048.0 * std::exp(1.7 * normal), double{16 << 20}));
    }
    // Exponent 0 to 6 over 1 KiB: a draw of 0.5 gives 1024 * 2^3 = 8 KiB. The next 2.5 % of files
    // get 64 to 256 KiB, and the last 0.5 % get 256 KiB to 1 MiB.
    if (u < 0.97) return static_cast<uint64_t>(1024.0 * std::exp2(random.Unit() * 6.0));
    if (u < 0.995) return random.Between(64 << 10, 256 << 10);
    return random.Between(256 << 10, 1 << 20);
}

// pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. A return of 0
// counts as failure, as otherwise the loop might never end; a size of 0 succeeds without a write.
bool WriteAll(int fd, const char* data, uint64_t size, uint64_t offset) {
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n <= 0) return false;
        data += n;
        size -= static_cast<uint64_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

BenchTreeStats MakeBenchTree(const std::string& rootPath, unsigned files, unsigned folders, double fragmentedPercent,
                             double sparsePercent, FileSizes sizes) {
    const auto began = std::chrono::steady_clock::now();
    std::string root = rootPath;
    if (root.empty() || root.back() != '/') root += '/';
    // Only the two counts enter the seed: trees that differ just in percentages or sizes share
    // their folders and the number of files in each.
    Random random(0x7e55a1ULL ^ (uint64_t{files} << 20) ^ folders);
    BenchTreeStats stats;

    // Folder j (1-based, breadth first) hangs under folder (j - 1) / fanout; 0 is the root.
    // The smallest fanout that fits the folders into three levels gives the root plus 3 levels,
    // four when few folders make a fanout of 1 or 2 too shallow to matter.
    unsigned fanout = 1;
    // For 5000 folders, 16 + 256 + 4096 = 4368 is too few and 17 + 289 + 4913 = 5219 is enough, so
    // the fanout is 17. It stops at 64, beyond which larger counts simply go deeper.
    while (fanout < 64 && uint64_t{fanout} + uint64_t{fanout} * fanout + uint64_t{fanout} * fanout * fanout < folders) {
        ++fanout;
    }
    std::vector<std::string> paths{root};
    std::vector<unsigned> depth{0};
    paths.reserve(folders + 1);
    for (unsigned j = 1; j <= folders; ++j) {
        // The parent's index is always below j, so its path and depth are already stored. With a
        // fanout of 17, folders 1 to 17 hang under the root and folder 18 under folder 1.
        unsigned parent = (j - 1) / fanout;
        char name[64];
        std::snprintf(name, sizeof name, "%s-%u", Pick(random, kFolderWords), j);
        paths.push_back(paths[parent] + name + '/');
        depth.push_back(depth[parent] + 1);
        if (mkdir(paths.back().c_str(), 0755) != 0 && errno != EEXIST) Fail("mkdir " + paths.back());
        if (depth.back() > stats.maxDepth) stats.maxDepth = depth.back();
    }
    stats.folders = folders;

    // Files per folder: a random folder for each, created folder by folder, as programs do.
    std::vector<unsigned> perFolder(paths.size(), 0);
    // Index 0 is the root, so it receives files like any other folder.
    for (unsigned i = 0; i < files; ++i) ++perFolder[random.Next() % paths.size()];

    const std::string fillerFolder = root + kFillerFolder;
    // The fillers must live on the file system being filled, since they have to compete with the
    // tree's files for the same free blocks.
    if (mkdir(fillerFolder.c_str(), 0700) != 0 && errno != EEXIST) Fail("mkdir " + fillerFolder);
    int fillerDir = open(fillerFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fillerDir < 0) Fail("open " + fillerFolder);

    std::vector<char> buffer(1 << 20);
    // Letters and signs from 'A' to 'z', never a zero byte. The b / 4096 term shifts the pattern
    // from block to block: block 0 starts with 'A', block 1 with 'V'.
    for (size_t b = 0; b < buffer.size(); ++b) buffer[b] = static_cast<char>('A' + (b * 7 + b / 4096) % 58);
    const double fragmentedShare = fragmentedPercent / 100.0;
    const double sparseShare = sparsePercent / 100.0;
    // Runs on across folders, which keeps names distinct even when the same word and extension are
    // drawn twice.
    unsigned fileNumber = 0;
    unsigned fillers = 0;

    for (size_t f = 0; f < paths.size(); ++f) {
        if (perFolder[f] == 0) continue;
        int dirFd = open(paths[f].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) Fail("open " + paths[f]);
        for (unsigned k = 0; k < perFolder[f]; ++k, ++fileNumber) {
            char name[96];
            std::snprintf(name, sizeof name, "%s_%u%s", Pick(random, kFileWords), fileNumber,
                          Pick(random, kExtensions));
            int fd = openat(dirFd, name, O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) Fail(std::string("create ") + paths[f] + name);
            const double kind = random.Unit();
            bool ok = true;
            // One draw splits the range: with 3 % and 1 %, below 0.03 is fragmented, from there to
            // 0.04 sparse, and the rest ordinary.
            if (kind < fragmentedShare) {
                // One piece of the file and one of a filler in turn; the fillers go after the sync.
                const unsigned pieces = static_cast<unsigned>(random.Between(2, 20));
                // Pieces are 4 to 16 KiB, so a file has at most 20 * 16 = 320 KiB and the single
                // write below stays within the 1 MiB buffer.
                const uint64_t piece = kBlock * random.Between(1, 4);
                char fillerName[32];
                std::snprintf(fillerName, sizeof fillerName, "f%u", fillers++);
                int filler = openat(fillerDir, fillerName, O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600);
                if (filler < 0) Fail("create filler");
                for (unsigned p = 0; p < pieces && ok; ++p) {
                    // Allocating by turns puts a filler's blocks where the file's next piece would
                    // otherwise continue. The data is written only afterwards, into blocks already
                    // reserved, so the write does not choose the layout.
                    ok = fallocate(fd, 0, static_cast<off_t>(p * piece), static_cast<off_t>(piece)) == 0 &&
                         fallocate(filler, 0, static_cast<off_t>(p * piece), static_cast<off_t>(piece)) == 0;
                }
                close(filler);
                ok = ok && WriteAll(fd, buffer.data(), pieces * piece, 0);
                stats.dataBytes += pieces * piece;
            } else if (kind < fragmentedShare + sparseShare) {
                const uint64_t size = random.Between(1, 8) << 20;
                // Sets the length without allocating blocks; whatever the chunks leave unwritten
                // stays a hole. At most 3 chunks of 32 KiB go into at least 1 MiB, so holes always
                // remain.
                ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
                const unsigned chunks = static_cast<unsigned>(random.Between(2, 3));
                for (unsigned c = 0; c < chunks && ok; ++c) {
                    const uint64_t length = kBlock * random.Between(1, 8);
                    // Block-aligned and within the file: for 1 MiB and a 32 KiB chunk the last
                    // possible offset is block 248. Chunks may overlap, and dataBytes then counts
                    // the shared part twice.
                    const uint64_t offset = kBlock * random.Between(0, (size - length) / kBlock);
                    ok = WriteAll(fd, buffer.data(), length, offset);
                    stats.dataBytes += length;
                }
                ++stats.sparse;
            } else {
                const uint64_t size = FileSize(random, sizes);
                // Writes in steps of the buffer's 1 MiB; a size of 0 skips the loop and leaves an
                // empty file.
                for (uint64_t written = 0; ok && written < size; written += buffer.size()) {
                    ok = WriteAll(fd, buffer.data(), std::min<uint64_t>(buffer.size(), size - written), written);
                }
                stats.dataBytes += size;
            }
            close(fd);
            if (!ok) Fail(std::string("write ") + paths[f] + name);
        }
        close(dirFd);
    }
    stats.files = fileNumber;

    // Written back first, so that the fillers' blocks stay between the pieces; then the fillers
    // go, and the tree is on disk before anyone maps it.
    syncfs(fillerDir);
    // Names run from f0 without gaps, so the counter is enough to find each filler again. They
    // must all be gone before rmdir, which takes only an empty folder.
    for (unsigned i = 0; i < fillers; ++i) {
        char fillerName[32];
        std::snprintf(fillerName, sizeof fillerName, "f%u", i);
        unlinkat(fillerDir, fillerName, 0);
    }
    close(fillerDir);
    rmdir(fillerFolder.c_str());
    int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) Fail("open " + root);
    syncfs(rootFd);
    close(rootFd);
    // Measured on the finished tree, not counted while building, because allocating by turns asks
    // for a layout but does not guarantee it. The walk's time is included in buildSeconds.
    stats.fragmented = PlainWalk(root).fragmentedFiles;

    stats.buildSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return stats;
}

namespace {

// An empty string means there is nothing to unmount. It is global because a handler receives only
// the signal number, and it holds a single path for the process.
char g_signalMountPoint[4096];  // the mount to drop when a signal ends the benchmark

// Detaches lazily, since the interrupted benchmark may still have files open on the mount.
// Restoring the default action and raising the signal again lets the process end by that signal,
// so its parent sees the true cause.
void UnmountOnSignal(int sig) {
    if (g_signalMountPoint[0]) umount2(g_signalMountPoint, MNT_DETACH);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Every option that shapes the image's content belongs in this key, or an image built with other
// values would be reused. The defaults begin "version=1 files=100000 folders=5000". The name is
// left out because it already selects the image file.
std::string StampKey(const BenchImage::Options& o) {
    std::ostringstream key;
    key << "version=" << kTreeVersion << " files=" << o.files << " folders=" << o.folders
        << " fragmented=" << o.fragmentedPercent << " sparse=" << o.sparsePercent << " label=" << o.label
        << " size=" << o.sizeMiB;
    if (o.sizes == FileSizes::kSystemLike) key << " sizes=system";  // the spread's images stay valid
    return key.str();
}

// False for a missing stamp, another key or incomplete figures. stats may then be partly filled,
// which Mount makes good by assigning the new build's result. The fields must be read in the order
// WriteStamp puts them.
bool ReadStamp(const std::string& path, const std::string& key, BenchTreeStats& stats) {
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line) || line != key) return false;
    return static_cast<bool>(in >> stats.files >> stats.folders >> stats.fragmented >> stats.sparse >> stats.maxDepth >>
                             stats.dataBytes >> stats.buildSeconds);
}

void WriteStamp(const std::string& path, const std::string& key, const BenchTreeStats& s) {
    std::ofstream out(path);
    out << key << '\n'
        << s.files << ' ' << s.folders << ' ' << s.fragmented << ' ' << s.sparse << ' ' << s.maxDepth << ' '
        << s.dataBytes << ' ' << s.buildSeconds << '\n';
}

// A free loop device bound to the image; it detaches by itself once unmounted (AUTOCLEAR), so
// the returned descriptor must stay open until the mount holds the device.
std::string AttachLoop(const std::string& image, int& loopFd) {
    int backing = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (backing < 0) Fail("open " + image);
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) Fail("open /dev/loop-control");
    // The control device only names a free number and does not reserve it, so another process can
    // bind that device first. Hence the bounded retry.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) break;
        std::string device = "/dev/loop" + std::to_string(number);
        int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) continue;
        loop_config config{};
        config.fd = static_cast<uint32_t>(backing);
        // Passed in the same call that binds the image, so the device is never bound without the
        // flag.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        std::snprintf(reinterpret_cast<char*>(config.info.lo_file_name), LO_NAME_SIZE, "%s", image.c_str());
        if (ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
            close(control);
            // A configured device keeps its own reference to the image file, so this descriptor is
            // no longer needed.
            close(backing);
            loopFd = loop;
            return device;
        }
        close(loop);
        if (errno != EBUSY) break;  // another process took it meanwhile: ask again
    }
    close(control);
    close(backing);
    Fail("cannot attach a loop device to " + image);
}

}  // namespace

std::unique_ptr<BenchImage> BenchImage::Mount(const Options& options) {
    if (geteuid() != 0) {
        errno = 0;
        Fail("benchmark images need root (loop devices and mount)");
    }
    const std::string dir = "/var/tmp/tessaly-bench";
    mkdir(dir.c_str(), 0755);
    // From here on a throw destroys the object, which unmounts what was mounted and releases the
    // lock.
    std::unique_ptr<BenchImage> image(new BenchImage);
    image->image_ = dir + "/" + options.name + ".img";
    image->mountPoint_ = dir + "/" + options.name + ".mnt";
    image->root_ = image->mountPoint_ + "/";

    const std::string lockPath = dir + "/" + options.name + ".lock";
    image->lockFd_ = open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (image->lockFd_ < 0) Fail("open " + lockPath);
    // The first attempt does not block, only so that the message can be printed before the wait.
    // The lock lasts until the descriptor is closed, by the destructor or by the end of the
    // process.
    if (flock(image->lockFd_, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "waiting for another benchmark that uses %s\n", image->image_.c_str());
        if (flock(image->lockFd_, LOCK_EX) != 0) Fail("lock " + lockPath);
    }
    // Left behind by a run that was killed outright: drop it (holding the lock, nobody uses it).
    umount2(image->mountPoint_.c_str(), MNT_DETACH);
    mkdir(image->mountPoint_.c_str(), 0755);

    // Set before anything is mounted, so that a signal during the build also finds the path.
    std::snprintf(g_signalMountPoint, sizeof g_signalMountPoint, "%s", image->mountPoint_.c_str());
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, UnmountOnSignal);

    const std::string key = StampKey(options);
    auto mountImage = [&]() {
        int loopFd = -1;
        std::string device = AttachLoop(image->image_, loopFd);
        const int rc = ::mount(device.c_str(), image->mountPoint_.c_str(), "ext4", 0, nullptr);
        const int mountErrno = errno;
        // After a successful mount the file system holds the device; after a failed one this close
        // drops the last use, and the device detaches. errno is kept across it for the message.
        close(loopFd);
        errno = mountErrno;
        if (rc != 0) Fail("mount " + device + " on " + image->mountPoint_);
        image->mounted_ = true;
    };

    // The stamp lies inside the image, so the image has to be mounted before it can be judged.
    if (access(image->image_.c_str(), F_OK) == 0) {
        mountImage();
        if (ReadStamp(image->root_ + kStampName, key, image->stats_)) {
            image->reused_ = true;
            return image;
        }
        umount2(image->mountPoint_.c_str(), 0);  // unfinished or of other parameters: build anew
        image->mounted_ = false;
    }

    std::fprintf(stderr, "building %s (%u files, %u folders); kept for later runs\n", image->image_.c_str(),
                 options.files, options.folders);
    // A new file drops the old image's blocks. ftruncate then gives it its full length without
    // allocating: 4096 MiB becomes 4,294,967,296 bytes.
    unlink(image->image_.c_str());
    int fd = open(image->image_.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(options.sizeMiB << 20)) != 0) Fail("make " + image->image_);
    close(fd);
    // Inode tables zeroed now, so that no lazy-init thread writes while a benchmark measures.
    std::string mkfs = "mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 -L '" + options.label + "' '" +
                       image->image_ + "' >/dev/null 2>&1";
    // A non-zero exit status of the command sets no errno, so an older value must not end up in
    // the message.
    errno = 0;
    if (std::system(mkfs.c_str()) != 0) Fail("mkfs.ext4 failed for " + image->image_);
    mountImage();
    image->stats_ = MakeBenchTree(image->root_, options.files, options.folders, options.fragmentedPercent,
                                  options.sparsePercent, options.sizes);
    // Written only once the tree is complete: a build that is cut short leaves no stamp, and the
    // next run starts over.
    WriteStamp(image->root_ + kStampName, key, image->stats_);
    // Flushes the stamp too, which was written after the builder's own sync, so that its
    // write-back does not fall into a measurement.
    int rootFd = open(image->root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd >= 0) {
        syncfs(rootFd);
        close(rootFd);
    }
    return image;
}

BenchImage::~BenchImage() {
    // A plain unmount fails while something still uses the mount; the lazy one then detaches it
    // anyway. Both come before the lock is released, so a waiting process does not start while the
    // mount point is still taken.
    if (mounted_ && umount2(mountPoint_.c_str(), 0) != 0) umount2(mountPoint_.c_str(), MNT_DETACH);
    g_signalMountPoint[0] = '\0';
    if (lockFd_ >= 0) close(lockFd_);
}

}  // namespace tessaly::bench
