// The icon group the build makes from the one picture, read back from the ICO file.
#include "tests/resources/IconSet.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

using namespace icontest;

// Reads the built ICO file whole into memory, parses its directory with the 16-byte stride of a
// file, then checks each entry against the header of the image it points to. The set of sizes and
// depths found must equal expectedImages(), and a failed insert exposes a duplicate.
TEST(IconFile, HoldsEveryWindowsSizeAtEveryDepthOnce)
{
    std::ifstream in(KELVANE_ICO, std::ios::binary);
    ASSERT_TRUE(in) << KELVANE_ICO;
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Entry> entries;
    std::string why;
    ASSERT_TRUE(readDirectory(file.data(), file.size(), 16, entries, why)) << why;
    ASSERT_EQ(entries.size(), expectedImages().size());

    std::set<Image> found;
    for (const Entry& e : entries) {
        EXPECT_EQ(e.width, e.height);
        EXPECT_EQ(e.planes, 1);
        EXPECT_EQ(e.colours, e.bits == 4 ? 16 : 0);
        // The sum is widened to 64 bits because a 32-bit offset plus length could wrap and pass.
        // It must hold before the next step reads through the offset.
        ASSERT_LE(uint64_t{e.offsetOrId} + e.bytes, file.size()) << "image outside the file";
        Image stated;
        ASSERT_TRUE(imageHeader(file.data() + e.offsetOrId, e.bytes, stated)) << e.width << " px";
        EXPECT_EQ(stated, Image(e.width, e.bits)) << "the image's header disagrees with the directory";
        EXPECT_TRUE(found.insert({e.width, e.bits}).second) << e.width << " px at " << e.bits << " bits twice";
    }
    EXPECT_EQ(found, expectedImages());
}
