// The linker maps studios upload, kept as their functions' start offsets
// (never the map's text), for one module name and a version or a link
// time stamp of it.
#ifndef SNAGPOST_INBOX_STORE_MODULE_MAPS_H_
#define SNAGPOST_INBOX_STORE_MODULE_MAPS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "inbox/store/store.h"

namespace inbox {

struct ModuleMap {
  std::string module;   // the file name, folded to lower case: "game.exe"
  std::string version;  // "2.4.0.17", or empty
  std::string stamp;    // the link time stamp as 8 lower-case hex digits, or empty
  std::string format;   // "msvc" or "gnu"
  int64_t functions = 0;
  std::string symbols;  // linker_map.h's packed form
  std::string uploaded_at, uploaded_by;
};

// Keeps a map, in place of one for the same module, version and stamp.
void put_module_map(Store& store, const ModuleMap& map);

// The map for a module of this version, else of this time stamp (either
// may be empty); nothing when there is none.
std::optional<ModuleMap> module_map_for(Store& store, const std::string& module, const std::string& version,
                                        const std::string& stamp);

// A module's file name as maps are kept under.
std::string map_module_key(const std::string& name);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_MODULE_MAPS_H_
