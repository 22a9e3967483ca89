#include "core_process/file_digest_win.hpp"

#include <bcrypt.h>
#include <winternl.h>

#include "core_process/file_digest.hpp"
#include "platform/file_trust.hpp"
#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"

namespace lumenwick {
namespace {

constexpr DWORD INSPECT_ACCESS = FILE_READ_ATTRIBUTES | READ_CONTROL;

// The drive is known to be fixed (on_fixed_drive) and the path to hold no link, so the
// file lies on that drive.
bool is_disk_file_of_core_size(HANDLE file) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return false;
  LARGE_INTEGER size;
  return ::GetFileSizeEx(file, &size) && size.QuadPart <= MAX_CORE_FILE_BYTES;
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

// What inspection and holding compare. Cheap queries only: what names the volume
// (GetFileInformationByHandle, FileIdInfo) costs a round to the mount manager under
// Wine. Elements are compared only with elements reached through the same parent, on
// one volume, so the file index alone tells them apart.
struct EntryTag {
  DWORD attributes = 0;
  LONGLONG index = 0;
};

struct InternalInformation {
  LARGE_INTEGER index_number;
};
constexpr auto FILE_INTERNAL_INFORMATION_CLASS = static_cast<FILE_INFORMATION_CLASS>(6);

std::optional<EntryTag> identity_of(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return std::nullopt;
  InternalInformation internal{};
  IO_STATUS_BLOCK status_block{};
  if (::NtQueryInformationFile(handle, &status_block, &internal, sizeof internal, FILE_INTERNAL_INFORMATION_CLASS) < 0)
    return std::nullopt;
  return EntryTag{tag.FileAttributes, internal.index_number.QuadPart};
}

// `parent`'s entry `name`: what a handle reached through a link resolves to is not.
// ASCII case is ignored; a short (8.3) name or another case of a non-ASCII letter is
// taken for a link, which only refuses.
bool is_entry_of(const std::wstring& child, const std::wstring& parent, const std::wstring& name) {
  if (!path_within(child, parent)) return false;
  const std::size_t cut = child.find_last_of(L'\\');
  std::wstring_view folder = parent;
  if (folder.ends_with(L'\\')) folder.remove_suffix(1);  // a root: "\\?\C:\"
  return cut != std::wstring::npos && same_path(std::wstring_view(child).substr(0, cut), folder) &&
         same_path(std::wstring_view(child).substr(cut + 1), name);
}

// The element's final path, or nothing when it is a link. A link shows its reparse
// attribute to an open that does not follow it (Windows); a Unix link under Wine shows
// none, but its handle resolves to its target. The root must resolve to "\\?\X:\".
std::optional<std::wstring> final_path_unless_link(const EntryTag& facts, HANDLE handle,
                                                   const std::optional<std::wstring>& parent_final,
                                                   const std::wstring& name) {
  if ((facts.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return std::nullopt;
  auto final_path = win::final_path(handle);
  if (!final_path) return std::nullopt;
  const bool where_named =
      parent_final ? is_entry_of(*final_path, *parent_final, name)
                   : final_path->size() == 7 && final_path->starts_with(L"\\\\?\\") && final_path->ends_with(L":\\");
  if (!where_named) return std::nullopt;
  return std::move(*final_path);
}

std::vector<std::wstring> components_of(const std::wstring& full) {
  std::vector<std::wstring> names;
  for (std::size_t from = 3; from < full.size();) {
    const std::size_t end = std::min(full.find(L'\\', from), full.size());
    names.push_back(full.substr(from, end - from));
    from = end + 1;
  }
  return names;
}

}  // namespace

bool on_fixed_drive(const std::string& path) {
  return path.size() >= 3 && ::GetDriveTypeW(win::to_wide(path.substr(0, 3)).c_str()) == DRIVE_FIXED;
}

namespace {

// Where a path inspection ends: the core must be there and small enough to hash;
// the core's argument may name a file yet to be made, of any size.
enum class PathEnd { core_file, argument_file };

std::optional<std::vector<PathElement>> inspect_path(const std::string& path, PathEnd end) {
  if (path.size() < 3 || path.find('\0') != std::string::npos) return std::nullopt;
  std::wstring full(32768, L'\0');
  const DWORD n = ::GetFullPathNameW(win::to_wide(path).c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (n < 3 || n >= full.size() || full[1] != L':' || full[2] != L'\\') return std::nullopt;
  full.resize(n);
  const std::vector<std::wstring> names = components_of(full);
  if (names.empty()) return std::nullopt;

  std::vector<PathElement> elements;
  win::UniqueHandle root = win::open_no_follow(full.substr(0, 3), INSPECT_ACCESS, win::SHARE_ALL, OPEN_EXISTING);
  const auto root_facts = root ? identity_of(root.get()) : std::nullopt;
  if (!root_facts) return std::nullopt;
  std::optional<std::wstring> parent_final = final_path_unless_link(*root_facts, root.get(), std::nullopt, L"");
  elements.push_back({full.substr(0, 3), L"", names.size() == 1 ? LocationPart::CoreFolder : LocationPart::DriveRoot,
                      std::move(root), !parent_final});
  for (std::size_t i = 0; i < names.size() && !elements.back().link; ++i) {
    const bool is_file = i + 1 == names.size();
    auto opened = win::open_entry(elements.back().handle.get(), names[i], INSPECT_ACCESS, win::SHARE_ALL);
    if (!opened && is_file && end == PathEnd::argument_file &&
        opened.failure().os_error()->code == ERROR_FILE_NOT_FOUND)
      break;
    const auto facts = opened ? identity_of(opened->get()) : std::nullopt;
    if (!facts) return std::nullopt;
    PathElement element{elements.back().path + (i == 0 ? L"" : L"\\") + names[i], names[i],
                        is_file                    ? LocationPart::CoreFile
                        : i + 2 == names.size() ? LocationPart::CoreFolder
                                                : LocationPart::Folder,
                        std::move(opened).value(), false};
    auto final_path = final_path_unless_link(*facts, element.handle.get(), parent_final, names[i]);
    element.link = !final_path;
    const bool directory = (facts->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!element.link && directory == is_file) return std::nullopt;
    if (is_file && !element.link &&
        !(end == PathEnd::core_file ? is_disk_file_of_core_size(element.handle.get())
                                    : ::GetFileType(element.handle.get()) == FILE_TYPE_DISK))
      return std::nullopt;
    parent_final = std::move(final_path);
    elements.push_back(std::move(element));
  }
  return elements;
}

}  // namespace

std::optional<std::vector<PathElement>> inspect_core_path(const std::string& path) {
  return inspect_path(path, PathEnd::core_file);
}

std::optional<std::vector<PathElement>> inspect_argument_path(const std::string& path) {
  return inspect_path(path, PathEnd::argument_file);
}

std::optional<long long> inspected_index(HANDLE handle) {
  const auto identity = identity_of(handle);
  if (!identity) return std::nullopt;
  return identity->index;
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
