// The archive's base name: "<prefix>-<account>-<computer>-log-<tick>",
// always one path element of the working directory.
#ifndef SNAGPOST_PACKAGING_BASE_NAME_H_
#define SNAGPOST_PACKAGING_BASE_NAME_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace packaging {

// Longest base name: with ".zip" it fits the 255-byte name limit of the
// common file systems.
constexpr std::size_t kMaxBaseName = 255 - 4;

// Every path separator or byte not allowed in a Windows file name
// (\ / : * ? " < > | and bytes below 0x20) becomes '_'. Multi-byte
// characters of the code page are left whole.
std::string sanitize_name_part(const std::string& part);

// The base name from its four parts. The parts are sanitized; when the
// result would pass kMaxBaseName bytes, the head (prefix-account-computer)
// is shortened on a character boundary and "-log-<tick>" is kept.
std::string archive_base_name(const std::string& prefix, const std::string& account, const std::string& computer,
                              std::uint32_t tick);

}  // namespace packaging

#endif  // SNAGPOST_PACKAGING_BASE_NAME_H_
