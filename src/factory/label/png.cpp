#include "label/png.h"

#include "label/layout.h"

#include <cstdint>
#include <string_view>
#include <vector>
#include <zlib.h>

// The PNG written here rather than by cairo's writer, which hands libpng
// 32-bit RGB rows that libpng filters five ways each and deflates: about
// 115 million instructions a label, 10 ms on a PC and ten times that on a
// station's ARM board. The label holds only black, white and the grey of
// antialiased text, so one grey byte a dot carries it all; each row is
// filtered against the row above ("Up"), which makes the blank rows and
// the repeated rows of the code's modules runs of zeros. Deflated at its
// fastest level, the label is about 13 KB (10 KB at the default level,
// which takes three times as long): 2 ms a label, most of it drawing.

namespace {

std::string bigEndian32(std::uint32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
    return out;
}

// Appends a PNG chunk: length, type, data, and the CRC of type and data.
void appendChunk(std::string& png, std::string_view type, std::string_view data)
{
    png += bigEndian32(static_cast<std::uint32_t>(data.size()));
    const std::size_t typeAt = png.size();
    png.append(type);
    png.append(data);
    const auto* crcFrom = reinterpret_cast<const Bytef*>(png.data() + typeAt);
    png += bigEndian32(
        static_cast<std::uint32_t>(crc32(0, crcFrom, static_cast<uInt>(png.size() - typeAt))));
}

// The surface's dots (cairo's RGB24: one native 32-bit word a dot, 0xRRGGBB)
// as PNG scanlines of 8-bit grey, each led by its filter type.
std::string greyScanlines(const unsigned char* data, int width, int height, int stride)
{
    const auto w = static_cast<std::size_t>(width);
    std::string lines((w + 1) * static_cast<std::size_t>(height), '\0');
    std::vector<unsigned char> above(w, 0);
    std::vector<unsigned char> row(w);
    for (int y = 0; y < height; ++y) {
        const auto* dots =
            reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint32_t dot = dots[x];
            const unsigned r = (dot >> 16) & 0xff;
            const unsigned g = (dot >> 8) & 0xff;
            const unsigned b = dot & 0xff;
            // Luma in the proportions of ITU-R BT.601, in 256ths, whose
            // weights add up to 256: a grey (r == g == b) comes out as
            // it went in.
            row[x] = static_cast<unsigned char>((77 * r + 150 * g + 29 * b + 128) >> 8);
        }
        char* line = lines.data() + static_cast<std::size_t>(y) * (w + 1);
        line[0] = 2; // filter type Up
        for (std::size_t x = 0; x < w; ++x)
            line[x + 1] = static_cast<char>(static_cast<unsigned char>(row[x] - above[x]));
        above.swap(row);
    }
    return lines;
}

Result<std::string> deflateAll(const std::string& in)
{
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    std::string out(size, '\0');
    const int status = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                                 reinterpret_cast<const Bytef*>(in.data()),
                                 static_cast<uLong>(in.size()), Z_BEST_SPEED);
    if (status == Z_MEM_ERROR)
        return Error("drawing the label: out of memory");
    if (status != Z_OK)
        return Error("drawing the label: compressing the PNG failed");
    out.resize(size);
    return out;
}

} // namespace

// PNG has no fixed resolution; a pHYs chunk right after the header tells
// viewers and print dialogs the dots per metre, so the label prints at
// 60 x 30 mm.
Result<std::string> encodePNG(const unsigned char* data, int width, int height, int stride)
{
    auto compressed = deflateAll(greyScanlines(data, width, height, stride));
    if (!compressed)
        return compressed.error();
    std::string png = "\x89PNG\r\n\x1a\n";
    // Width, height, 8 bits a dot, colour type 0 (grey), deflate,
    // adaptive filtering, no interlace.
    appendChunk(png, "IHDR",
                bigEndian32(static_cast<std::uint32_t>(width)) +
                    bigEndian32(static_cast<std::uint32_t>(height)) +
                    std::string("\x08\x00\x00\x00\x00", 5));
    constexpr std::uint32_t kDotsPerMetre = kRasterDotsPerMm * 1000;
    appendChunk(png, "pHYs",
                bigEndian32(kDotsPerMetre) + bigEndian32(kDotsPerMetre) + std::string("\x01", 1));
    appendChunk(png, "IDAT", compressed.value());
    appendChunk(png, "IEND", {});
    return png;
}
