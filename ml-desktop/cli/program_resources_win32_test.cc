// marrowlark-cli.exe carries what Windows reads from the program file itself:
// the application manifest (UTF-8 as the process code page, paths past
// MAX_PATH), the version information Explorer shows, and the icon.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ml::desktop {
namespace {

std::wstring widen(const std::string& s) {
  std::wstring w(s.size(), L'\0');
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), int(w.size()));
  w.resize(size_t(n));
  return w;
}

// The bytes of resource `id` of type `type`; empty when there is none.
std::string_view resource(HMODULE module, LPCWSTR type, WORD id) {
  HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(id), type);
  if (found == nullptr) return {};
  HGLOBAL loaded = ::LoadResource(module, found);
  if (loaded == nullptr) return {};
  return std::string_view(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(module, found));
}

std::string_view as_bytes(std::wstring_view text) {
  return std::string_view(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

TEST(ProgramResourcesTest, ManifestVersionAndIcon) {
  HMODULE program = ::LoadLibraryExW(widen(ML_CLI_PATH).c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(program, nullptr) << ::GetLastError();

  const std::string_view manifest = resource(program, MAKEINTRESOURCEW(24), 1);  // RT_MANIFEST
  EXPECT_NE(manifest.find("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">"
                          "UTF-8</activeCodePage>"),
            std::string_view::npos)
      << manifest;
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">"
                          "true</longPathAware>"),
            std::string_view::npos);

  const std::string_view version = resource(program, MAKEINTRESOURCEW(16), 1);  // RT_VERSION
  const uint32_t signature = 0xFEEF04BD;  // VS_FIXEDFILEINFO's
  EXPECT_NE(version.find(std::string_view(reinterpret_cast<const char*>(&signature), 4)), std::string_view::npos);
  for (const std::wstring& value :
       {std::wstring(L"ProductVersion"), widen(ML_VERSION), std::wstring(L"marrowlark-cli.exe")})
    EXPECT_NE(version.find(as_bytes(value)), std::string_view::npos);

  EXPECT_FALSE(resource(program, MAKEINTRESOURCEW(14), 1).empty());  // RT_GROUP_ICON
  ::FreeLibrary(program);
}

}  // namespace
}  // namespace ml::desktop
