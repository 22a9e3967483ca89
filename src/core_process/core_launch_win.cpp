#include "core_process/core_launch_win.hpp"

#include <utility>
#include <vector>

#include "core_process/command_line.hpp"
#include "platform/win/identity.hpp"
#include "platform/win/text.hpp"

namespace lumenwick {
namespace {

// An inheritable copy of one of our standard handles for the child; empty when we have none.
win::UniqueHandle inheritable_copy(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  win::UniqueHandle copy;
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return copy;
  ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), copy.put(), 0, TRUE, DUPLICATE_SAME_ACCESS);
  return copy;
}

// Lets the core inherit exactly the handles it is given, and none of the service's
// sockets, pipes or files, whatever their inherit flag; and puts it in `job` as it is
// created, so that it never exists outside it.
class CoreAttributes {
 public:
  CoreAttributes(std::vector<HANDLE> handles, HANDLE job) : handles_(std::move(handles)), job_(job) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list, 2, 0, &size)) return;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr) ||
        !::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof job_, nullptr,
                                     nullptr)) {
      ::DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  ~CoreAttributes() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  CoreAttributes(const CoreAttributes&) = delete;
  CoreAttributes& operator=(const CoreAttributes&) = delete;

  // Null when the list could not be made (GetLastError tells why).
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;  // the list points into this
  HANDLE job_;                   // and at this
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Whether the suspended process runs the very file that was hashed: the same
// volume and file ID, whatever names lead to it.
Result<void> image_matches(HANDLE process, HANDLE verified_image) {
  auto expected = win::file_identity(verified_image);
  if (!expected) return std::move(expected.failure().within("cannot identify the verified core file"));
  auto name = win::process_image_path(process);
  if (!name) return std::move(name.failure().within("cannot identify the started core's image"));
  const win::UniqueHandle image(::CreateFileW(name->c_str(), FILE_READ_ATTRIBUTES,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  auto actual = image ? win::file_identity(image.get()) : Result<FileIdentity>(win::last_os_error());
  if (!actual) return std::move(actual.failure().within("cannot identify the started core's image"));
  if (*actual != *expected) return Failure("the started program is not the verified core file; it was terminated");
  return {};
}

}  // namespace

void end_process(HANDLE process) {
  ::TerminateProcess(process, 1);
  ::WaitForSingleObject(process, INFINITE);
}

// Created suspended in `job`, its image checked; not yet let run.
Result<CreatedCore> create_core(const std::string& path, const std::string& arg, HANDLE verified_image, HANDLE job) {
  if (path.find('\0') != std::string::npos) return Failure("the core path contains a NUL character");
  if (arg.find('\0') != std::string::npos) return Failure("the core argument contains a NUL character");

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::UniqueHandle stderr_read, stderr_write;
  if (!::CreatePipe(stderr_read.put(), stderr_write.put(), &inherit, 0)) return win::last_os_error();
  if (!::SetHandleInformation(stderr_read.get(), HANDLE_FLAG_INHERIT, 0)) return win::last_os_error();
  const auto input = inheritable_copy(STD_INPUT_HANDLE);
  const auto output = inheritable_copy(STD_OUTPUT_HANDLE);

  std::vector<HANDLE> standard_handles;
  for (const HANDLE handle : {input.get(), output.get(), stderr_write.get()})
    if (win::HandleTraits::valid(handle)) standard_handles.push_back(handle);
  const CoreAttributes attributes(std::move(standard_handles), job);
  if (attributes.get() == nullptr) return win::last_os_error();

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = stderr_write.get();
  startup.lpAttributeList = attributes.get();
  const std::wstring image = win::to_wide(path);
  std::wstring command_line = win::to_wide(core_command_line(path, arg));
  PROCESS_INFORMATION created{};
  // Suspended, so that nothing of it runs before its image has been checked. Detached:
  // the service has no console, and a console made for each core would be a console
  // host process per core, which may outlive it.
  if (!::CreateProcessW(image.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT | DETACHED_PROCESS, nullptr, nullptr,
                        &startup.StartupInfo,
                        &created))
    return win::last_os_error();
  CreatedCore core{win::UniqueHandle(created.hProcess), win::UniqueHandle(created.hThread), std::move(stderr_read)};
  stderr_write.reset();  // the core's copy is the only one left, so its exit ends the stream

  if (auto matches = image_matches(core.process.get(), verified_image); !matches) {
    end_process(core.process.get());
    return std::move(matches).failure();
  }
  return core;
}

Result<void> resume_core(HANDLE process, HANDLE thread) {
  if (::ResumeThread(thread) != static_cast<DWORD>(-1)) return {};
  OsError failure = win::last_os_error("cannot resume the core");
  end_process(process);
  return failure;
}


}  // namespace lumenwick
