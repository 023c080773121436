/*
 * Replaces and looks up rows of module_maps, each through one unit of work on the Store. Module
 * names are compared exactly as passed, so callers on both sides must hand in what map_module_key
 * returns.
 */
#include "inbox/store/module_maps.h"

#include <cctype>

namespace inbox {

std::string map_module_key(const std::string& name) {
  // Either separator cuts, on any platform: "C:\bin/Game.EXE" becomes "game.exe".
  const std::size_t cut = name.find_last_of("\\/");
  std::string key = cut == std::string::npos ? name : name.substr(cut + 1);
  // std::tolower is undefined for a negative char, hence the unsigned cast.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

void put_module_map(Store& store, const ModuleMap& m) {
  store.write([&m](Session& s) {
    // Sharing one transaction with the insert keeps the old map if the insert fails.
    s.exec("DELETE FROM module_maps WHERE module = ? AND version = ? AND stamp = ?", {m.module, m.version, m.stamp});
    s.exec(
        "INSERT INTO module_maps (module, version, stamp, format, functions, symbols, uploaded_at, uploaded_by) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {m.module, m.version, m.stamp, m.format, m.functions, m.symbols, m.uploaded_at, m.uploaded_by});
  });
}

std::optional<ModuleMap> module_map_for(Store& store, const std::string& module, const std::string& version,
                                        const std::string& stamp) {
  std::optional<ModuleMap> found;
  store.read([&](Session& s) {
    // A map given for a version is the build's; one for a stamp names
    // the same build by its link time.
    for (const auto& [column, value] :
         {std::pair<const char*, const std::string*>{"version", &version}, {"stamp", &stamp}}) {
      // An empty value would match maps stored without that column's value.
      if (value->empty()) continue;
      // Maps of one version may differ in stamp, and the reverse; the highest id wins.
      const std::vector<Row> rows =
          s.query(std::string("SELECT module, version, stamp, format, functions, symbols, uploaded_at, uploaded_by "
                              "FROM module_maps WHERE module = ? AND ") +
                      column + " = ? ORDER BY id DESC LIMIT 1",
                  {module, *value});
      if (rows.empty()) continue;
      const Row& r = rows[0];
      found = ModuleMap{r[0], r[1], r[2], r[3], std::stoll(r[4]), r[5], r[6], r[7]};
      return;
    }
  });
  return found;
}

}  // namespace inbox
