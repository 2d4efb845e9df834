// The icon group as Windows sees it in an executable that links the resource script.
#include "tests/resources/IconSet.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

using namespace icontest;

namespace {

// A resource of this executable, as bytes; empty when missing.
std::vector<uint8_t> ownResource(LPCWSTR name, LPCWSTR type)
{
    HRSRC found = FindResourceW(nullptr, name, type);
    if (!found)
        return {};
    HGLOBAL loaded = LoadResource(nullptr, found);
    const auto* data = static_cast<const uint8_t*>(LockResource(loaded));
    // The locked pointer refers to memory of the loaded module, so the bytes are copied out and
    // nothing is freed. The size comes from the find handle, not from the loaded one.
    return data ? std::vector<uint8_t>(data, data + SizeofResource(nullptr, found)) : std::vector<uint8_t>();
}

}  // namespace

TEST(IconResource, GroupHundredAndOneHoldsEveryWindowsSizeAtEveryDepth)
{
    const std::vector<uint8_t> group = ownResource(MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(14));   // RT_GROUP_ICON
    std::vector<Entry> entries;
    std::string why;
    // The stride is 14 because a group entry ends in a 2-byte icon id where a file entry has a
    // 4-byte offset.
    ASSERT_TRUE(readDirectory(group.data(), group.size(), 14, entries, why)) << why;

    std::set<Image> found;
    for (const Entry& e : entries) {
        const std::vector<uint8_t> icon = ownResource(MAKEINTRESOURCEW(e.offsetOrId), MAKEINTRESOURCEW(3));   // RT_ICON
        // A missing icon comes back as an empty vector, so it normally fails here; an entry
        // stating 0 bytes would pass and then fail in imageHeader, which needs 40.
        ASSERT_EQ(icon.size(), e.bytes) << "icon " << e.offsetOrId;
        Image stated;
        ASSERT_TRUE(imageHeader(icon.data(), icon.size(), stated)) << "icon " << e.offsetOrId;
        EXPECT_EQ(stated, Image(e.width, e.bits));
        found.insert({e.width, e.bits});
    }
    // The set hides repeats, so the entry count is compared too: nine entries with one duplicate
    // would still give the right eight images.
    EXPECT_EQ(entries.size(), expectedImages().size());
    EXPECT_EQ(found, expectedImages());

    // Windows picks from the group by size and depth: each wanted one must be an exact match.
    for (const Image& wanted : expectedImages()) {
        // Without LR_SHARED the handle belongs to the caller, hence the DestroyIcon below.
        HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(101), IMAGE_ICON,
                                                   wanted.first, wanted.first, LR_DEFAULTCOLOR));
        EXPECT_NE(icon, nullptr) << wanted.first << " px";
        if (icon)
            DestroyIcon(icon);
    }
}

TEST(IconResource, ManifestAsksForNoElevation)
{
    const std::vector<uint8_t> manifest = ownResource(MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));   // RT_MANIFEST
    const std::string text(manifest.begin(), manifest.end());
    // A missing manifest gives empty text, so it fails here as well.
    EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos) << text;
}

TEST(VersionResource, NamesTheProjectVersionAsNumbersAndText)
{
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    ASSERT_GT(size, 0u) << "no version resource";
    std::vector<uint8_t> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The pointer returned lies inside info, which must therefore outlive every use of fixed and
    // of the strings queried below.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each DWORD packs two 16-bit parts, high word first. With MS 0x00010002 and LS 0x00030000
    // this gives "1.2.3"; the fourth part, the low word of LS, is left out.
    const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numbers, KELVANE_VERSION);

    // 040904B0 names the string table: language 0409 (US English) and code page 04B0 (1200,
    // Unicode).
    for (const wchar_t* key : {L"\\StringFileInfo\\040904B0\\ProductVersion", L"\\StringFileInfo\\040904B0\\FileVersion"}) {
        wchar_t* text = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&text), &length));
        const std::wstring wide(text);
        // Narrowing character by character is enough for the ASCII digits and dots of a version.
        EXPECT_EQ(std::string(wide.begin(), wide.end()), KELVANE_VERSION);
    }
    wchar_t* product = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductName", reinterpret_cast<void**>(&product), &length));
    EXPECT_EQ(std::wstring(product), L"Kelvane");
}
