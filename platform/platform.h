// The calls that differ between Windows and everything else. Callers never
// test the platform themselves; platform_win32.cpp and platform_posix.cpp
// define the same symbols and the build picks one.
//
// Text encoding: every narrow string in this program (option values, report
// fields, paths) is in the system's ANSI code page, exactly as the command
// line delivered it. On POSIX systems the "ANSI code page" is the codeset of
// the locale chosen by the environment (the C/POSIX locale counts as UTF-8).
// Text is converted only at the edges: to UTF-8 for what goes over the wire,
// and by the file-system library for paths.
#ifndef SNAGPOST_PLATFORM_PLATFORM_H_
#define SNAGPOST_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Adopts the environment's locale and makes standard output line-buffered,
// so a launcher reading a pipe sees each progress line when it is printed.
// A reader that goes away does not end the process.
void init_process();

// Asks the system for a console of the process's own and points the standard
// streams at it. False when none was opened; the streams are then unchanged.
bool open_console();

// Shows "Report finish!" and waits until the user has acknowledged it, where
// somebody can; never blocks a run that nobody can answer (no terminal, or
// a job in the terminal's background).
void show_closing_message();

// The machine's name, at most 127 bytes; empty when the system cannot say.
std::string computer_name();

// Milliseconds since the system started, wrapping at 2^32.
std::uint32_t tick_count();

// The same characters in UTF-8. Bytes that do not form a character of the
// code page become U+FFFD, so no text is ever dropped for its encoding.
std::string ansi_to_utf8(const std::string& ansi);

// Byte length of the character that starts at text[0] (of at most n bytes)
// in the ANSI code page; 1 for a byte that starts no valid character.
std::size_t char_length(const char* text, std::size_t n);

// Copies the regular file at from to to, replacing a file there, with the
// same permission bits (so a read-only log stays read-only). False when the
// source is no regular file or any step fails. A source that cannot be read
// leaves the target untouched; a copy that fails once begun (a full disk)
// removes the target, so no file is ever left cut short.
bool copy_file(const std::string& from, const std::string& to);

// The folder that holds the running executable, or empty when unknown.
std::string executable_dir();

}  // namespace platform

#endif  // SNAGPOST_PLATFORM_PLATFORM_H_
