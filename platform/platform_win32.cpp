// Win32 side of the platform calls: the ANSI code page is CP_ACP, and the
// console, the closing message and the machine facts come from the system.
#include "platform/platform.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace platform {
namespace {

// The same text in UTF-16, sized by the system first so nothing is cut.
std::wstring ansi_to_wide(const std::string& ansi) {
  if (ansi.empty()) return std::wstring();
  const int size = static_cast<int>(ansi.size());
  const int units = MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, nullptr, 0);
  if (units <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), size, &wide[0], units);
  return wide;
}

}  // namespace

void init_process() {
  // The C runtime has no line buffering (_IOLBF is full buffering here):
  // unbuffered output is what lets a launcher see each line as it comes.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

bool open_console() {
  if (!AllocConsole()) return false;
  SetConsoleTitleW(L"Snagpost");
  FILE* ignored = nullptr;
  ignored = std::freopen("CONIN$", "r", stdin);
  ignored = std::freopen("CONOUT$", "w", stdout);
  ignored = std::freopen("CONOUT$", "w", stderr);
  (void)ignored;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return true;
}

void show_closing_message() { MessageBoxW(nullptr, L"Report finish!", L"INFO", MB_OK); }

std::string computer_name() {
  char name[128] = {};
  DWORD size = sizeof name;
  GetComputerNameA(name, &size);
  return std::string(name);
}

std::uint32_t tick_count() { return GetTickCount(); }

std::string ansi_to_utf8(const std::string& ansi) {
  const std::wstring wide = ansi_to_wide(ansi);
  if (wide.empty()) return std::string();
  const int units = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, &utf8[0], bytes, nullptr, nullptr);
  return utf8;
}

std::size_t char_length(const char* text, std::size_t n) {
  if (n == 0) return 0;
  return n >= 2 && IsDBCSLeadByte(static_cast<BYTE>(text[0])) ? 2 : 1;
}

bool copy_file(const std::string& from, const std::string& to) {
  const std::wstring source = ansi_to_wide(from);
  const DWORD attributes = GetFileAttributesW(source.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  // Fail-if-exists off; the attributes go over too, so a read-only log
  // stays read-only.
  const std::wstring target = ansi_to_wide(to);
  if (CopyFileW(source.c_str(), target.c_str(), FALSE)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) DeleteFileW(target.c_str());
  return false;
}

std::string executable_dir() {
  char path[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return std::string();
  std::string exe(path, length);
  const std::size_t slash = exe.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace platform
