// Win32 helpers that only the Windows side, its entry point and its tests
// use: the conversions between the program's UTF-8 and the system's UTF-16
// (WTF-8 for a name with a lone surrogate, which UTF-8 cannot hold).
#ifndef SNAGPOST_PLATFORM_PLATFORM_WIN32_H_
#define SNAGPOST_PLATFORM_PLATFORM_WIN32_H_

#include <string>

namespace platform {

std::wstring utf8_to_wide(const std::string& text);
std::string wide_to_utf8(const std::wstring& text);

// The absolute "\\?\" form of a path (UNC paths as "\\?\UNC\..."), which
// Win32 takes past 260 characters; resolved as Win32 resolves it (relative
// to the working directory, "." and ".." taken lexically). Empty for empty.
std::wstring long_path_w(const std::string& path);

// The process's command line after the program name, in UTF-8: what
// WinMain's ANSI text would have been, without the characters it loses.
std::string command_line_utf8();

// What follows the program name and the blanks after it in a full command
// line, by the C runtime's rule for WinMain: a quoted program name ends at
// the next quote, an unquoted one at the first blank.
std::wstring command_line_tail(const wchar_t* line);

// The copy for a file that another process holds open for writing, which
// CopyFileW refuses: read with read, write and delete sharing, written
// anew, its attributes carried over. A copy that fails once begun removes
// its target; a source nobody may read leaves the target untouched.
bool copy_shared(const std::wstring& from, const std::wstring& to);

// Makes Boost.Filesystem take narrow paths as UTF-8, as all text here
// (WTF-8 where a name holds a lone surrogate; see common/wtf8.h).
void use_utf8_paths();

}  // namespace platform

#endif  // SNAGPOST_PLATFORM_PLATFORM_WIN32_H_
