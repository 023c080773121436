// The scanner never reads past the line, never fails, and stores only names
// and values cut out of the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/command_line_args.h"

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A command line comes from a NUL-terminated text.
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\0'));
  CommandLineArgs args;
  if (args.parse(line) != !line.empty()) std::abort();
  const std::string folded = lower(line);
  for (const auto& option : args.options()) {
    if (option.first.empty() || folded.find(option.first) == std::string::npos) std::abort();
    if (option.first != lower(option.first)) std::abort();
    // A bare option holds "1"; every other value is cut out of the line.
    if (option.second != "1" && !option.second.empty() && line.find(option.second) == std::string::npos) std::abort();
    if (args.get_option(option.first) != option.second || !args.has_option(option.first)) std::abort();
  }
  return 0;
}
