#include "caller/process_lineage_win.hpp"

#include <winternl.h>

#include "platform/win/handle.hpp"
#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"

namespace lumenwick {
namespace {

// Deeper chains than this are not followed: a forwarder the core started sits a
// level or two below it.
constexpr std::size_t MAX_ANCESTORS = 32;

std::optional<std::uint64_t> created_of(HANDLE process) {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::optional<std::uint32_t> parent_pid(HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG size = 0;
  if (::NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &size) < 0)
    return std::nullopt;
  return static_cast<std::uint32_t>(basic.InheritedFromUniqueProcessId);
}

std::optional<FileStamp> file_stamp(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file, &info)) return std::nullopt;
  return FileStamp{info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// Opened as the link itself if it is one, with identification only: the image
// path is the process's to choose.
std::optional<FileStamp> image_file_of(HANDLE process) {
  const std::string path = process_image_path(process);
  if (path.empty()) return std::nullopt;
  const win::UniqueHandle image =
      win::open_no_follow(win::to_wide(path), FILE_READ_ATTRIBUTES, win::SHARE_ALL, OPEN_EXISTING);
  return image ? file_stamp(image.get()) : std::nullopt;
}

}  // namespace

std::string process_image_path(HANDLE process) {
  std::wstring name(32768, L'\0');
  DWORD size = static_cast<DWORD>(name.size());
  if (!::QueryFullProcessImageNameW(process, 0, name.data(), &size)) return {};
  name.resize(size);
  return win::to_utf8(name);
}

void read_lineage(HANDLE process, CallerFacts& facts) {
  facts.created = created_of(process).value_or(0);
  facts.image_file = image_file_of(process);
  auto parent = parent_pid(process);
  for (std::size_t depth = 0; parent && *parent != 0 && depth < MAX_ANCESTORS; ++depth) {
    const win::UniqueHandle next(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *parent));
    const auto created = next ? created_of(next.get()) : std::nullopt;
    if (!created) return;
    facts.ancestors.push_back({*parent, *created});
    parent = parent_pid(next.get());
  }
}

std::optional<RunningCore> running_core_of(HANDLE process, HANDLE image) {
  const auto created = created_of(process);
  const auto file = image != nullptr ? file_stamp(image) : image_file_of(process);
  if (!created || !file) return std::nullopt;
  return RunningCore{{static_cast<std::uint32_t>(::GetProcessId(process)), *created}, *file};
}

}  // namespace lumenwick
