// A build's linker map, uploaded through the API, and the names it gives
// the frames of the dumps on the report pages.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "inbox/desk/desk.h"
#include "inbox/logs/linker_map.h"
#include "inbox/store/module_maps.h"
#include "inbox/utc.h"

namespace inbox {
namespace {

// True for an empty string, so callers test for that themselves. The check is a plain function
// pointer: a lambda passed here can't capture.
bool all_of_chars(const std::string& s, bool (*ok)(char)) { return std::all_of(s.begin(), s.end(), ok); }

// "2.4.0.17": up to four numbers, as a file version has.
bool version_like(const std::string& v) {
  // 23 bytes hold four numbers of five digits and three dots. Refusing a dot at either end or two
  // in a row leaves no number empty.
  if (v.empty() || v.size() > 23 || v.front() == '.' || v.back() == '.' || v.find("..") != std::string::npos)
    return false;
  return all_of_chars(v, [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) &&
         std::count(v.begin(), v.end(), '.') <= 3;
}

// Eight lowercase digits with leading zeros, the one spelling used both to store a map and to look
// one up: 0x5f3 becomes "000005f3".
std::string stamp_of(std::uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

}  // namespace

// Checks the parameters before parsing the body, so a bad name, version or stamp is refused
// without that work. Nothing is stored until every check has passed.
Response Desk::upload_map(const Call& call) {
  const std::string module = call.target.param("module");
  std::string version = call.target.param("version");
  std::string stamp = call.target.param("stamp");
  for (char& c : stamp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool plain_module = !module.empty() && module.size() <= 255 && all_of_chars(module, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || c == ' ' || c == '+';
  });
  if (!plain_module) return json_error(400, "module is the module's file name, as Game.exe (at most 255 bytes)");
  if (!version.empty() && !version_like(version)) return json_error(400, "version is a file version, as 2.4.0.17");
  // The limit of 8 hex digits also keeps std::stoul below from throwing and its result within 32
  // bits.
  const bool stamp_ok = stamp.empty() || (stamp.size() <= 8 && all_of_chars(stamp, [](char c) {
                                            return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                                          }));
  if (!stamp_ok) return json_error(400, "stamp is the module's link time stamp, at most 8 hex digits");
  std::string error;
  const auto map = parse_linker_map(call.request->body(), error);
  if (!map) return json_error(400, "the body is not a linker map: " + error);
  // An MSVC map names its build's time stamp itself.
  if (stamp.empty() && map->time_stamp != 0) stamp = stamp_of(map->time_stamp);
  // Brings a stamp given by hand to stamp_of's form: "5F3" is kept as "000005f3", which is how
  // dump_of asks for it.
  if (!stamp.empty()) stamp = stamp_of(static_cast<std::uint32_t>(std::stoul(stamp, nullptr, 16)));
  // Has to come after the map's own stamp was taken: an upload with neither parameter is still
  // accepted if the map names one.
  if (version.empty() && stamp.empty())
    return json_error(400, "a map is given for a version or a time stamp of its module");
  ModuleMap kept;
  kept.module = map_module_key(module);
  kept.version = version;
  kept.stamp = stamp;
  kept.format = map->format;
  kept.functions = static_cast<int64_t>(map->functions.size());
  kept.symbols = pack_functions(map->functions);
  kept.uploaded_at = utc();
  kept.uploaded_by = call.who;
  put_module_map(store_, kept);
  Response r;
  // The replace handler puts a substitute for invalid UTF-8, where the default one would throw.
  r.body = nlohmann::json{{"module", kept.module}, {"version", version},          {"stamp", stamp},
                          {"format", map->format}, {"functions", kept.functions}, {"cut", map->cut}}
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

// Reads the archive's dump within a two second budget, then names its frames in place from the
// stored maps. Empty if no dump could be read; a frame without a matching module or function just
// stays unnamed.
std::optional<DumpView> Desk::dump_of(const std::string& archive) {
  ReadBudget budget;
  budget.time = std::chrono::milliseconds(2000);
  auto read = read_archive_dump(archive, budget);
  if (!read) return std::nullopt;
  DumpView view;
  view.read = std::move(*read);
  Minidump& d = view.read.dump;
  // Each module with frames looks for its map once.
  std::map<const DumpModule*, std::vector<MapFunction>> functions;
  // A frame belongs to a module if their names give the same key and its offset lies inside the
  // module's size. If several fit, the last one wins.
  for (CrashFrame& f : d.frames) {
    const DumpModule* m = nullptr;
    for (const DumpModule& candidate : d.modules) {
      if (!f.module.empty() && map_module_key(candidate.name) == map_module_key(f.module) &&
          f.offset < candidate.size) {
        m = &candidate;
      }
    }
    if (m == nullptr) continue;
    if (!functions.count(m)) {
      const auto kept = module_map_for(store_, map_module_key(m->name), m->version, stamp_of(m->time_stamp));
      // A module without a map gets an empty list, so its later frames find the entry and don't
      // ask the store again.
      functions[m] = kept ? unpack_functions(kept->symbols) : std::vector<MapFunction>();
      if (kept) view.maps.push_back(f.module + (kept->version.empty() ? " " + kept->stamp : " " + kept->version));
    }
    if (const MapFunction* in = function_at(functions[m], f.offset)) {
      // An offset of 0x1234 in a function that starts at 0x1200 is shown as that function plus
      // 0x34.
      f.function = in->name;
      f.function_offset = f.offset - in->offset;
    }
  }
  return view;
}

}  // namespace inbox
