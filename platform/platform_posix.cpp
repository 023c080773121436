// POSIX side of the platform calls. The locale's codeset plays the part of
// the Windows ANSI code page; iconv converts from it.
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <linux/sockios.h>
#include <sys/stat.h>
#include <langinfo.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/times.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "common/iconv_utf8.h"
#include "common/utf8.h"
#include "platform/cpu_stat.h"
#include "platform/durable_os.h"

namespace platform {
namespace {

// The C/POSIX locale's codeset is plain ASCII; such a process is treated
// as UTF-8, which is what the bytes of a modern system mostly are.
const char* source_codeset() {
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || *codeset == '\0' || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
      std::strcmp(codeset, "ASCII") == 0 || std::strcmp(codeset, "US-ASCII") == 0) {
    return "UTF-8";
  }
  return codeset;
}

bool is_utf8(const char* codeset) {
  return std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0;
}

}  // namespace

void init_process() {
  std::setlocale(LC_ALL, "");
  // A launcher that stops reading must not end the run half-way: lines that
  // cannot be written are dropped, and the stages go on to clean up and post.
  signal(SIGPIPE, SIG_IGN);
  // Each archive entry sets up and frees zlib's ~270 KB of state; without
  // this glibc hands that memory back to the system and asks for it again,
  // two system calls per entry.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
}

bool open_console() {
  // Progress lines already go to standard output here; there is nothing to open.
  return false;
}

void show_closing_message() {
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Reading the terminal from a background job stops the process (SIGTTIN)
  // until somebody brings it to the foreground, which may be never.
  if (tty >= 0 && tcgetpgrp(tty) != getpgrp()) {
    ::close(tty);
    tty = -1;
  }
  if (tty < 0) {
    std::fputs("Report finish!\n", stderr);
    return;
  }
  const char prompt[] = "Report finish!\nPress Enter to close.\n";
  ssize_t ignored = ::write(tty, prompt, sizeof prompt - 1);
  (void)ignored;
  char c = 0;
  while (::read(tty, &c, 1) == 1 && c != '\n') {
  }
  ::close(tty);
}

std::string computer_name() {
  char name[128] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name);
}

std::uint32_t tick_count() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

std::string ansi_to_utf8(const std::string& ansi) {
  const char* codeset = source_codeset();
  if (is_utf8(codeset)) return utf8::validate(ansi);
  if (auto converted = iconv_to_utf8(ansi, codeset)) return *converted;
  // An unknown codeset: keep ASCII, mark the rest as unreadable.
  std::string out;
  for (unsigned char c : ansi) {
    if (c < 0x80) out.push_back(static_cast<char>(c)); else out += utf8::kReplacement;
  }
  return out;
}

std::size_t char_length(const char* text, std::size_t n) {
  if (n == 0) return 0;
  const char* codeset = source_codeset();
  if (is_utf8(codeset)) return utf8::char_length(text, n);
  std::mbstate_t state{};
  std::size_t len = std::mbrlen(text, n, &state);
  if (len == 0 || len == static_cast<std::size_t>(-1) || len == static_cast<std::size_t>(-2)) return 1;
  return len;
}

// Boost.Filesystem 1.74 gives up when copy_file_range() fails with EXDEV,
// so between two file systems every copy failed (and left an empty file).
// Here the kernel copies where it can, and a plain loop does the rest.
std::string partial_copy_name(const std::string& to) { return to + ".snagpost-partial"; }

namespace {

// A thread inside a system call runs on until the call returns (the
// kernel is built without preemption), even in the background class, while
// the game's thread that woke on its core waits. So the kernel copies and
// reads a quarter of a MiB at a time, some 50 microseconds, and returns.
constexpr std::size_t kKernelStint = 256u << 10;

// The copy fills a file without a name, which gets its name once whole: one
// change to the folder rather than two (a partial name, then the rename).
// Workers that copy many small files into one folder wait for each other
// on that folder's lock, so each change there counts. Needs /proc to name
// the file, and a file system that has unnamed files; else the partial name.
int open_unnamed(const std::string& to) {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  if (!proc) return -1;
  const std::size_t slash = to.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : to.substr(0, slash);
  return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
}

bool name_unnamed(int fd, const std::string& to) {
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != EEXIST) return false;
  // A name is never replaced by linkat: an existing file is replaced the
  // usual way, by a rename over it.
  const std::string partial = partial_copy_name(to);
  ::unlink(partial.c_str());
  if (::linkat(AT_FDCWD, self, AT_FDCWD, partial.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  if (::rename(partial.c_str(), to.c_str()) == 0) return true;
  ::unlink(partial.c_str());
  return false;
}

// Files up to this size are copied through memory when the caller wants
// their bytes, so the deflate need not read the copy back.
constexpr off_t kKeptContents = 64 << 10;

// contents, when given, receives a small file's bytes as they went into the
// copy, and stays empty for a larger one or a failed copy.
bool copy_file_keeping(const std::string& from, const std::string& to, std::optional<std::string>* contents) {
  if (contents != nullptr) contents->reset();
  // O_NONBLOCK: a FIFO among the logs must not block the run; it is then
  // refused as no regular file.
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st {};
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  std::string* kept = nullptr;
  if (contents != nullptr && st.st_size <= kKeptContents) kept = &contents->emplace();
  const std::string partial = partial_copy_name(to);
  int out = open_unnamed(to);
  const bool unnamed = out >= 0;
  if (!unnamed) out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  // In-kernel copy first; it stops at the end of the file or at a file
  // system that cannot do it, and the loop below picks up from there (also
  // whatever a log gained meanwhile).
  while (ok && kept == nullptr) {
    ssize_t copied = copy_file_range(in, nullptr, out, nullptr, kKernelStint, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied <= 0) break;
  }
  char buffer[65536];
  while (ok) {
    ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    if (kept != nullptr) kept->append(buffer, static_cast<std::size_t>(got));
    for (ssize_t done = 0; ok && done < got;) {
      ssize_t put = ::write(out, buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      ok = put > 0;
      if (ok) done += put;
    }
  }
  if (out >= 0) {
    ok = fchmod(out, st.st_mode & 07777) == 0 && ok;
    if (unnamed) {
      ok = ok && name_unnamed(out, to);
      // A failing close can mean data that never reached the disk: the
      // named copy goes again.
      if (::close(out) != 0 && ok) {
        ::unlink(to.c_str());
        ok = false;
      }
    } else {
      ok = ::close(out) == 0 && ok;
      ok = ok && ::rename(partial.c_str(), to.c_str()) == 0;
      if (!ok) ::unlink(partial.c_str());
    }
  }
  ::close(in);
  if (!ok && contents != nullptr) contents->reset();
  return ok;
}

}  // namespace

bool copy_file(const std::string& from, const std::string& to) { return copy_file_keeping(from, to, nullptr); }

bool copy_file(const std::string& from, const std::string& to, std::optional<std::string>& contents) {
  return copy_file_keeping(from, to, &contents);
}

unsigned long process_id() { return static_cast<unsigned long>(getpid()); }

bool watched_output() { return isatty(STDOUT_FILENO) == 1 && tcgetpgrp(STDOUT_FILENO) == getpgrp(); }

std::intptr_t lock_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void unlock_file(std::intptr_t lock) {
  if (lock >= 0) ::close(static_cast<int>(lock));
}

std::string executable_dir() {
  char path[PATH_MAX] = {};
  ssize_t len = readlink("/proc/self/exe", path, sizeof path - 1);
  if (len <= 0) return std::string();
  std::string exe(path, static_cast<std::size_t>(len));
  std::size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

std::FILE* open_file(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

bool seek_file(std::FILE* file, std::int64_t offset, int origin) {
  return fseeko(file, static_cast<off_t>(offset), origin) == 0;
}

bool remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool list_folder(const std::string& path, std::vector<FolderEntry>& out, bool& complete) {
  out.clear();
  complete = true;
  if (path.empty()) return false;  // names no folder, as on Windows
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  for (;;) {
    errno = 0;
    const dirent* found = ::readdir(dir);
    if (found == nullptr) {
      complete = errno == 0;
      break;
    }
    const char* name = found->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    FolderEntry entry;
    entry.name = name;
    // The size would take a look at the file: the caller asks for it when
    // it needs it.
    if (found->d_type == DT_DIR) {
      entry.kind = FolderEntry::Kind::Folder;
    } else if (found->d_type == DT_REG) {
      entry.kind = FolderEntry::Kind::File;
    }
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  return true;
}

bool read_at(const std::string& path, std::uint64_t offset, std::size_t length, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  out.resize(length);
  std::size_t got = 0;
  bool ok = true;
  while (got < length) {
    const ssize_t n = ::pread(fd, &out[got], std::min(length - got, kKernelStint), static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  ::close(fd);
  return ok;
}

void set_worker_class(WorkerClass worker_class) {
  // On Linux the class and the nice value belong to the thread that sets
  // them, and a nice value only rises. At nice 19 the floor takes about
  // 1.5 % of a core a game thread wants (nice 10 takes 10 %, and a frame
  // waits for its slowest thread) and all of a core that is idle.
  const int nice = worker_class == WorkerClass::BusyFloor ? 10 : 19;
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (errno == 0 && now < nice) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
#ifdef SCHED_IDLE
  if (worker_class == WorkerClass::Background) {
    sched_param param{};
    param.sched_priority = 0;
    sched_setscheduler(0, SCHED_IDLE, &param);  // nice 19 stays where the class is refused
  }
#endif
}

bool in_background_class() {
#ifdef SCHED_IDLE
  return sched_getscheduler(0) == SCHED_IDLE;
#else
  return false;
#endif
}

bool lower_own_scheduling_group() {
  // Only a session's leader: its group is its own, with nothing else of
  // the player's in it.
  if (getsid(0) != getpid()) return false;
  const int fd = ::open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool lowered = ::write(fd, "19", 2) == 2;
  ::close(fd);
  return lowered;
}

bool cpu_times(CpuTimes& out) {
  std::string text;
  if (!read_at("/proc/stat", 0, 4096, text) || !parse_proc_stat(text, out)) return false;
  // /proc/stat counts in the same clock ticks as times().
  struct tms self {};
  if (times(&self) != static_cast<clock_t>(-1)) out.own = static_cast<std::uint64_t>(self.tms_utime + self.tms_stime);
  return true;
}

std::string long_path(const std::string& path) { return path; }

bool archive_entry_name(const std::string& name, std::string& stored, bool* marked) {
  // File names here are the locale's bytes already; they go in as they are.
  stored = name;
  if (marked != nullptr) *marked = false;
  return false;
}

namespace os {

bool write_synced(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    ok = put > 0;
    if (ok) done += static_cast<std::size_t>(put);
  }
  ok = ok && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

bool move_replacing(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

bool flush_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool flush_folder(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

void kill_self() {
  ::kill(getpid(), SIGKILL);
  _exit(137);
}

}  // namespace os

bool make_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return is_private(path, true);
}

bool make_private_file(const std::string& path) { return ::chmod(path.c_str(), 0600) == 0; }

bool is_private(const std::string& path, bool folder) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

namespace os {

bool random_bytes(void* out, std::size_t length) {
  auto* bytes = static_cast<unsigned char*>(out);
  for (std::size_t got = 0; got < length;) {
    const ssize_t n = getrandom(bytes + got, length - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace os

bool close_socket(std::intptr_t socket) { return ::close(static_cast<int>(socket)) == 0; }

long long unacknowledged_bytes(std::intptr_t socket) {
  int queued = 0;
  if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &queued) != 0) return -1;
  return queued;
}

}  // namespace platform
