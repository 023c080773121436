// The system calls under the durable-file helpers of platform.h, one set
// in each platform file; durable.cpp orders them and records each step.
#ifndef SNAGPOST_PLATFORM_DURABLE_OS_H_
#define SNAGPOST_PLATFORM_DURABLE_OS_H_

#include <cstddef>
#include <string>

namespace platform {
namespace os {

// Creates or truncates path as a private file, writes bytes, syncs them.
bool write_synced(const std::string& path, const std::string& bytes);
// rename(2); MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH.
bool move_replacing(const std::string& from, const std::string& to);
bool flush_file(const std::string& path);
bool flush_folder(const std::string& path);
[[noreturn]] void kill_self();
// length bytes from the system's secure random source (getrandom, BCryptGenRandom).
bool random_bytes(void* out, std::size_t length);

}  // namespace os
}  // namespace platform

#endif  // SNAGPOST_PLATFORM_DURABLE_OS_H_
