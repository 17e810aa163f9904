// The shipped programs' version resource and icon, read back as Explorer reads them.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// LoadLibraryExW searches its standard directories for a relative path and needs backslashes.
// GetFullPathNameW resolves the build's path against the current directory and converts the
// slashes, so both tests open the same file.
std::wstring Program() {
  wchar_t full[MAX_PATH] = {};
  ::GetFullPathNameW(fs::path(ORBIKA_RESOURCE_PROGRAM).wstring().c_str(), MAX_PATH, full, nullptr);
  return full;
}

#pragma pack(push, 2)
// Packed to 2 bytes an entry takes 4 + 4 + 4 + 2 = 14 bytes, as in the resource. Default packing
// would pad it to 16, and entries after the first would be read from the wrong offset.
struct GroupEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
struct GroupHeader {
  WORD reserved, type, count;
};
#pragma pack(pop)

TEST(ProgramResourceTest, VersionResourceNamesTheProductAndItsVersion) {
  const std::wstring program = Program();
  DWORD ignored = 0;
  // The size is 0 when the program has no version resource, which leaves the vector empty for the
  // check below.
  std::vector<char> info(::GetFileVersionInfoSizeW(program.c_str(), &ignored));
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(::GetFileVersionInfoW(program.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
  const auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    // The table is picked by language and code page: 0409 is US English, 04B0 is 1200, Unicode.
    // Strings under another pair are not found and read as empty.
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length)) return std::wstring();
    // The length counts the terminating NUL. Without the test for 0, the unsigned subtraction
    // would wrap to a huge size.
    return std::wstring(value, length > 0 ? length - 1 : 0);
  };
  const std::wstring version = fs::path(ORBIKA_VERSION).wstring();
  EXPECT_EQ(text(L"ProductName"), L"Orbika Agent");
  EXPECT_EQ(text(L"ProductVersion"), version);
  EXPECT_EQ(text(L"FileVersion"), version);
  EXPECT_EQ(text(L"OriginalFilename"), fs::path(program).filename().wstring());

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // Each DWORD holds two 16-bit parts: 1.2.3 is 0x00010002 in MS and 0x00030000 in LS. The fourth
  // part is left out, so the version must be exactly three plain numbers.
  const std::wstring numbers = std::to_wstring(HIWORD(fixed->dwFileVersionMS)) + L"." +
                               std::to_wstring(LOWORD(fixed->dwFileVersionMS)) + L"." +
                               std::to_wstring(HIWORD(fixed->dwFileVersionLS));
  EXPECT_EQ(numbers, version);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST(ProgramResourceTest, IconHoldsEverySizeAsA32BitImage) {
  // Mapped as data, the program's code does not run and its imports are not loaded.
  HMODULE module =
      ::LoadLibraryExW(Program().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  HRSRC group = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr);
  const auto* header = static_cast<const GroupHeader*>(::LockResource(::LoadResource(module, group)));
  ASSERT_NE(header, nullptr);
  const auto* entries = reinterpret_cast<const GroupEntry*>(header + 1);
  std::vector<int> sides;
  for (WORD i = 0; i < header->count; ++i) {
    // A byte cannot hold 256, so the icon format writes that width as 0.
    sides.push_back(entries[i].width == 0 ? 256 : entries[i].width);
    EXPECT_EQ(entries[i].bits, 32);
    EXPECT_NE(::FindResourceW(module, MAKEINTRESOURCEW(entries[i].id), MAKEINTRESOURCEW(3)), nullptr);
  }
  EXPECT_EQ(sides, (std::vector<int>{16, 32, 48, 64, 256}));
  // The shell's own loader finds a small icon of the program.
  HICON small = nullptr;
  EXPECT_EQ(::ExtractIconExW(Program().c_str(), 0, nullptr, &small, 1), 1u);
  if (small != nullptr) ::DestroyIcon(small);
  ::FreeLibrary(module);
}

}  // namespace
