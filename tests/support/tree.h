// Snapshots of folder trees: relative path -> file bytes, or "<dir>".
#ifndef SNAGPOST_TESTS_SUPPORT_TREE_H_
#define SNAGPOST_TESTS_SUPPORT_TREE_H_

#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

using Tree = std::map<std::string, std::string>;

// Links are listed as "<link>" and not followed.
Tree snapshot(const fs::path& root);

// Writes every entry of tree below root ("<dir>" makes a folder).
void make_tree(const fs::path& root, const Tree& tree);

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_TREE_H_
