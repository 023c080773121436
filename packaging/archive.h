// The log archive: the staged log folders written into one zip file in the
// working directory with minizip over zlib. Entry names are relative to the
// staging folder with backslash separators; every entry is deflated at
// zlib's default level with a fixed, zero time stamp.
#ifndef SNAGPOST_PACKAGING_ARCHIVE_H_
#define SNAGPOST_PACKAGING_ARCHIVE_H_

#include <string>
#include <vector>

namespace packaging {

// Names the archive, stages log_folders beside it, writes the staging
// folder into it and removes the staging folder; prints the start and
// finish lines. zip_path receives the archive's path before it is created.
// True when every staged folder and file went into the archive. After
// false, a partly written archive stays, readable, at zip_path. Lets no
// exception out.
bool zip_log_folders(const std::vector<std::string>& log_folders, const std::string& zip_prefix,
                     const std::string& account, std::string& zip_path);

// Adds every folder and file below current (root, or a folder below it) to
// the open minizip archive, depth first, a folder before its contents.
// False at the first entry that fails, after which nothing more is added.
// A failing listing advance throws.
bool add_folder_to_zip(const std::string& root, const std::string& current, void* archive);

}  // namespace packaging

#endif  // SNAGPOST_PACKAGING_ARCHIVE_H_
