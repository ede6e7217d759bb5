// SPDX-License-Identifier: GPL-2.0-or-later
#include "cli/volume_map_png.h"

#include <fcntl.h>
#include <unistd.h>

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "text/map_legend.h"
#include "text/text.h"

namespace tessaly::cli {

namespace {
// Renders a volume map model as an RGB PNG, a grid of colored cells above a strip of color
// swatches, and describes the same map in plain text. The path overload opens the file and hands
// its descriptor to the other one, which does the drawing. The text from VolumeMapLegendText is
// stored in the PNG before the pixel rows. Drawn filters the swatch table for both the text and
// the strip, so they name the same colors in the same order. Failures come back as a message, and
// an empty string means success.
constexpr int kGap = 1;
// Distance from one cell's left or top edge to the next: 6 pixels of cell and 1 of gap make 7.
constexpr int kPitch = kMapCellPixels + kGap;
constexpr MapColor kBackground{0xff, 0xff, 0xff};

struct Swatch {
    MapKind kind;
    const char* name;
};
// The order here sets both the order of the legend's lines and that of the swatches from left to
// right, so the nth color line describes the nth swatch.
constexpr Swatch kSwatches[] = {
    {MapKind::Fragmented, "fragmented entries' data"},
    {MapKind::OtherData, "other file data"},
    {MapKind::Metadata, "file-system metadata"},
    {MapKind::Free, "free space"},
    {MapKind::Unknown, "not known"},
};

// Without the kernel's layout, only the entries' places and what is not known.
bool Drawn(const VolumeMapModel& model, MapKind kind) {
    // Four kinds pass with the kernel's layout, two without it.
    if (model.Source() == MapSource::Kernel) return kind != MapKind::Unknown;
    return kind == MapKind::Fragmented || kind == MapKind::Unknown;
}

std::string Hex(MapColor color) {
    // Exactly a "#", six hex digits and the closing NUL; white gives "#ffffff".
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", color.red, color.green, color.blue);
    return text;
}

// Three bytes per pixel, so x = 2 fills bytes 6 to 8. Nothing is checked here: callers keep x from
// 0 to below the image's width.
void Put(std::vector<png_byte>& row, int x, MapColor color) {
    row[static_cast<size_t>(x) * 3] = color.red;
    row[static_cast<size_t>(x) * 3 + 1] = color.green;
    row[static_cast<size_t>(x) * 3 + 2] = color.blue;
}

// Releases libpng's structures and then the stream on every return. The members start null so that
// it can be left at any stage of the setup.
struct Writer {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
    ~Writer() {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        if (file) std::fclose(file);
    }
};
}  // namespace

std::string VolumeMapLegendText(const VolumeMapModel& model, int kernelError) {
    const MapLegend figures = LegendFigures(model);
    std::string text = "Block size: " + figures.blockSize + " bytes\nBlocks: " + figures.blocks +
                       "\nFree: " + figures.free + "\nFragmented entries' blocks: " + figures.fragmented + "\n";
    std::string perCell;
    text += "Blocks per cell: " + FormatThousands(model.BlocksPerCell(), perCell) + "\n";
    for (const Swatch& swatch : kSwatches) {
        if (Drawn(model, swatch.kind)) text += Hex(KindColor(swatch.kind)) + ": " + swatch.name + "\n";
    }
    if (model.Source() == MapSource::Kernel) {
        text += "The whole layout, as the file system reports it.\n";
    } else {
        // kernelError matters only on this branch; a value other than EPERM or EACCES, 0 included,
        // gives the second reason.
        text += std::string("Only what the analysis found is drawn: the places of the fragmented entries (") +
                (kernelError == EPERM || kernelError == EACCES ? "reading the whole layout needs administrator rights"
                                                               : "this file system does not report its layout") +
                ").\n";
    }
    return text;
}

std::string WriteVolumeMapPng(const std::string& path, const VolumeMapModel& model, const std::string& title,
                              int kernelError) {
    // O_TRUNC empties an existing file at once, so a failure further on does not bring its old
    // contents back.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::strerror(errno);
    return WriteVolumeMapPng(fd, model, title, kernelError);
}

std::string WriteVolumeMapPng(int fd, const VolumeMapModel& model, const std::string& title, int kernelError) {
    Writer writer;
    writer.file = fdopen(fd, "wb");
    if (!writer.file) {
        // Kept before close, which may change errno. Until fdopen succeeds no stream owns the
        // descriptor, so it has to be closed by hand.
        const int error = errno;
        close(fd);
        return std::strerror(error);
    }
    writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (writer.png) writer.info = png_create_info_struct(writer.png);
    // info also stays null when the write structure could not be made, so one test covers both.
    if (!writer.info) return "out of memory";
    const uint32_t cells = model.Cells();
    // Rounded up, so a partly filled last row counts: 129 cells take 2 rows, 128 take 1.
    const int rows = static_cast<int>((cells + kMapColumns - 1) / kMapColumns);
    const int width = kMapColumns * kPitch + kGap;
    const int mapHeight = rows * kPitch + kGap;
    // A swatch 12 pixels high with a margin of 7 above and below, 26 rows in all.
    const int legendHeight = kMapCellPixels * 2 + 2 * kPitch;
    const int height = mapHeight + legendHeight;
    std::vector<png_byte> row(static_cast<size_t>(width) * 3);
    const std::string legend = VolumeMapLegendText(model, kernelError);
    std::string software = "tessaly-report";
    // The swatches of the colors the map can use, in the legend's order.
    std::vector<MapKind> drawn;
    for (const Swatch& swatch : kSwatches) {
        if (Drawn(model, swatch.kind)) drawn.push_back(swatch.kind);
    }
    // Everything with a destructor is made before: a long jump would skip what is made after.
    if (setjmp(png_jmpbuf(writer.png))) return "the PNG could not be written";
    png_init_io(writer.png, writer.file);
    png_set_IHDR(writer.png, writer.info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_text texts[3] = {};
    texts[0].compression = PNG_TEXT_COMPRESSION_NONE;
    texts[0].key = const_cast<char*>("Title");
    texts[0].text = const_cast<char*>(title.c_str());
    texts[1].compression = PNG_TEXT_COMPRESSION_NONE;
    texts[1].key = const_cast<char*>("Description");
    texts[1].text = const_cast<char*>(legend.c_str());
    texts[2].compression = PNG_TEXT_COMPRESSION_NONE;
    texts[2].key = const_cast<char*>("Software");
    texts[2].text = software.data();
    // Set before png_write_info, which puts the text chunks ahead of the image data.
    png_set_text(writer.png, writer.info, texts, 3);
    png_write_info(writer.png, writer.info);

    // Row by row: memory is one row of pixels whatever the map's size.
    for (int y = 0; y < mapHeight; ++y) {
        // The buffer is reused, so it is cleared each time; otherwise the cells' colors would run
        // on into the gap rows.
        for (int x = 0; x < width; ++x) Put(row, x, kBackground);
        const int inCell = y % kPitch;
        // Row 0 of each pitch is gap. For example y = 8 gives inCell 1 and cellRow 1, the first
        // pixel row of the second row of cells.
        if (inCell >= kGap) {
            const int cellRow = y / kPitch;
            for (int column = 0; column < kMapColumns; ++column) {
                const uint64_t cell = static_cast<uint64_t>(cellRow) * kMapColumns + static_cast<uint64_t>(column);
                // Past the last cell, the rest of the row stays background.
                if (cell >= cells) break;
                // As the window draws it: by the share of the cell fragmented data holds.
                const MapColor color = CellColor(model, static_cast<uint32_t>(cell));
                for (int px = 0; px < kMapCellPixels; ++px) Put(row, column * kPitch + kGap + px, color);
            }
        }
        png_write_row(writer.png, row.data());
    }
    for (int y = 0; y < legendHeight; ++y) {
        for (int x = 0; x < width; ++x) Put(row, x, kBackground);
        if (y >= kPitch && y < kPitch + 2 * kMapCellPixels) {
            for (size_t i = 0; i < drawn.size(); ++i) {
                // Swatches start 56 pixels apart, at x = 7, 63, 119 and 175.
                const int left = kPitch + static_cast<int>(i) * 8 * kPitch;
                for (int px = 0; px < 2 * kMapCellPixels && left + px < width; ++px) {
                    Put(row, left + px, KindColor(drawn[i]));
                }
            }
        }
        // Both loops together must write exactly the height declared in the header.
        png_write_row(writer.png, row.data());
    }
    png_write_end(writer.png, writer.info);
    // Buffered bytes may reach the file only now, so a full disk can first show here or at fclose.
    if (std::fflush(writer.file) != 0 || std::ferror(writer.file)) return std::strerror(errno);
    const int closed = std::fclose(writer.file);
    // The stream is gone even when fclose fails; cleared, it is not closed again by the
    // destructor.
    writer.file = nullptr;
    if (closed != 0) return std::strerror(errno);
    return {};
}

}  // namespace tessaly::cli
