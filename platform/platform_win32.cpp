// Win32 side of the platform calls. Inside the program all text is UTF-8:
// it becomes UTF-16 at every system call, and only an archive entry name is
// put into the ANSI code page, where that represents it exactly.
#include "platform/platform.h"

#include <winsock2.h>
#include <windows.h>

#include <aclapi.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/utf8.h"
#include "common/wtf8.h"
#include "platform/durable_os.h"
#include "platform/platform_win32.h"

namespace platform {
namespace {

std::wstring to_wide(UINT code_page, const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int units = MultiByteToWideChar(code_page, 0, text.data(), size, nullptr, 0);
  if (units <= 0) return std::wstring();
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), size, &wide[0], units);
  return wide;
}

std::string from_wide(UINT code_page, const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int units = static_cast<int>(wide.size());
  const int bytes = WideCharToMultiByte(code_page, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string text(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(code_page, 0, wide.data(), units, &text[0], bytes, nullptr, nullptr);
  return text;
}

bool starts_with(const std::wstring& text, const wchar_t* prefix) { return text.rfind(prefix, 0) == 0; }

// The attributes SetFileAttributesW may set, as CopyFileW carries them.
constexpr DWORD kCopiedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

}  // namespace

// WTF-8 both ways: a name with a lone surrogate still names its file.
std::wstring utf8_to_wide(const std::string& text) { return wtf8::to_utf16<wchar_t>(text.data(), text.size()); }

std::string wide_to_utf8(const std::wstring& text) { return wtf8::from_utf16(text.data(), text.size()); }

std::wstring long_path_w(const std::string& path) {
  const std::wstring wide = utf8_to_wide(path);
  if (wide.empty() || starts_with(wide, L"\\\\?\\") || starts_with(wide, L"\\\\.\\")) return wide;
  DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return wide;
  std::wstring full(size, L'\0');
  size = GetFullPathNameW(wide.c_str(), size, &full[0], nullptr);
  if (size == 0 || size >= full.size()) return wide;
  full.resize(size);
  if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring command_line_tail(const wchar_t* line) {
  if (line == nullptr) return std::wstring();
  const wchar_t* p = line;
  if (*p == L'"') {
    for (++p; *p != L'\0' && *p != L'"'; ++p) {
    }
    if (*p == L'"') ++p;
  } else {
    while (*p != L'\0' && *p != L' ' && *p != L'\t') ++p;
  }
  while (*p == L' ' || *p == L'\t') ++p;
  return p;
}

std::string command_line_utf8() { return wide_to_utf8(command_line_tail(GetCommandLineW())); }

bool copy_shared(const std::wstring& from, const std::wstring& to) {
  HANDLE in = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = GetFileInformationByHandle(in, &info) != 0;
  HANDLE out = ok ? CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                  : INVALID_HANDLE_VALUE;
  if (out == INVALID_HANDLE_VALUE) {
    // Nothing was created: an earlier copy of the same name stays.
    CloseHandle(in);
    return false;
  }
  std::string buffer(1 << 16, '\0');
  for (;;) {
    DWORD got = 0;
    ok = ReadFile(in, &buffer[0], static_cast<DWORD>(buffer.size()), &got, nullptr) != 0;
    if (!ok || got == 0) break;
    for (DWORD done = 0; ok && done < got;) {
      DWORD put = 0;
      ok = WriteFile(out, &buffer[done], got - done, &put, nullptr) != 0 && put > 0;
      done += put;
    }
    if (!ok) break;
  }
  ok = CloseHandle(out) != 0 && ok;
  CloseHandle(in);
  if (!ok) {
    DeleteFileW(to.c_str());
    return false;
  }
  SetFileAttributesW(to.c_str(), info.dwFileAttributes & kCopiedAttributes);
  return true;
}

bool open_console() {
  if (!AllocConsole()) return false;
  SetConsoleTitleW(L"Snagpost");
  FILE* ignored = nullptr;
  ignored = std::freopen("CONIN$", "r", stdin);
  // Read and write, as the console's own handles are: whether a person
  // watches is asked of the standard output handle (GetConsoleMode), which
  // needs read access, and a write-only handle would hide the upload's
  // progress line from the very console opened to show it.
  ignored = std::freopen("CONOUT$", "r+", stdout);
  ignored = std::freopen("CONOUT$", "r+", stderr);
  (void)ignored;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The lines are UTF-8; the console shows them right only in that code page.
  SetConsoleOutputCP(CP_UTF8);
  return true;
}

void show_closing_message() { MessageBoxW(nullptr, L"Report finish!", L"INFO", MB_OK); }

std::string computer_name() {
  wchar_t name[128] = {};
  DWORD size = sizeof name / sizeof name[0];
  GetComputerNameW(name, &size);
  return wide_to_utf8(name);
}

std::uint32_t tick_count() { return GetTickCount(); }

std::string ansi_to_utf8(const std::string& text) { return utf8::validate(text); }

std::size_t char_length(const char* text, std::size_t n) { return utf8::char_length(text, n); }

std::string partial_copy_name(const std::string& to) { return to + ".snagpost-partial"; }

namespace {

// The whole copy over the target. A read-only earlier copy (CopyFileW
// carries the attribute over) would refuse to be replaced: it loses the
// attribute first, as the later copy is to win.
bool replace_with(const std::wstring& partial, const std::wstring& target) {
  if (MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  if (GetLastError() == ERROR_ACCESS_DENIED) {
    const DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        SetFileAttributesW(target.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) &&
        MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool copy_file(const std::string& from, const std::string& to, std::optional<std::string>& contents) {
  // CopyFileW keeps the bytes to itself.
  contents.reset();
  return copy_file(from, to);
}

bool copy_file(const std::string& from, const std::string& to) {
  const std::wstring source = long_path_w(from);
  const DWORD attributes = GetFileAttributesW(source.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  // Fail-if-exists off; the attributes go over too, so a read-only log
  // stays read-only.
  const std::wstring target = long_path_w(to);
  const std::wstring partial = long_path_w(partial_copy_name(to));
  bool copied = CopyFileW(source.c_str(), partial.c_str(), FALSE) != 0;
  // CopyFileW shares its source for reading only: the log the running game
  // is writing, the one that matters most, needs the shared copy.
  if (!copied && GetLastError() == ERROR_SHARING_VIOLATION) copied = copy_shared(source, partial);
  if (copied && replace_with(partial, target)) return true;
  // Read-only like its source, the partial copy must lose that to go.
  SetFileAttributesW(partial.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileW(partial.c_str());
  return false;
}

unsigned long process_id() { return GetCurrentProcessId(); }

bool watched_output() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

std::intptr_t lock_file(const std::string& path) {
  HANDLE file = CreateFileW(long_path_w(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED whole{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    CloseHandle(file);
    return -1;
  }
  return reinterpret_cast<std::intptr_t>(file);
}

void unlock_file(std::intptr_t lock) {
  if (lock != -1) CloseHandle(reinterpret_cast<HANDLE>(lock));
}

std::FILE* open_file(const std::string& path, const char* mode) {
  return _wfopen(long_path_w(path).c_str(), utf8_to_wide(mode).c_str());
}

bool seek_file(std::FILE* file, std::int64_t offset, int origin) { return _fseeki64(file, offset, origin) == 0; }

bool remove_file(const std::string& path) { return DeleteFileW(long_path_w(path).c_str()) != 0; }

bool list_folder(const std::string& path, std::vector<FolderEntry>& out, bool& complete) {
  out.clear();
  complete = true;
  // An empty path names no folder: "*" alone would list the working one.
  if (path.empty()) return false;
  std::wstring pattern = long_path_w(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  // The basic level leaves out the short 8.3 name nobody here reads.
  HANDLE listing = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                    FIND_FIRST_EX_LARGE_FETCH);
  // A folder without even "." and "..", as a drive's root may be.
  if (listing == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const wchar_t* name = found.cFileName;
    if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
    FolderEntry entry;
    entry.name = wide_to_utf8(name);
    // A link or junction: what it leads to is not in the listing.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      entry.kind = FolderEntry::Kind::Other;
    } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      entry.kind = FolderEntry::Kind::Folder;
    } else {
      entry.kind = FolderEntry::Kind::File;
      entry.size = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    }
    out.push_back(std::move(entry));
  } while (FindNextFileW(listing, &found));
  complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(listing);
  return true;
}

std::string long_path(const std::string& path) { return wide_to_utf8(long_path_w(path)); }

bool read_at(const std::string& path, std::uint64_t offset, std::size_t length, std::string& out) {
  HANDLE file = CreateFileW(long_path_w(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  out.resize(length);
  std::size_t got = 0;
  bool ok = true;
  while (got < length) {
    OVERLAPPED at{};
    const std::uint64_t position = offset + got;
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(length - got, 1u << 30));
    if (!ReadFile(file, &out[got], want, &n, &at)) {
      ok = GetLastError() == ERROR_HANDLE_EOF;
      break;
    }
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  CloseHandle(file);
  return ok;
}

void set_worker_class(WorkerClass worker_class) {
  if (worker_class == WorkerClass::Background &&
      SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN)) {
    return;
  }
  // The floor, or a system without background mode.
  SetThreadPriority(GetCurrentThread(),
                    worker_class == WorkerClass::BusyFloor ? THREAD_PRIORITY_BELOW_NORMAL : THREAD_PRIORITY_LOWEST);
}

bool in_background_class() {
  // Background mode shows as the lowest priority in the thread's class.
  return GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_IDLE;
}

bool lower_own_scheduling_group() { return false; }

bool cpu_times(CpuTimes& out) {
  FILETIME idle, kernel, user;
  if (!GetSystemTimes(&idle, &kernel, &user)) return false;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // Kernel time includes the idle time.
  out.idle = ticks(idle);
  out.total = ticks(kernel) + ticks(user);
  FILETIME created, exited, own_kernel, own_user;
  if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &own_kernel, &own_user)) {
    out.own = ticks(own_kernel) + ticks(own_user);
  }
  return true;
}

bool archive_entry_name(const std::string& name, std::string& stored, bool* marked) {
  stored = name;
  // A lone surrogate, which no archive's name can hold, is spelled out.
  const bool spelled = wtf8::mark_lone_surrogates(stored);
  if (marked != nullptr) *marked = spelled;
  if (GetACP() == CP_UTF8) return false;  // the ANSI code page is UTF-8 itself
  // Exact only when the name comes back unchanged: best-fit mappings and
  // the default character both change it.
  const std::wstring wide = utf8_to_wide(stored);
  const std::string ansi = from_wide(CP_ACP, wide);
  if (ansi.empty() || to_wide(CP_ACP, ansi) != wide) return true;
  stored = ansi;
  return false;
}

std::string executable_dir() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return std::string();
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    // Cut to the buffer: try again with one twice as large.
    if (path.size() >= 32768) return std::string();
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::string() : wide_to_utf8(path.substr(0, slash));
}

namespace os {

bool write_synced(const std::string& path, const std::string& bytes) {
  HANDLE file =
      CreateFileW(long_path_w(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    ok = WriteFile(file, bytes.data() + done, want, &put, nullptr) != 0 && put > 0;
    done += put;
  }
  ok = ok && FlushFileBuffers(file) != 0;
  return CloseHandle(file) != 0 && ok;
}

bool move_replacing(const std::string& from, const std::string& to) {
  return MoveFileExW(long_path_w(from).c_str(), long_path_w(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

bool flush_file(const std::string& path) {
  HANDLE file = CreateFileW(long_path_w(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = FlushFileBuffers(file) != 0;
  CloseHandle(file);
  return ok;
}

bool flush_folder(const std::string& path) {
  // NTFS writes a folder's names through with the rename that made them
  // (MOVEFILE_WRITE_THROUGH); a folder's own flush needs rights a player
  // may not have, and is tried only as a bonus.
  HANDLE folder = CreateFileW(long_path_w(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder != INVALID_HANDLE_VALUE) {
    FlushFileBuffers(folder);
    CloseHandle(folder);
  }
  return true;
}

void kill_self() {
  TerminateProcess(GetCurrentProcess(), 137);
  ExitProcess(137);
}

}  // namespace os

namespace {

// Whether sid is the process's user or the owner it gives what it makes
// (an elevated administrator's files belong to the Administrators group).
bool is_own_sid(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool own = false;
  for (TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
    DWORD size = 0;
    GetTokenInformation(token, which, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size == 0 || !GetTokenInformation(token, which, &buffer[0], size, &size)) continue;
    PSID mine = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(&buffer[0])->User.Sid
                                   : reinterpret_cast<TOKEN_OWNER*>(&buffer[0])->Owner;
    own = own || EqualSid(sid, mine);
  }
  CloseHandle(token);
  return own;
}

}  // namespace

bool make_private_folder(const std::string& path) {
  // The inherited ACL: below the user's profile (where a launcher keeps
  // the outbox) only the user, the system and administrators have access.
  if (!CreateDirectoryW(long_path_w(path).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
  return is_private(path, true);
}

bool make_private_file(const std::string&) { return true; }

bool is_private(const std::string& path, bool folder) {
  const std::wstring wide = long_path_w(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  if (((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder) return false;
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                            &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool own = owner != nullptr && is_own_sid(owner);
  LocalFree(descriptor);
  return own;
}

namespace os {

bool random_bytes(void* out, std::size_t length) {
  return length == 0 || BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(length),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace os

// Windows keeps no count of a socket's unacknowledged bytes that every
// version has; the caller holds its figure below 100 % instead.
long long unacknowledged_bytes(std::intptr_t) { return -1; }

bool close_socket(std::intptr_t socket) { return closesocket(static_cast<SOCKET>(socket)) == 0; }

}  // namespace platform
