/*
 * Turns a folder tree into a map from relative path to contents, and such a map back into folders
 * and files.
 */
#include "tests/support/tree.h"

namespace testsupport {

Tree snapshot(const fs::path& root) {
  Tree tree;
  if (!fs::exists(root)) return tree;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    // The + 1 drops the separator: below /t/a, /t/a/b/c.log becomes b/c.log. A root ending in a
    // slash would lose a letter of each name.
    const std::string rel = it->path().string().substr(root.string().size() + 1);
    // Asked first, because status() follows a link and would report its target.
    if (fs::is_symlink(it->symlink_status())) {
      tree[rel] = "<link>";
      it.disable_recursion_pending();
    } else if (fs::is_directory(it->status())) {
      tree[rel] = "<dir>";
    } else {
      tree[rel] = read_file(it->path());
    }
  }
  return tree;
}

void make_tree(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  for (const auto& entry : tree) {
    if (entry.second == "<dir>") fs::create_directories(root / entry.first);
    else write_file(root / entry.first, entry.second);
  }
}

}  // namespace testsupport
