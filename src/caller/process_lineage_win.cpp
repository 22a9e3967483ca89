#include "caller/process_lineage_win.hpp"

#include <winternl.h>

#include "platform/win/handle.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"

namespace lumenwick {
namespace {

// Deeper chains than this are not followed: a forwarder the core started sits a
// level or two below it.
constexpr std::size_t MAX_ANCESTORS = 32;

std::optional<std::uint32_t> parent_pid(HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG size = 0;
  if (::NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &size) < 0)
    return std::nullopt;
  return static_cast<std::uint32_t>(basic.InheritedFromUniqueProcessId);
}

// Opened as the link itself if it is one, with identification only: the image
// path is the process's to choose.
Result<FileIdentity> image_file_of(HANDLE process) {
  auto path = win::process_image_path(process);
  if (!path) return std::move(path).failure();
  const win::UniqueHandle image = win::open_no_follow(*path, FILE_READ_ATTRIBUTES, win::SHARE_ALL, OPEN_EXISTING);
  if (!image) return win::last_os_error();
  return win::file_identity(image.get());
}

}  // namespace

void read_lineage(HANDLE process, CallerFacts& facts) {
  facts.created = win::process_creation_time(process).value_or(0);
  if (const auto image = image_file_of(process)) facts.image_file = *image;
  auto parent = parent_pid(process);
  for (std::size_t depth = 0; parent && *parent != 0 && depth < MAX_ANCESTORS; ++depth) {
    const win::UniqueHandle next(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *parent));
    if (!next) return;
    const auto created = win::process_creation_time(next.get());
    if (!created) return;
    facts.ancestors.push_back({*parent, *created});
    parent = parent_pid(next.get());
  }
}

std::optional<RunningCore> running_core_of(HANDLE process, HANDLE image) {
  const auto created = win::process_creation_time(process);
  const auto file = image != nullptr ? win::file_identity(image) : image_file_of(process);
  if (!created || !file) return std::nullopt;
  return RunningCore{{static_cast<std::uint32_t>(::GetProcessId(process)), *created}, *file};
}

}  // namespace lumenwick
