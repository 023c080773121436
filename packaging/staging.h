// The staging copy: the log folders are copied into one staging folder
// before packing, so the archive is a stable snapshot of logs that the game
// may still be writing. Best effort and silent: what cannot be listed,
// created or copied is missing from the copy. Never changes a log folder.
#ifndef SNAGPOST_PACKAGING_STAGING_H_
#define SNAGPOST_PACKAGING_STAGING_H_

#include <string>
#include <vector>

namespace packaging {

// Copies each log folder into staging / <its final path element>: a
// trailing separator puts its contents in staging itself, and entries with
// the same final element share one subfolder (the later wins per file).
// Empty subfolders are mirrored; an empty log folder leaves no trace.
void stage_log_folders(const std::vector<std::string>& log_folders, const std::string& staging);

// Copies the listing of current (root itself or a folder below it) to the
// same relative place below dest_root. Lets no exception out: one that
// arises ends only this folder's listing. A folder link that leads back to
// a folder on the way from root is not entered again.
void copy_folder_tree(const std::string& root, const std::string& dest_root, const std::string& current);

// Removes the staging folder and everything in it; prints
// "Remove temp folder error[...]" when that fails.
void remove_staging_folder(const std::string& staging);

}  // namespace packaging

#endif  // SNAGPOST_PACKAGING_STAGING_H_
