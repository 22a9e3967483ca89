#include "core_process/core_record_win.hpp"

#include "helper_log/data_dir_win.hpp"
#include "helper_log/log_writer_win.hpp"
#include "platform/file_trust.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"
#include "platform/win/verified_file.hpp"

namespace lumenwick {
namespace {

// The header and the four numbers with their spaces take at most 17 + 64 = 81 bytes, which leaves
// 175 for the owner and the newline. A line cut off here lacks its newline, so the parser refuses
// it.
constexpr DWORD MAX_RECORD_BYTES = 256;
const std::wstring RECORD_NAME = win::to_wide(CORE_RECORD_NAME);
const std::wstring FRESH_RECORD_NAME = RECORD_NAME + L".new";

// The handle needs READ_CONTROL for the owner to be read; an owner that cannot be read is passed
// on as an empty SID.
bool owned_by_the_service(HANDLE file) {
  return owner_is_trusted(win::owner_sid(file).value_or(""), win::process_user_sid());
}

// The lines about the data directory and the record's files go to the log; the
// record has no other way to say them.
void to_log(std::string note) { append_log_line(note); }

std::optional<TrustedDir> record_dir() { return trusted_data_dir(to_log); }

// A fresh file of the service's own; one that someone else made under that name is deleted first.
win::UniqueHandle fresh_record_file(const TrustedDir& dir) {
  constexpr DWORD ACCESS = GENERIC_WRITE | DELETE | READ_CONTROL;
  win::UniqueHandle file = open_own_file(dir, FRESH_RECORD_NAME, ACCESS, CREATE_ALWAYS, to_log);
  if (file && !owned_by_the_service(file.get())) {
    (void)win::delete_by_handle(file.get());
    file.reset();
    file = open_own_file(dir, FRESH_RECORD_NAME, ACCESS, CREATE_NEW, to_log);
  }
  return file;
}

}  // namespace

Result<CoreIdentity> launched_core_identity(HANDLE process, HANDLE image) {
  const auto created = win::process_creation_time(process);
  if (!created) return created.failure();
  const auto file = win::file_identity(image);
  if (!file) return file.failure();
  return CoreIdentity{static_cast<std::uint32_t>(::GetProcessId(process)), *created, file->volume, file->index};
}

Result<void> write_core_record(const RecordedCore& record) {
  const auto dir = record_dir();
  if (!dir) return Failure("there is no trusted data directory");
  const win::UniqueHandle file = fresh_record_file(*dir);
  if (!file) return win::last_os_error("cannot create " + win::to_utf8(FRESH_RECORD_NAME));
  const std::string text = core_record_text(record);
  DWORD written = 0;
  if (!::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size() || !::FlushFileBuffers(file.get())) {
    OsError failure = win::last_os_error("cannot write " + win::to_utf8(FRESH_RECORD_NAME));
    (void)win::delete_by_handle(file.get());
    return failure;
  }
  if (auto renamed = win::rename_by_handle(file.get(), dir->path + L"\\" + RECORD_NAME, true); !renamed) {
    (void)win::delete_by_handle(file.get());
    return std::move(renamed.failure().within("cannot rename it to " + win::to_utf8(RECORD_NAME)));
  }
  return {};
}

void remove_core_record() {
  const auto dir = record_dir();
  if (!dir) return;
  if (const auto file = open_own_file(*dir, RECORD_NAME, DELETE, OPEN_EXISTING, to_log))
    (void)win::delete_by_handle(file.get());
}

RecordRead read_core_record() {
  RecordRead read;
  const auto dir = record_dir();
  if (!dir) return read;
  read.file = open_own_file(*dir, RECORD_NAME, GENERIC_READ | DELETE | READ_CONTROL, OPEN_EXISTING, to_log);
  if (!read.file) return read;
  if (!owned_by_the_service(read.file.get())) {
    read.finding = RecordFinding::Foreign;
    return read;
  }
  char buffer[MAX_RECORD_BYTES];
  DWORD n = 0;
  const auto recorded = ::ReadFile(read.file.get(), buffer, sizeof buffer, &n, nullptr)
                            ? parse_core_record(std::string_view(buffer, n))
                            : std::nullopt;
  read.finding = recorded ? RecordFinding::Read : RecordFinding::Unreadable;
  if (recorded) read.record = *recorded;
  return read;
}

void discard_core_record(const RecordRead& read) {
  if (read.file) (void)win::delete_by_handle(read.file.get());
}

}  // namespace lumenwick
