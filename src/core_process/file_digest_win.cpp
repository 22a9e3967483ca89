#include "core_process/file_digest_win.hpp"

#include <bcrypt.h>

#include "core_process/file_digest.hpp"
#include "platform/win/text.hpp"

namespace lumenwick {
namespace {

constexpr DWORD SHARING_RETRY_PAUSE_MS = 50;

win::UniqueHandle open_file(const std::string& path, DWORD share) {
  if (path.empty() || path.find('\0') != std::string::npos) return {};
  return win::UniqueHandle(::CreateFileW(win::to_wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | SECURITY_SQOS_PRESENT |
                                             SECURITY_IDENTIFICATION,
                                         nullptr));
}

// A writer that is just finishing (an installer, a virus scanner) gets a moment.
win::UniqueHandle open_denying_writers(const std::string& path) {
  const ULONGLONG give_up = ::GetTickCount64() + SHARING_RETRY_MS;
  for (;;) {
    auto file = open_file(path, FILE_SHARE_READ);
    if (file || ::GetLastError() != ERROR_SHARING_VIOLATION || ::GetTickCount64() >= give_up) return file;
    ::Sleep(SHARING_RETRY_PAUSE_MS);
  }
}

// "C:\" of the volume the open file really lies on, whatever links led there.
std::optional<std::wstring> drive_root_of(HANDLE file) {
  std::wstring name(32768, L'\0');
  const DWORD n = ::GetFinalPathNameByHandleW(file, name.data(), static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
  if (n == 0 || n >= name.size()) return std::nullopt;
  name.resize(n);
  if (name.starts_with(L"\\\\?\\")) name.erase(0, 4);
  if (name.size() < 3 || name[1] != L':' || name[2] != L'\\') return std::nullopt;
  return name.substr(0, 3);
}

bool is_fixed_disk_file_of_core_size(HANDLE file) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return false;
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file, &size) || size.QuadPart > MAX_CORE_FILE_BYTES) return false;
  const auto root = drive_root_of(file);
  return root && ::GetDriveTypeW(root->c_str()) == DRIVE_FIXED;
}

class Sha256 {
 public:
  Sha256() {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      algorithm_ = nullptr;
      return;
    }
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(algorithm_, &hash_, nullptr, 0, nullptr, 0, 0))) hash_ = nullptr;
  }
  ~Sha256() {
    if (hash_ != nullptr) ::BCryptDestroyHash(hash_);
    if (algorithm_ != nullptr) ::BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ready() const { return hash_ != nullptr; }
  bool update(unsigned char* data, ULONG size) { return BCRYPT_SUCCESS(::BCryptHashData(hash_, data, size, 0)); }
  std::string finish_hex() {
    unsigned char digest[32];
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash_, digest, sizeof digest, 0))) return {};
    return to_lower_hex(digest, sizeof digest);
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

// Length of the root of a full path ("C:\\", "\\\\server\\share\\", "\\\\?\\C:\\", "\\\\?\\UNC\\server\\share\\").
std::size_t root_length(const std::wstring& full) {
  std::size_t at = 0;
  bool unc = false;
  if (full.starts_with(L"\\\\?\\UNC\\")) {
    at = 8;
    unc = true;
  } else if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) {
    at = 4;
  } else if (full.starts_with(L"\\\\")) {
    at = 2;
    unc = true;
  }
  if (!unc) return full.size() >= at + 3 && full[at + 1] == L':' ? at + 3 : full.size();
  for (int parts = 0; parts < 2 && at < full.size(); ++parts) {
    const auto slash = full.find(L'\\', at);
    at = slash == std::wstring::npos ? full.size() : slash + 1;
  }
  return at;
}

}  // namespace

bool on_fixed_drive(const std::string& path) {
  return path.size() >= 3 && ::GetDriveTypeW(win::to_wide(path.substr(0, 3)).c_str()) == DRIVE_FIXED;
}

std::optional<std::vector<PinnedFolder>> pin_directories(const std::string& path) {
  std::vector<PinnedFolder> pins;
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  const std::wstring wide = win::to_wide(path);
  std::wstring full(32768, L'\0');
  const DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n == 0 || n >= full.size()) return std::nullopt;
  full.resize(n);
  const std::size_t root = root_length(full);
  win::UniqueHandle root_dir(::CreateFileW(full.substr(0, root).c_str(), READ_CONTROL,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!root_dir) return std::nullopt;
  pins.push_back({full.substr(0, root), std::move(root_dir)});
  for (auto slash = full.find(L'\\', root); slash != std::wstring::npos;
       slash = full.find(L'\\', slash + 1)) {
    // Listing access makes the share mode count; without delete sharing the entry cannot be renamed.
    win::UniqueHandle dir(::CreateFileW(full.substr(0, slash).c_str(), FILE_LIST_DIRECTORY | READ_CONTROL,
                                        FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!dir) return std::nullopt;
    pins.push_back({full.substr(0, slash), std::move(dir)});
  }
  return pins;
}

win::UniqueHandle open_for_verification(const std::string& path) {
  auto file = open_denying_writers(path);
  if (file && !is_fixed_disk_file_of_core_size(file.get())) file.reset();
  return file;
}

std::string file_digest_hex(HANDLE file) {
  Sha256 sha;
  if (!sha.ready()) return {};
  unsigned char block[DIGEST_BLOCK_SIZE];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, block, sizeof block, &n, nullptr)) return {};
    if (n == 0) break;
    if (!sha.update(block, n)) return {};
  }
  return sha.finish_hex();
}

}  // namespace lumenwick
