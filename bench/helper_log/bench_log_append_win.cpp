// Cost of one append_log_line-sized write through LogWriter, against a bare
// append-only WriteFile of the same lines to a plain file, measured in the same
// run. Lines stay below the rotation threshold, so this is the hot path alone;
// a second figure includes rotations (a rotation every ~1 MiB).
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "helper_log/log_writer_win.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string MESSAGE = "[ipc-out] " + std::string(90, 'm');  // about a mirrored core line

double ns_per_line(Clock::duration d, int lines) {
  return std::chrono::duration<double, std::nano>(d).count() / lines;
}

double bare_appends(const fs::path& file, int lines) {
  HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  const std::string line = "2026-01-01T00:00:00.000Z\t" + MESSAGE + "\n";
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) {
    LARGE_INTEGER size;
    ::GetFileSizeEx(h, &size);  // the writer asks for the size before every line too
    DWORD written = 0;
    ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  const auto elapsed = Clock::now() - start;
  ::CloseHandle(h);
  return ns_per_line(elapsed, lines);
}

double writer_appends(int lines) {
  lumenwick::LogWriter writer;
  writer.append("warm-up: opens the data directory and the log");
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) writer.append(MESSAGE);
  return ns_per_line(Clock::now() - start, lines);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 5000;
  wchar_t tmp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, tmp);
  const fs::path root = fs::path(tmp) / ("lumenwick-bench-log-" + std::to_string(::GetCurrentProcessId()));
  ::SetEnvironmentVariableW(L"ProgramData", root.wstring().c_str());

  std::vector<double> bare, writer, rotating;
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(root);
    fs::create_directories(root);
    bare.push_back(bare_appends(root / "bare.log", lines));
    writer.push_back(writer_appends(lines));
    // Enough lines for several rotations (each line ~126 bytes).
    fs::remove_all(root / "Lumenwick");
    rotating.push_back(writer_appends(lines * 5));
  }
  fs::remove_all(root);

  const double b = median(bare), w = median(writer), r = median(rotating);
  std::printf("%-52s %10s %8s\n", "figure (median of 5 rounds)", "ns/line", "ratio");
  std::printf("%-52s %10.0f %8.2f\n", "bare WriteFile append + size query", b, 1.0);
  std::printf("%-52s %10.0f %8.2f\n", "LogWriter::append, no rotation", w, w / b);
  std::printf("%-52s %10.0f %8.2f\n", "LogWriter::append, rotating every ~1 MiB", r, r / b);
  return 0;
}
