#pragma once
// The images the Windows icon group must hold, and the reading of an icon directory (the ICO
// file's, or the resource's group directory: the same fields at a different stride).

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace icontest {

// (pixels, bits per pixel)
using Image = std::pair<int, int>;

inline std::set<Image> expectedImages()
{
    return {{16, 4}, {16, 8}, {16, 32}, {32, 4}, {32, 8}, {32, 32}, {48, 8}, {48, 32}};
}

inline uint16_t word(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t dword(const uint8_t* p)
{
    return static_cast<uint32_t>(word(p)) | static_cast<uint32_t>(word(p + 2)) << 16;
}

struct Entry {
    int width = 0;    // 0 in the directory means 256
    int height = 0;
    int colours = 0;  // palette size, 0 for 8 bits and more
    int planes = 0;
    int bits = 0;
    uint32_t bytes = 0;
    uint32_t offsetOrId = 0;   // file: offset of the image; resource group: the icon's id
};

// Header: reserved 0, type 1 (icon), count; then count entries of entryStride bytes
// (16 in a file, 14 in a resource group).
inline bool readDirectory(const uint8_t* data, size_t size, size_t entryStride, std::vector<Entry>& entries,
                          std::string& why)
{
    if (size < 6) {
        why = "shorter than the header";
        return false;
    }
    if (word(data) != 0 || word(data + 2) != 1) {
        why = "not an icon directory";
        return false;
    }
    const size_t count = word(data + 4);
    if (size < 6 + count * entryStride) {
        why = "directory cut short";
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* e = data + 6 + i * entryStride;
        Entry entry;
        entry.width = e[0] ? e[0] : 256;
        entry.height = e[1] ? e[1] : 256;
        entry.colours = e[2];
        entry.planes = word(e + 4);
        entry.bits = word(e + 6);
        entry.bytes = dword(e + 8);
        entry.offsetOrId = entryStride == 16 ? dword(e + 12) : word(e + 12);
        entries.push_back(entry);
    }
    return true;
}

// The size and depth an image's own header states: a BITMAPINFOHEADER (height doubled for the mask).
inline bool imageHeader(const uint8_t* image, size_t size, Image& stated)
{
    if (size < 40 || dword(image) != 40)
        return false;
    stated = {static_cast<int>(dword(image + 4)), word(image + 14)};
    return static_cast<int>(dword(image + 8)) == 2 * stated.first;
}

}  // namespace icontest
