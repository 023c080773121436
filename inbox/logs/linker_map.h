// A build's linker map, as a studio uploads it to name the frames of its
// crash dumps: MSVC's /MAP text or GNU ld's -Map text, read for its
// functions' start offsets within the module. Bounded in functions and
// name bytes; read once through, line by line.
#ifndef SNAGPOST_INBOX_LOGS_LINKER_MAP_H_
#define SNAGPOST_INBOX_LOGS_LINKER_MAP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inbox {

struct MapFunction {
  std::uint64_t offset = 0;  // from the module's base
  std::string name;
};

struct LinkerMap {
  std::string format;                  // "msvc" or "gnu"
  std::uint32_t time_stamp = 0;        // MSVC's "Timestamp is", 0 otherwise
  std::vector<MapFunction> functions;  // by offset, one per offset
  bool cut = false;                    // past the function cap, the rest were left out
};

struct MapLimits {
  std::size_t functions = 2000000;
  std::size_t name_bytes = 512;  // a longer name is cut
};

// The map's functions; nothing, with why in error, when text is neither form.
std::optional<LinkerMap> parse_linker_map(std::string_view text, std::string& error,
                                          const MapLimits& limits = MapLimits{});

// Functions as stored: a line each, the offset in hex, a space, the name.
std::string pack_functions(const std::vector<MapFunction>& functions);
std::vector<MapFunction> unpack_functions(const std::string& packed);

// The function holding offset: the last to start at or before it; nullptr
// before the first.
const MapFunction* function_at(const std::vector<MapFunction>& functions, std::uint64_t offset);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_LOGS_LINKER_MAP_H_
