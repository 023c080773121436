/*
 * Reads the map a linker writes, in MSVC's or GNU ld's form, into a list of functions by their
 * offset from the image base, and finds the function that covers an offset. The form is chosen by
 * headings in the text; both readers then pass what they find through Collector, whose finish()
 * must run last, because the lookup is a binary search over sorted offsets. The list can also be
 * packed into text, one function a line, and unpacked in the same order without being sorted
 * again.
 */
#include "inbox/logs/linker_map.h"

#include <algorithm>
#include <cstdio>

#include "common/utf8.h"

namespace inbox {
namespace {

// Sixteen digits are 64 bits, so whatever passes here fits hex_value without overflow.
bool is_hex(std::string_view s) {
  return !s.empty() && s.size() <= 16 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// Checks nothing itself: callers must have passed the text through is_hex. "1f" gives 1 * 16 + 15
// = 31.
std::uint64_t hex_value(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s)
    v = v * 16 + static_cast<std::uint64_t>(std::isdigit(static_cast<unsigned char>(c))
                                                ? c - '0'
                                                : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
  return v;
}

// "0x..." as a number, or nothing.
std::optional<std::uint64_t> prefixed_hex(std::string_view s) {
  if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X') || !is_hex(s.substr(2))) return std::nullopt;
  return hex_value(s.substr(2));
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The line's whitespace-separated words, the first few.
std::vector<std::string_view> words(std::string_view line, std::size_t most) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (out.size() < most) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::size_t end = i;
    while (end < line.size() && !blank(line[end])) ++end;
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls each for every line, without its '\n', until it returns false. A '\r' stays on the line,
// which is why blank() counts it as whitespace. A newline at the very end adds no empty line, and
// empty text makes no call.
template <typename Each>
void each_line(std::string_view text, Each each) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (!each(text.substr(start, end - start))) return;
    start = end + 1;
  }
}

class Collector {
 public:
  Collector(LinkerMap& map, const MapLimits& limits) : map_(map), limits_(limits) {}
  // False once the cap is reached.
  bool add(std::uint64_t offset, std::string_view name) {
    if (map_.functions.size() >= limits_.functions) {
      map_.cut = true;
      return false;
    }
    // Cutting at a byte count can split a character, which the validation below mends. Control
    // bytes become spaces, so a name can never hold the '\n' that ends a record in pack_functions.
    std::string shown(name.substr(0, limits_.name_bytes));
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    }
    map_.functions.push_back(MapFunction{offset, utf8::validate(shown)});
    return true;
  }
  void finish() {
    auto& f = map_.functions;
    // Several names may share one address. The stable sort keeps them in the map's order, so
    // unique leaves the first one listed.
    std::stable_sort(f.begin(), f.end(),
                     [](const MapFunction& a, const MapFunction& b) { return a.offset < b.offset; });
    f.erase(std::unique(f.begin(), f.end(),
                        [](const MapFunction& a, const MapFunction& b) { return a.offset == b.offset; }),
            f.end());
  }

 private:
  LinkerMap& map_;
  const MapLimits& limits_;
};

// MSVC: "Preferred load address is <hex>", then the publics (and the
// static symbols) as "<section>:<offset>  <name>  <Rva+Base>  [f] [i]  <object>",
// functions flagged f.
void read_msvc(std::string_view text, LinkerMap& map, const MapLimits& limits) {
  map.format = "msvc";
  std::uint64_t base = 0;
  Collector functions(map, limits);
  each_line(text, [&](std::string_view line) {
    const std::string_view t = trimmed(line);
    if (t.compare(0, 13, "Timestamp is ") == 0) {
      const auto w = words(t.substr(13), 1);
      // At most eight digits are taken, so the value fits the 32-bit field.
      if (!w.empty() && is_hex(w[0]) && w[0].size() <= 8) map.time_stamp = static_cast<std::uint32_t>(hex_value(w[0]));
      return true;
    }
    constexpr std::string_view preferred = "Preferred load address is";
    if (t.compare(0, preferred.size(), preferred) == 0) {
      const auto w = words(t.substr(preferred.size()), 1);
      if (!w.empty() && is_hex(w[0])) base = hex_value(w[0]);
      return true;
    }
    const auto w = words(t, 4);
    // A symbol row starts like "0001:00000010": four hex digits, a colon at index 4, then the
    // offset. Headings and other rows fail this and are passed over without ending the read.
    if (w.size() < 4 || w[0].size() < 6 || w[0][4] != ':' || !is_hex(w[0].substr(0, 4)) || !is_hex(w[0].substr(5))) {
      return true;
    }
    if (w[3] != "f" || !is_hex(w[2]) || hex_value(w[0].substr(0, 4)) == 0) return true;
    const std::uint64_t address = hex_value(w[2]);
    // An address below the base would wrap round in the subtraction. With base 140000000, the
    // address 140001010 gives offset 1010 (all hex). The base line has to come before the symbols,
    // as each offset is reckoned at once.
    if (address < base) return true;
    return functions.add(address - base, w[1]);
  });
  functions.finish();
}

// GNU ld: the symbols of each output section as "  0x<address>  <name>",
// under ".text..." sections for code, and the image base as the linker
// script sets it.
void read_gnu(std::string_view text, LinkerMap& map, const MapLimits& limits) {
  map.format = "gnu";
  std::optional<std::uint64_t> base;
  struct Symbol {
    std::uint64_t address;
    std::string_view name;
  };
  // Symbols are held back with their full addresses, because the image base may turn up after some
  // of them. The names are views into text, which outlives them here.
  std::vector<Symbol> symbols;
  bool code = false, cut = false;
  each_line(text, [&](std::string_view line) {
    if (line.empty()) return true;
    if (!blank(line[0])) {
      const auto w = words(line, 1);
      // A line that starts in the first column opens a new section, so this turns collecting on at
      // ".text" and off again at, say, ".data".
      code = !w.empty() && w[0].compare(0, 5, ".text") == 0;
      return true;
    }
    const auto w = words(line, 3);
    if (w.size() < 2) return true;
    const auto address = prefixed_hex(w[0]);
    if (!address) return true;
    if (w.size() == 3 && w[2] == "=" && (w[1] == "__image_base__" || w[1] == "__ImageBase")) {
      if (!base) base = *address;
      return true;
    }
    // Passes over rows that carry an address but no function: a second hex number is a size, and
    // '=', PROVIDE and "." belong to assignments of the linker script.
    if (!code || prefixed_hex(w[1]) || w[1].find('=') != std::string_view::npos ||
        (w.size() == 3 && w[2].compare(0, 1, "=") == 0) || w[1].compare(0, 8, "PROVIDE(") == 0 || w[1] == ".") {
      return true;
    }
    if (symbols.size() >= limits.functions) {
      cut = true;
      return false;
    }
    const std::size_t at = line.find(w[1]);
    // The name is the rest of the line rather than one word, since demangled C++ names contain
    // spaces, as in "foo(int, char)".
    symbols.push_back(Symbol{*address, trimmed(line.substr(at))});
    return true;
  });
  // A PE image without the symbol is based where ld puts 64-bit images.
  const std::uint64_t image = base.value_or(0x140000000ull);
  Collector functions(map, limits);
  for (const Symbol& s : symbols) {
    if (s.address >= image) functions.add(s.address - image, s.name);
  }
  // The collector gets no more symbols than its cap allows and so would not set the flag itself;
  // the cut made while reading is carried over here.
  map.cut = map.cut || cut;
  functions.finish();
}

}  // namespace

std::optional<LinkerMap> parse_linker_map(std::string_view text, std::string& error, const MapLimits& limits) {
  // Each form is known by headings of its own near its start.
  const std::string_view start = text.substr(0, 1 << 20);
  LinkerMap map;
  if (start.find("Preferred load address is") != std::string_view::npos) {
    read_msvc(text, map, limits);
  } else if (start.find("Linker script and memory map") != std::string_view::npos ||
             start.find("Memory Configuration") != std::string_view::npos ||
             text.find("Linker script and memory map") != std::string_view::npos) {
    read_gnu(text, map, limits);
  } else {
    error =
        "this is neither an MSVC /MAP map (no \"Preferred load address is\") nor a GNU ld map "
        "(no \"Linker script and memory map\")";
    return std::nullopt;
  }
  // A map that was recognised but gave no functions is an error too, so a returned map has at
  // least one.
  if (map.functions.empty()) {
    error = "the " + map.format + " map names no functions";
    return std::nullopt;
  }
  return map;
}

std::string pack_functions(const std::vector<MapFunction>& functions) {
  std::string out;
  char offset[24];
  for (const MapFunction& f : functions) {
    // Sixteen digits, the space and the terminating NUL take 18 bytes, within the 24 of the
    // buffer.
    std::snprintf(offset, sizeof offset, "%llx ", static_cast<unsigned long long>(f.offset));
    out += offset;
    out += f.name;
    out += '\n';
  }
  return out;
}

std::vector<MapFunction> unpack_functions(const std::string& packed) {
  std::vector<MapFunction> out;
  each_line(packed, [&out](std::string_view line) {
    const std::size_t space = line.find(' ');
    // Only the first space separates, so spaces inside a name survive. A line without one, or
    // without a hex offset before it, is skipped.
    if (space == std::string_view::npos || !is_hex(line.substr(0, space))) return true;
    out.push_back(MapFunction{hex_value(line.substr(0, space)), std::string(line.substr(space + 1))});
    return true;
  });
  return out;
}

// Needs functions sorted by offset. With functions at 0x10 and 0x40, offset 0x3f finds the first,
// 0x40 the second and 0x0f none. No end is known, so any offset past the last start belongs to the
// last function. The pointer leads into the vector and lasts only as long as its elements stay
// put.
const MapFunction* function_at(const std::vector<MapFunction>& functions, std::uint64_t offset) {
  auto it = std::upper_bound(functions.begin(), functions.end(), offset,
                             [](std::uint64_t o, const MapFunction& f) { return o < f.offset; });
  if (it == functions.begin()) return nullptr;
  return &*(it - 1);
}

}  // namespace inbox
