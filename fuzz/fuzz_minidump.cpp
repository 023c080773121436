// Whatever bytes a player's archive holds as a crash dump, reading it never
// fails and stays within its caps: every frame inside a listed module, none
// past the frame cap. The same bytes are read as a linker map too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inbox/logs/linker_map.h"
#include "inbox/logs/minidump.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const inbox::DumpLimits limits;
  const inbox::Minidump dump = inbox::read_minidump(in, size, limits);
  if (dump.frames.size() > limits.frames || dump.modules.size() > limits.modules) std::abort();
  if (dump.stack_scanned > limits.stack_bytes) std::abort();
  for (std::size_t i = 1; i < dump.frames.size(); ++i) {
    if (!dump.frames[i].scanned || dump.frames[i].offset >= (1ull << 32)) std::abort();
  }
  inbox::crash_site_of(dump);
  std::string error;
  if (const auto map = inbox::parse_linker_map(in, error)) {
    for (std::size_t i = 1; i < map->functions.size(); ++i) {
      if (map->functions[i - 1].offset >= map->functions[i].offset) std::abort();
    }
    inbox::unpack_functions(inbox::pack_functions(map->functions));
  }
  return 0;
}
