// The launcher's resources as Windows reads them: the version block, the manifest and the icon.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/launch/win32/launch_files.h"

namespace {

// The order counts: entry i of the icon group is checked against element i here.
// IconGroupOfSevenPngImages spells the count as a literal 7, so a size added or removed must be
// changed there too.
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};
const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

#pragma pack(push, 2)
// An entry of an icon group resource.
struct GroupIconEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bits;
    DWORD bytes;
    // Resource id of the RT_ICON image that this entry describes; the icon test passes it to
    // resource().
    WORD id;
};
#pragma pack(pop)
// The fields take 4 + 4 + 4 + 2 = 14 bytes. Default alignment would pad the struct to 16, and each
// entry after the first would be read from the wrong offset.
static_assert(sizeof(GroupIconEntry) == 14, "the resource's own layout");

// PNG stores its numbers high byte first: 00 00 01 00 gives 256. The casts come before the shifts
// so that a high top byte is not shifted into the sign of an int.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

class LauncherResources : public testing::Test {
  protected:
    void SetUp() override {
        // Mapped for its resources only: none of the launcher's code runs.
        module_ = LoadLibraryExW(test_launcher_exe().c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        // A fatal failure here skips the test body but still runs TearDown, which therefore checks
        // for null.
        ASSERT_NE(module_, nullptr) << "error " << GetLastError();
    }
    void TearDown() override {
        if (module_) FreeLibrary(module_);
    }
    // Returns a copy of the resource's bytes, or an empty string if it is not found, so callers
    // assert on the size before reading. The length is passed explicitly because icon data
    // contains zero bytes.
    std::string resource(const wchar_t* type, WORD id) {
        HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), type);
        if (!found) return {};
        HGLOBAL loaded = LoadResource(module_, found);
        const char* data = static_cast<const char*>(LockResource(loaded));
        return data ? std::string(data, SizeofResource(module_, found)) : std::string();
    }
    HMODULE module_ = nullptr;
};

TEST_F(LauncherResources, VersionBlock) {
    std::wstring exe = test_launcher_exe();
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    // VerQueryValueW hands out pointers into this buffer, so it must outlive fixed, translation
    // and each value.
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // Each DWORD packs two 16-bit parts, high one first: 0x00010002 and 0x00030000 together read
    // 1.2.3.0.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00030000u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010002u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00030000u);

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    // The length is in bytes here: one language and code page pair is two WORDs.
    ASSERT_GE(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04B0);

    const std::pair<const wchar_t*, const wchar_t*> strings[] = {
        {L"FileVersion", L"1.2.3"},
        {L"ProductVersion", L"1.2.3"},
        {L"CompanyName", L"QVRA Online"},
        {L"ProductName", L"QVRA Online"},
        {L"InternalName", L"QVRA Online"},
        {L"FileDescription", L"QVRA Online launcher"},
        {L"OriginalFilename", L"QVRA Online.exe"},
    };
    for (const auto& [name, want] : strings) {
        // The table's name is the pair checked above in hex, 0409 then 04B0; if the translation
        // changes, this key must follow.
        std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        wchar_t* value = nullptr;
        ASSERT_TRUE(VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
            << "no " << std::string(name, name + wcslen(name));
        EXPECT_EQ(std::wstring(value), want);
    }
}

TEST_F(LauncherResources, Manifest) {
    std::string manifest = resource(MAKEINTRESOURCEW(24), 1); // RT_MANIFEST
    ASSERT_FALSE(manifest.empty());
    const char* parts[] = {
        "<assemblyIdentity type=\"win32\" name=\"QVRAOnline.Launcher\" version=\"1.0.0.0\" "
        "processorArchitecture=\"amd64\"/>",
        "<description>QVRA Online launcher</description>",
        "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
        "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
        ">true</longPathAware>",
        ">PerMonitorV2</dpiAwareness>",
    };
    // Matched byte for byte, so even a change of spacing or attribute order within a part fails.
    for (const char* part : parts)
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
}

TEST_F(LauncherResources, IconGroupOfSevenPngImages) {
    std::string group = resource(RT_GROUP_ICON, 1);
    ASSERT_GE(group.size(), 6u);
    WORD header[3];
    std::memcpy(header, group.data(), sizeof(header));
    EXPECT_EQ(header[1], 1); // icons, not cursors
    ASSERT_EQ(header[2], 7);
    // 6 + 7 * 14 = 104 bytes. This also keeps the reads in the loop within the group.
    ASSERT_EQ(group.size(), 6 + 7 * sizeof(GroupIconEntry));
    for (int i = 0; i < 7; ++i) {
        GroupIconEntry e;
        std::memcpy(&e, group.data() + 6 + i * sizeof(e), sizeof(e));
        int size = kIconSizes[i];
        SCOPED_TRACE(size);
        EXPECT_EQ(e.width, size & 0xFF); // 256 is written as 0
        EXPECT_EQ(e.height, size & 0xFF);
        EXPECT_EQ(e.bits, 32);
        std::string image = resource(RT_ICON, e.id);
        ASSERT_EQ(image.size(), e.bytes);
        // The 8-byte signature and the whole IHDR chunk (4 length, 4 type, 13 data, 4 checksum)
        // make 33 bytes, which covers the reads up to p[25].
        ASSERT_GT(image.size(), 33u);
        const auto* p = reinterpret_cast<const uint8_t*>(image.data());
        EXPECT_EQ(std::memcmp(p, kPngSignature, 8), 0);
        EXPECT_EQ(std::memcmp(p + 12, "IHDR", 4), 0);
        // The width follows the signature, chunk length and chunk type: 8 + 4 + 4 = 16. The height
        // is the next four bytes.
        EXPECT_EQ(be32(p + 16), static_cast<uint32_t>(size));
        EXPECT_EQ(be32(p + 20), static_cast<uint32_t>(size));
        EXPECT_EQ(p[24], 8); // bits per channel
        EXPECT_EQ(p[25], 6); // RGBA: 32 bits a pixel
    }
}

} // namespace
