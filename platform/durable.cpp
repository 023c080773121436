// The durable-file helpers, the same on every system: the order of the
// steps is what makes a file outlive a power loss, and it is kept here,
// once, over the system calls of durable_os.h. The random key is made
// here too, from the system's source.
#include <atomic>
#include <cstdlib>
#include <string>

#include "platform/durable_os.h"
#include "platform/platform.h"

namespace platform {
namespace {

void (*g_recorder)(const std::string&, void*) = nullptr;
void* g_recorder_user = nullptr;

// The folder that holds path, as the path writes it ("." for a bare name).
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  if (slash == 0) return path.substr(0, 1);
  return path.substr(0, slash);
}

// A step taken, to the recorder and the kill point of the tests.
void taken(const std::string& step) {
  if (g_recorder != nullptr) g_recorder(step, g_recorder_user);
  durable_step_taken(step);
}

}  // namespace

void record_durable_steps(void (*recorder)(const std::string& step, void* user), void* user) {
  g_recorder = recorder;
  g_recorder_user = user;
}

void durable_step_taken(const std::string&) {
  static const long kill_at = [] {
    const char* value = std::getenv("SNAGPOST_TEST_KILL_AT_STEP");
    return value != nullptr ? std::strtol(value, nullptr, 10) : 0L;
  }();
  static std::atomic<long> steps{0};
  if (kill_at > 0 && ++steps == kill_at) os::kill_self();
}

bool sync_file(const std::string& path) {
  const bool ok = os::flush_file(path);
  taken("sync_file " + path);
  return ok;
}

bool sync_folder(const std::string& path) {
  const bool ok = os::flush_folder(path);
  taken("sync_folder " + path);
  return ok;
}

// The name of its own is fixed, not random: a writer killed half-way
// leaves one such file, which the next write of the same target replaces.
std::string fresh_name(const std::string& path) { return path + ".new"; }

bool write_durably(const std::string& path, const std::string& bytes) {
  const std::string fresh = fresh_name(path);
  if (!os::write_synced(fresh, bytes)) {
    remove_file(fresh);
    return false;
  }
  taken("sync_file " + fresh);
  return rename_durably(fresh, path);
}

bool rename_durably(const std::string& from, const std::string& to) {
  if (!os::move_replacing(from, to)) return false;
  taken("rename " + from + " " + to);
  bool ok = sync_folder(folder_of(to));
  if (folder_of(from) != folder_of(to)) ok = sync_folder(folder_of(from)) && ok;
  return ok;
}

std::string random_hex(std::size_t length) {
  std::string bytes(length, '\0');
  if (!os::random_bytes(&bytes[0], length)) return std::string();
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

}  // namespace platform
