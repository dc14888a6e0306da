// Resources of PE files read and written as data.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/win/Resources.h"
#include "platform/win/VersionInfo.h"
#include "platform/win/tests/PeFixture.h"

using namespace vorn::win;
using vorn::win::testing::Bytes;

namespace {

// A file that cannot be opened gives an empty vector.
Bytes readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Copies four bytes because `at` need not be aligned. The value is in host order, so it matches
// the file's fields on a little-endian host. The caller must keep at + 4 within the buffer.
std::uint32_t get32(const Bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, &b[at], 4);
    return v;
}

}  // namespace

TEST(PeResources, UpdateAddsReplacesAndDeletesAndKeepsTheRest) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/peres.XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "PE32+" : "PE32");
        const std::filesystem::path file = dir / "t.exe";
        // `plus` also serves as relocAfter: the PE32 file ends with its resources, while in the
        // PE32+ file .reloc follows them and the growing section has a neighbour to deal with.
        vorn::win::testing::writeFile(file.string(), vorn::win::testing::makeFixturePe(plus, plus, true));
        const std::wstring path = file.wstring();
        // 5000 bytes are more than one 0x1000 page, so the resources cannot fit in a single page
        // after the update.
        const Bytes payload(5000, 0x5A);
        for (int round = 0; round < 2; ++round) {  // the second replaces the first
            // FALSE keeps the existing resources, which is why the icon group and the version
            // block are still found below. FALSE in EndUpdateResourceW commits the change instead
            // of discarding it.
            HANDLE u = BeginUpdateResourceW(path.c_str(), FALSE);
            ASSERT_NE(u, nullptr);
            ASSERT_TRUE(UpdateResourceW(u, makeIntResource(RT_RCDATA_ID), makeIntResource(1200), 1033,
                                        const_cast<std::uint8_t*>(payload.data()),
                                        static_cast<DWORD>(payload.size())));
            ASSERT_TRUE(EndUpdateResourceW(u, FALSE));
        }
        const Bytes image = readAll(file);
        HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(m, nullptr);
        // The name comes before the type here, the reverse of UpdateResourceW.
        HRSRC r = FindResourceW(m, makeIntResource(1200), makeIntResource(RT_RCDATA_ID));
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(SizeofResource(m, r), payload.size());
        EXPECT_EQ(std::memcmp(LockResource(LoadResource(m, r)), payload.data(), payload.size()), 0);
        EXPECT_NE(FindResourceW(m, makeIntResource(101), makeIntResource(RT_GROUP_ICON_ID)), nullptr);
        // The type exists but has no entry 7, so the error speaks of the name. After the deletion
        // below it speaks of the type.
        EXPECT_EQ(FindResourceW(m, makeIntResource(7), makeIntResource(RT_RCDATA_ID)), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
        EXPECT_TRUE(FreeLibrary(m));

        // The version block is still read, as data, from the rebuilt file.
        DWORD handle = 0;
        const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
        ASSERT_NE(size, 0u);
        Bytes block(size);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), handle, size, block.data()));
        void* value = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &length));
        VS_FIXEDFILEINFO fixed{};
        std::memcpy(&fixed, value, sizeof fixed);
        EXPECT_EQ(fixed.dwFileVersionMS, 0x00020005u);
        EXPECT_EQ(fixed.dwFileVersionLS, 0x00000007u);

        // A checksum that was set is recomputed.
        const std::size_t opt = get32(image, 0x3C) + 24;
        // The fixture stored 1 at this offset, which is the same in both formats: 0x80 + 24 + 64 =
        // 0xD8.
        EXPECT_NE(get32(image, opt + 64), 1u);

        HANDLE u = BeginUpdateResourceW(path.c_str(), FALSE);
        // Null data with size 0 deletes the entry. It was the last one of its type, so the type
        // has to vanish from the directory too.
        ASSERT_TRUE(
            UpdateResourceW(u, makeIntResource(RT_RCDATA_ID), makeIntResource(1200), 1033, nullptr, 0));
        ASSERT_TRUE(EndUpdateResourceW(u, FALSE));
        m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        EXPECT_EQ(FindResourceW(m, makeIntResource(1200), makeIntResource(RT_RCDATA_ID)), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
        FreeLibrary(m);
    }
    std::filesystem::remove_all(dir);
}

TEST(PeResources, DamagedAndForeignFilesAreRefused) {
    char pattern[] = "/tmp/peres.XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    Bytes good = vorn::win::testing::makeFixturePe(false);
    struct Case {
        const char* what;
        Bytes bytes;
    };
    Bytes loop = good;  // the root directory's first entry points back at the root
    // The headers take 0x400 bytes and .text 0x200, so the resources start here.
    const std::size_t rsrcRaw = 0x600;
    // With four types the first entry's offset is 0x80000030, stored as 30 00 00 80. Clearing the
    // low byte leaves the subdirectory mark and offset 0, the root itself.
    loop[rsrcRaw + 16 + 4] = 0;
    loop[rsrcRaw + 16 + 7] = 0x80;
    // Ends halfway through .text: the headers are whole, but the sections they describe run past
    // the end of the file.
    Bytes cut(good.begin(), good.begin() + 0x500);
    for (const auto& c : {Case{"text", Bytes{'h', 'i'}}, Case{"loop", loop}, Case{"cut", cut}}) {
        SCOPED_TRACE(c.what);
        vorn::win::testing::writeFile((dir / "bad.exe").string(), c.bytes);
        EXPECT_EQ(LoadLibraryExW((dir / "bad.exe").wstring().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE),
                  nullptr);
        EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
        EXPECT_EQ(BeginUpdateResourceW((dir / "bad.exe").wstring().c_str(), FALSE), nullptr);
    }
    std::filesystem::remove_all(dir);
}
