// SPDX-License-Identifier: GPL-2.0-or-later
// The Volume Map as a PNG: the picture's cells and legend, and tessaly-report --volume-map on real
// file systems as root and as an ordinary user.

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/volume_map_png.h"
#include "support/loopfs.h"

namespace tessaly {
namespace {

struct Picture {
    unsigned width = 0, height = 0;
    std::vector<png_byte> rgb;
    std::string description;
    [[nodiscard]] MapColor At(unsigned x, unsigned y) const {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// The pixels through libpng's own reader, the text chunk by walking the file's chunks.
Picture Read(const std::string& path) {
    Picture picture;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
    image.format = PNG_FORMAT_RGB;
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) return picture;
    picture.width = image.width;
    picture.height = image.height;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = 8; at + 8 <= bytes.size();) {
        const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
        const uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        const std::string type = bytes.substr(at + 4, 4);
        const std::string data = bytes.substr(at + 8, length);
        if (type == "tEXt" && data.rfind("Description", 0) == 0) picture.description = data.substr(12);
        at += 12 + length;
    }
    return picture;
}

bool operator==(MapColor a, MapColor b) { return a.red == b.red && a.green == b.green && a.blue == b.blue; }

TEST(VolumeMapPng, CellsInTheirColorsAndTheLegendInTheText) {
    // 300 blocks in 150 cells of 2: the first row of 128 cells, then 22 cells of the second.
    VolumeMapModel model(300, 4096, 150, MapSource::Kernel);
    model.Add(MapKind::Metadata, 0, 4);
    model.Add(MapKind::OtherData, 4, 100);
    model.AddEntry({{0, 2, 10, 2, false, false}}, 0);
    model.AddEntry({{0, 1, 200, 1, false, false}}, 1);  // one of cell 100's two free blocks
    // A name of this run's own: a map left by another user's run would refuse to be replaced.
    const std::string path = ::testing::TempDir() + "tessaly-map-" + std::to_string(getpid()) + ".png";
    ASSERT_EQ(cli::WriteVolumeMapPng(path, model, "test", 0), "");
    const Picture picture = Read(path);
    unlink(path.c_str());
    ASSERT_EQ(picture.width, 128u * 7 + 1);
    const auto cellPixel = [](unsigned cell) { return std::pair{(cell % 128) * 7 + 3, (cell / 128) * 7 + 3}; };
    const struct {
        unsigned cell;
        MapKind kind;
    } cells[] = {{0, MapKind::Metadata},
                 {2, MapKind::OtherData},
                 {5, MapKind::Fragmented},
                 {60, MapKind::Free},
                 {149, MapKind::Free}};
    for (const auto& c : cells) {
        const auto [x, y] = cellPixel(c.cell);
        EXPECT_TRUE(picture.At(x, y) == KindColor(c.kind)) << "cell " << c.cell;
    }
    // Half of it fragmented: drawn as the window draws it, neither free nor wholly red.
    const auto [halfX, halfY] = cellPixel(100);
    EXPECT_TRUE(picture.At(halfX, halfY) == CellColor(model, 100));
    EXPECT_FALSE(picture.At(halfX, halfY) == KindColor(MapKind::Fragmented));
    EXPECT_FALSE(picture.At(halfX, halfY) == KindColor(MapKind::Free));
    const auto [x, y] = cellPixel(150);
    EXPECT_TRUE(picture.At(x, y) == (MapColor{0xff, 0xff, 0xff})) << "no cell after the last one";
    EXPECT_TRUE(picture.At(0, 0) == (MapColor{0xff, 0xff, 0xff})) << "the gap around the cells";
    for (const char* text :
         {"Block size: 4,096 bytes\n", "Blocks: 300\n", "Fragmented entries' blocks: 3\n", "Blocks per cell: 2\n",
          "#d02a2a: fragmented entries' data\n", "The whole layout, as the file system reports it."}) {
        EXPECT_NE(picture.description.find(text), std::string::npos) << text << "\n" << picture.description;
    }
    EXPECT_NE(cli::WriteVolumeMapPng("/nonexistent-folder/map.png", model, "test", 0), "");
}

// The command line as root and through setpriv as an ordinary user: ext4 and xfs tell their whole
// layout to both here; btrfs's trees tell it to root alone, so to the user only the analysed
// entries are drawn.
TEST(VolumeMapPng, ReportWritesTheMapOfRealFileSystems) {
    TESSALY_REQUIRE_ROOT();
    for (const std::string type : {"ext4", "xfs", "btrfs"}) {
        SCOPED_TRACE(type);
        if (!testing::HasTool("mkfs." + type)) continue;
        std::string why;
        auto fs = testing::LoopFs::Make(
            type, 300, type == "ext4" ? std::vector<std::string>{"-b", "4096"} : std::vector<std::string>{}, "", &why);
        ASSERT_NE(fs, nullptr) << why;
        // A folder the ordinary user can read all of (lost+found is root's).
        ASSERT_EQ(mkdir(fs->path("data").c_str(), 0755), 0);
        ASSERT_TRUE(testing::MakeFragmentedFile(fs->path("data/scattered.bin"), 25));
        const std::string base = fs->root().substr(0, fs->root().rfind('/', fs->root().size() - 2));
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
        char folder[] = "/tmp/tessaly-map-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        ASSERT_EQ(chmod(folder, 0777), 0);
        for (const bool ordinary : {false, true}) {
            SCOPED_TRACE(ordinary ? "ordinary user" : "root");
            const std::string png = std::string(folder) + (ordinary ? "/user.png" : "/root.png");
            const std::string command =
                std::string(ordinary ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "") +
                TESSALY_REPORT_PROGRAM + " --volume-map " + png + " " + fs->path("data") + " > /dev/null";
            ASSERT_EQ(testing::Run(command), 0) << command;
            const Picture picture = Read(png);
            EXPECT_GT(picture.width, 0u);
            EXPECT_NE(picture.description.find("Fragmented entries' blocks: 25\n"), std::string::npos)
                << picture.description;
            const char* source = type == "btrfs" && ordinary ? "reading the whole layout needs administrator rights"
                                                             : "The whole layout, as the file system reports it.";
            EXPECT_NE(picture.description.find(source), std::string::npos) << picture.description;
            std::remove(png.c_str());
        }
        EXPECT_NE(testing::Run(std::string(TESSALY_REPORT_PROGRAM) + " --volume-map " + folder + "/x.png " +
                               fs->root() + " /tmp > /dev/null 2>&1"),
                  0)
            << "one FOLDER only";
        rmdir(folder);
    }
}

}  // namespace
}  // namespace tessaly
