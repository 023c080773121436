// The staging copy: the log folders are copied into one staging folder
// before packing, so the archive is a stable snapshot of logs that the game
// may still be writing. Best effort and silent: what cannot be listed,
// created or copied is missing from the copy. Never changes a log folder.
#ifndef SNAGPOST_PACKAGING_STAGING_H_
#define SNAGPOST_PACKAGING_STAGING_H_

#include <string>
#include <vector>

#include "platform/platform.h"

namespace packaging {

class DeflateAhead;
class WorkerPool;

// Copies each log folder into staging / staged_name(folder): entries with
// the same name share one subfolder (the later wins per file). Empty
// subfolders are mirrored, and so is one that cannot be read; an empty log
// folder leaves no trace. Nothing is written outside staging. With more
// than one thread the files are copied by workers.
void stage_log_folders(const std::vector<std::string>& log_folders, const std::string& staging, unsigned threads = 1,
                       platform::WorkerClass floor = platform::WorkerClass::Floor);

// The same on the pack's own workers; each file whose copy has ended is
// handed to ahead (when given), which may deflate it there and then.
void stage_log_folders(const std::vector<std::string>& log_folders, const std::string& staging, WorkerPool& pool,
                       DeflateAhead* ahead);

// The staging subfolder's name for one log folder entry: the final element
// of the folder it leads to, resolved lexically against cwd, so ".", ".."
// and a trailing "/.." name a real folder. Empty (the staging folder
// itself) for an empty entry, one that ends in a separator, and a root.
std::string staged_name(const std::string& folder, const std::string& cwd);

// Copies the listing of current (root itself or a folder below it) to the
// same relative place below dest_root. Never enters the staging folder nor
// copies its archive (staging + ".zip"), wherever the log folders lie. Lets
// no exception out: one that arises ends only this folder's listing. A
// folder link that leads back to a folder on the way from root is not
// entered again.
void copy_folder_tree(const std::string& root, const std::string& dest_root, const std::string& current,
                      const std::string& staging);

// Removes the staging folder and everything in it; prints
// "Remove temp folder error[...]" when that fails.
void remove_staging_folder(const std::string& staging);

}  // namespace packaging

#endif  // SNAGPOST_PACKAGING_STAGING_H_
