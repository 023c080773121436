// The calls that differ between Windows and everything else. Callers never
// test the platform themselves; platform_win32.cpp and platform_posix.cpp
// define the same symbols and the build picks one.
//
// Text encoding: every narrow string in this program (option values, report
// fields, paths) is one encoding throughout. On Windows it is UTF-8: the
// command line, file names, the computer name and the executable's folder
// arrive as UTF-16 and are converted at once, and every file-system call
// takes the wide form. On POSIX systems it is the codeset of the locale
// chosen by the environment (the C/POSIX locale counts as UTF-8), as the
// arguments and file names arrive. Text is converted only at the edges: to
// UTF-8 for what goes over the wire, and to the wide form at the system.
#ifndef SNAGPOST_PLATFORM_PLATFORM_H_
#define SNAGPOST_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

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

// The program's narrow text as UTF-8. Bytes that do not form a character
// become U+FFFD, so no text is ever dropped for its encoding.
std::string ansi_to_utf8(const std::string& ansi);

// Byte length of the character that starts at text[0] (of at most n bytes)
// in the program's narrow encoding; 1 for a byte that starts no character.
std::size_t char_length(const char* text, std::size_t n);

// The C library's fopen for a narrow path; on Windows by its wide, long
// form, so no name or length is out of reach.
std::FILE* open_file(const std::string& path, const char* mode);
// fseek with 64-bit offsets on every platform; true when it moved.
bool seek_file(std::FILE* file, std::int64_t offset, int origin);
// Removes one file (not a folder); false when it could not.
bool remove_file(const std::string& path);

// One entry of a folder's listing, as the listing itself tells it: no
// further look at the entry is made, which on a tree of small files is
// most of a walk's cost.
struct FolderEntry {
  enum class Kind { File, Folder, Other };  // Other: a link, or what the listing leaves unsaid
  std::string name;
  Kind kind = Kind::Other;
  std::optional<std::uint64_t> size;  // of a file, where the listing gives it
};
// The entries of the folder at path (neither "." nor ".."), in the order a
// directory iterator meets them. False when the folder cannot be opened,
// and for an empty path, which names no folder.
// complete is false when the listing broke off; out then holds what came
// before.
bool list_folder(const std::string& path, std::vector<FolderEntry>& out, bool& complete);

// The form of a path that the file-system library is given so that neither
// its characters nor its length stop a call: on Windows the absolute
// "\\?\" form (an empty path stays empty), elsewhere the path itself.
std::string long_path(const std::string& path);

// The bytes to store as the archive entry name for a path relative to the
// staging folder; true when they are UTF-8 that the zip format's UTF-8 flag
// must announce. A name the ANSI code page represents exactly is stored in
// it, flag off, as archives have always been. On Windows a name may hold
// what no archive name can (a lone surrogate): it is spelled out,
// "(U+D83D)", and marked is set.
bool archive_entry_name(const std::string& name, std::string& stored, bool* marked = nullptr);

// Copies the regular file at from to to, replacing a file there, with the
// same permission bits (so a read-only log stays read-only). False when the
// source is no regular file or any step fails. The copy is made under a
// name of its own beside the target and renamed over it only once whole:
// a copy that fails, at its start or once begun (a read error, a full
// disk), leaves whatever was at the target as it was, and no file cut
// short.
bool copy_file(const std::string& from, const std::string& to);
// The same; for a small file, where the system allows, contents receives
// the bytes that went into the copy (else it is left empty), so they need
// not be read back.
bool copy_file(const std::string& from, const std::string& to, std::optional<std::string>& contents);

// The name a copy to `to` is made under until it is whole.
std::string partial_copy_name(const std::string& to);

unsigned long process_id();

// Whether a person watches standard output: a terminal of the foreground
// (POSIX), the console that -console opened (Windows). Never a pipe or a
// file, which a launcher reads.
bool watched_output();

// An exclusive lock on the file at path (made when missing), held until
// unlock_file or the end of the process, whatever ends it; -1 when another
// process holds it or it cannot be had.
std::intptr_t lock_file(const std::string& path);
void unlock_file(std::intptr_t lock);

// Up to length bytes of the file from offset (fewer at its end); false when
// it cannot be opened or read there.
bool read_at(const std::string& path, std::uint64_t offset, std::size_t length, std::string& out);

// How a packing worker runs beside a game that may still be running.
// Background: the lowest class the system has for background work
// (SCHED_IDLE on Linux; THREAD_MODE_BACKGROUND_BEGIN on Windows, which
// lowers the thread's I/O and memory priority too), so it takes only what
// the game leaves idle. Floor: the default class at the lowest priority
// (nice 19), so the report still leaves while a game runs, taking little
// of a core a game thread wants. BusyFloor: the default class at nice 10
// (below normal on Windows), for a machine whose every core was busy, where
// the floor is all that packs and must get a share that ends the pack.
enum class WorkerClass { Background, Floor, BusyFloor };
void set_worker_class(WorkerClass worker_class);
// Whether the calling thread runs in the background class, as the system
// reports it.
bool in_background_class();

// A launcher may start the tool in a session of its own, and Linux then
// schedules it as a group of its own (autogroup) that competes with the
// game's group as an equal, whatever its threads' classes. A session
// leader lowers its group to the least weight, which touches no other
// program's share; true when it did. Elsewhere: false, nothing done.
bool lower_own_scheduling_group();

// The machine's processor time so far, all processors together, in the
// system's ticks: idle and in all, and what this process has used of it
// (its own workers are no game).
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
  std::uint64_t own = 0;
};
bool cpu_times(CpuTimes& out);

// The folder that holds the running executable, or empty when unknown.
std::string executable_dir();

// Files that a power loss or a killed process must not leave half-made:
// each is written under a name of its own beside the target, synced,
// renamed over the target, and the folder synced, so the target holds
// the old bytes or the new ones, never an empty or a cut file. A file
// made here is private to the user (0600 on POSIX; on Windows the
// folder's inherited ACL, which below the user's profile is the user's).
bool write_durably(const std::string& path, const std::string& bytes);
// The name of its own that write_durably writes path's bytes under: a file
// there that is whole is the write of a process killed before its rename.
std::string fresh_name(const std::string& path);
// Renames from to to (replacing a file there), then syncs the folders of
// both, so the new name outlives a power loss (MOVEFILE_WRITE_THROUGH on
// Windows). Folders too.
bool rename_durably(const std::string& from, const std::string& to);
// Flushes the data of the file at path to the disk (fsync, FlushFileBuffers).
bool sync_file(const std::string& path);
// Flushes the folder's own names to the disk; on Windows, where a folder's
// names go to the disk with the rename that wrote them through, true.
bool sync_folder(const std::string& path);

// Makes the folder at path (its parent must exist) private to the user:
// 0700 on POSIX, the inherited ACL on Windows. True when it exists
// afterwards as a folder of the user's own that is no link; an existing
// one is left as it is and only checked.
bool make_private_folder(const std::string& path);
// Takes group's and others' access away from the user's own file at path
// (0600 on POSIX); on Windows its inherited ACL stays, and this is true.
bool make_private_file(const std::string& path);
// Whether the entry at path is the user's own and nobody else's, and is
// what it should be (a folder, or a regular file) and no link: on POSIX,
// owned by the effective user with no access for group or others; on
// Windows, owned by the user and no reparse point.
bool is_private(const std::string& path, bool folder);

// length bytes from the system's secure random source (getrandom,
// BCryptGenRandom), as 2 * length lowercase hexadecimal characters; empty
// when the system gave none.
std::string random_hex(std::size_t length);

// Bytes handed to the socket fd that its peer has not acknowledged yet
// (SIOCOUTQ on Linux); -1 where the system does not say.
long long unacknowledged_bytes(std::intptr_t socket);
// Closes a socket (close, closesocket); true when it did.
bool close_socket(std::intptr_t socket);

// For the tests of durable files: every step that write_durably,
// rename_durably, sync_file and sync_folder take ("sync_file <path>",
// "rename <from> <to>", "sync_folder <path>") is passed to recorder, in
// the order taken; nullptr stops the recording.
void record_durable_steps(void (*recorder)(const std::string& step, void* user), void* user);
// For the tests of a process killed at any point: with the environment
// variable SNAGPOST_TEST_KILL_AT_STEP set to n, the process kills itself
// (SIGKILL; TerminateProcess on Windows) right after its n-th durable
// step, as a power cut or a task manager would end it there.
void durable_step_taken(const std::string& step);

}  // namespace platform

#endif  // SNAGPOST_PLATFORM_PLATFORM_H_
