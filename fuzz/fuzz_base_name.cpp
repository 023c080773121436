// The archive's base name is always one path element of at most 251 bytes
// (255 with ".zip") that ends in "-log-<tick>".
#include <boost/filesystem/path.hpp>

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "packaging/base_name.h"

// The locale is set once, before the first input, for the conversions that look at it.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_ALL, "C.UTF-8");
  return 0;
}

// Input layout: four bytes of tick in the machine's byte order, then three texts split at the
// first two zero bytes. Later zero bytes are dropped, so "a", 0, "b", 0, "c", 0, "d" gives "a",
// "b" and "cd".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t tick;
  std::memcpy(&tick, data, 4);
  std::string parts[3];
  int part = 0;
  for (size_t i = 4; i < size; ++i) {
    if (data[i] == 0 && part < 2) ++part;
    else if (data[i] != 0) parts[part].push_back(static_cast<char>(data[i]));
  }
  const std::string name = packaging::archive_base_name(parts[0], parts[1], parts[2], tick);
  const std::string tail = "-log-" + std::to_string(tick);
  // The lower bound must be checked first: in a name shorter than the tail, the subtraction below
  // would wrap around.
  if (name.size() > packaging::kMaxBaseName || name.size() < tail.size()) std::abort();
  if (name.compare(name.size() - tail.size(), tail.size(), tail) != 0) std::abort();
  // Read as unsigned, so the bytes of a UTF-8 character, 0x80 and up, are not taken for control
  // characters.
  for (unsigned char c : name) {
    if (c < 0x20 || std::strchr("\\/:*?\"<>|", c) != nullptr) std::abort();
  }
  const boost::filesystem::path p(name);
  if (p.filename().string() != name || p.has_parent_path()) std::abort();
  return 0;
}
