// Fills an empty, freshly made file system with the benchmark's tree: FILES files in about
// FOLDERS folders, three or four levels deep, a few percent of them fragmented and some sparse.
// The layout depends only on the two numbers, so the same image can be made again.
//
//   tessaly-bench-tree ROOT FILES FOLDERS

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr off_t kBlock = 4096;

struct Counts {
    uint64_t files = 0, fragmented = 0, sparse = 0;
};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "tessaly-bench-tree: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// A small deterministic generator, so that every run makes the same tree.
uint64_t Next(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

void WriteAll(int fd, const std::vector<char>& data, off_t offset, off_t length, const std::string& path) {
    while (length > 0) {
        off_t chunk = std::min<off_t>(length, static_cast<off_t>(data.size()));
        ssize_t n = pwrite(fd, data.data(), static_cast<size_t>(chunk), offset);
        if (n <= 0) Fail("write " + path);
        offset += n;
        length -= n;
    }
}

// The file's pieces and a filler's allocated in turn, so the file gets exactly `pieces` extents
// on a fresh ext4; then written in place, and the filler deleted.
void MakeFragmented(int dirFd, const std::string& name, unsigned pieces, const std::vector<char>& data,
                    const std::string& path) {
    int file = openat(dirFd, name.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
    std::string fillerName = name + ".filler";
    int filler = openat(dirFd, fillerName.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0 || filler < 0) Fail("create " + path);
    for (unsigned i = 0; i < pieces; ++i) {
        if (fallocate(file, 0, i * kBlock, kBlock) != 0 || fallocate(filler, 0, i * kBlock, kBlock) != 0) {
            Fail("fallocate " + path);
        }
    }
    WriteAll(file, data, 0, pieces * kBlock, path);
    if (fsync(file) != 0) Fail("fsync " + path);
    close(file);
    close(filler);
    unlinkat(dirFd, fillerName.c_str(), 0);
}

// Holes between a few written ranges.
void MakeSparse(int dirFd, const std::string& name, uint64_t& random, const std::vector<char>& data,
                const std::string& path) {
    int fd = openat(dirFd, name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("create " + path);
    off_t size = (1 + static_cast<off_t>(Next(random) % 8)) << 20;
    if (ftruncate(fd, size) != 0) Fail("truncate " + path);
    unsigned ranges = 2 + static_cast<unsigned>(Next(random) % 3);
    for (unsigned r = 0; r < ranges; ++r) {
        off_t offset = static_cast<off_t>(Next(random) % static_cast<uint64_t>(size / kBlock)) * kBlock;
        off_t length = std::min<off_t>((1 + static_cast<off_t>(Next(random) % 4)) * kBlock, size - offset);
        WriteAll(fd, data, offset, length, path);
    }
    close(fd);
}

void MakePlain(int dirFd, const std::string& name, uint64_t& random, const std::vector<char>& data,
               const std::string& path) {
    int fd = openat(dirFd, name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("create " + path);
    uint64_t pick = Next(random) % 100;
    off_t size = pick < 70   ? static_cast<off_t>(Next(random) % 4096)
                 : pick < 95 ? 4096 + static_cast<off_t>(Next(random) % (28 * 1024))
                             : 32 * 1024 + static_cast<off_t>(Next(random) % (224 * 1024));
    WriteAll(fd, data, 0, size, path);
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tessaly-bench-tree ROOT FILES FOLDERS\n");
        return 2;
    }
    const std::string root = argv[1];
    const uint64_t files = std::strtoull(argv[2], nullptr, 10);
    const uint64_t folders = std::max<uint64_t>(1, std::strtoull(argv[3], nullptr, 10));

    // Folders breadth first, each parent taking `fanout` children until there are enough:
    // fanout^4 >= folders keeps the tree at most four levels deep.
    const auto fanout = static_cast<uint64_t>(std::ceil(std::pow(static_cast<double>(folders), 0.25)));
    std::vector<std::string> made;
    std::deque<std::string> parents{""};
    while (made.size() < folders && !parents.empty()) {
        std::string parent = parents.front();
        parents.pop_front();
        for (uint64_t c = 0; c < fanout && made.size() < folders; ++c) {
            char name[32];
            std::snprintf(name, sizeof name, "d%02llu", static_cast<unsigned long long>(c));
            std::string relative = parent + name + "/";
            if (mkdir((root + "/" + relative).c_str(), 0755) != 0) Fail("mkdir " + relative);
            made.push_back(relative);
            parents.push_back(relative);
        }
    }

    std::vector<char> data(256 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);

    uint64_t random = 0x9E3779B97F4A7C15ull;
    Counts counts;
    std::vector<int> dirFds(made.size(), -1);
    for (uint64_t i = 0; i < files; ++i) {
        size_t folder = static_cast<size_t>(i % made.size());
        if (dirFds[folder] < 0) {
            dirFds[folder] = open((root + "/" + made[folder]).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirFds[folder] < 0) Fail("open " + made[folder]);
        }
        char name[32];
        std::snprintf(name, sizeof name, "f%07llu.dat", static_cast<unsigned long long>(i));
        std::string path = made[folder] + name;
        if (i % 31 == 7) {
            MakeFragmented(dirFds[folder], name, 2 + static_cast<unsigned>(Next(random) % 15), data, path);
            ++counts.fragmented;
        } else if (i % 97 == 11) {
            MakeSparse(dirFds[folder], name, random, data, path);
            ++counts.sparse;
        } else {
            MakePlain(dirFds[folder], name, random, data, path);
        }
        ++counts.files;
        if (i + 1 == files || (i + 1) % 4096 == 0) {
            // Keep the dirty data small, so delayed allocation places files as they come.
            syncfs(dirFds[folder]);
        }
    }
    for (int fd : dirFds) {
        if (fd >= 0) close(fd);
    }
    int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd >= 0) {
        syncfs(rootFd);
        close(rootFd);
    }
    std::printf("%zu folders, %llu files, %llu made fragmented, %llu sparse\n", made.size() + 1,
                static_cast<unsigned long long>(counts.files), static_cast<unsigned long long>(counts.fragmented),
                static_cast<unsigned long long>(counts.sparse));
    return 0;
}
