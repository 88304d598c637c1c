// The user's Downloads folder from the system: an absolute path under the profile that
// can be made, and a folder the user moved (to a name with accents) followed as is.
#include "platform/downloads_folder.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace molavestra {
namespace {

namespace fs = std::filesystem;

// Reads into a buffer of MAX_PATH * 2 wide characters; GetEnvironmentVariableW returns 0 when the
// variable is unset, and a length at least the buffer size when it does not fit, and both give an
// empty string, which the test below treats as a failed assertion.
std::wstring environment_value(const wchar_t* name) {
  wchar_t value[MAX_PATH * 2];
  const DWORD length = GetEnvironmentVariableW(name, value, static_cast<DWORD>(std::size(value)));
  return length == 0 || length >= std::size(value) ? std::wstring() : std::wstring(value, length);
}

TEST(DownloadsFolderWin32, AnAbsoluteFolderUnderTheProfileThatCanBeMade) {
  const auto folder = user_downloads_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(folder->is_absolute()) << folder->string();
  const fs::path profile = environment_value(L"USERPROFILE");
  ASSERT_FALSE(profile.empty());
  const fs::path relative = folder->lexically_relative(profile);
  EXPECT_FALSE(relative.empty() || *relative.begin() == "..") << folder->string() << " not under " << profile.string();
  std::error_code error;
  fs::create_directories(*folder, error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_TRUE(fs::is_directory(*folder));
}

// Where the Explorer settings keep a moved Downloads folder for this user.
constexpr const wchar_t* kShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr const wchar_t* kDownloadsValue = L"{374DE290-123F-4565-9164-39C4925E467B}";

// Sets the user's Downloads setting for the life of the object, then puts the old one back.
class MovedDownloads {
 public:
  explicit MovedDownloads(const std::wstring& folder) {
    // If the key cannot be opened or created, key_ stays null, so the destructor restores nothing
    // and set() stays false.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kShellFolders, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                        nullptr) != ERROR_SUCCESS) {
      key_ = nullptr;
      return;
    }
    DWORD type = 0;
    wchar_t old[MAX_PATH * 2];
    DWORD size = sizeof old;
    // The old data and its type are kept before the overwrite so the destructor can put back
    // exactly what was there; with no old value, old_ stays empty and the value is deleted
    // instead.
    if (RegQueryValueExW(key_, kDownloadsValue, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS) {
      old_ = std::wstring(old, size / sizeof(wchar_t));
      old_type_ = type;
    }
    // The size counts the terminating null, so the stored string is complete.
    set_ = RegSetValueExW(key_, kDownloadsValue, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                          static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  ~MovedDownloads() {
    if (!key_) return;
    if (old_) {
      RegSetValueExW(key_, kDownloadsValue, 0, old_type_, reinterpret_cast<const BYTE*>(old_->data()),
                     static_cast<DWORD>(old_->size() * sizeof(wchar_t)));
    } else {
      RegDeleteValueW(key_, kDownloadsValue);
    }
    RegCloseKey(key_);
  }
  // Copying is deleted so that the key is restored and closed only once.
  MovedDownloads(const MovedDownloads&) = delete;
  MovedDownloads& operator=(const MovedDownloads&) = delete;
  bool set() const { return set_; }

 private:
  HKEY key_ = nullptr;
  std::optional<std::wstring> old_;
  DWORD old_type_ = REG_EXPAND_SZ;
  bool set_ = false;
};

TEST(DownloadsFolderWin32, AFolderTheUserMovedIsFollowedWithItsAccents) {
  test::TempDir tmp;
  const fs::path moved = tmp.path() / L"T\u00e9l\u00e9chargements \u00e9t\u00e9";
  fs::create_directories(moved);
  MovedDownloads setting(moved.wstring());
  ASSERT_TRUE(setting.set());
  const auto folder = user_downloads_folder();
  ASSERT_TRUE(folder.has_value());
  // Comparing the wide strings checks that the accented name comes back unchanged, not only that
  // it names the same folder, which fs::equivalent checks next.
  EXPECT_EQ(folder->wstring(), moved.wstring());
  EXPECT_TRUE(fs::equivalent(*folder, moved));
}

}  // namespace
}  // namespace molavestra
