#include "packaging/staging.h"

#include <boost/filesystem.hpp>

#include <cstdio>

#include "platform/platform.h"

namespace fs = boost::filesystem;

namespace packaging {
namespace {

// True when the folder link at path leads to a folder on the way from root.
bool closes_cycle(const fs::path& link, const std::vector<fs::path>& ancestors) {
  boost::system::error_code ec;
  for (const fs::path& ancestor : ancestors) {
    if (fs::equivalent(link, ancestor, ec)) return true;
  }
  return false;
}

void copy_tree(const std::string& root, const std::string& dest_root, const std::string& current,
               std::vector<fs::path>& ancestors) {
  const std::size_t depth = ancestors.size();
  try {
    boost::system::error_code ec;
    fs::directory_iterator it(current, ec);
    if (ec) return;

    fs::path destination(dest_root);
    if (current != root) {
      destination /= fs::path(current).lexically_relative(fs::path(root));
      fs::create_directories(destination, ec);
    }

    ancestors.emplace_back(current);
    for (; it != fs::directory_iterator(); ++it) {
      const fs::path& entry = it->path();
      if (fs::is_directory(it->status(ec))) {
        if (fs::is_symlink(it->symlink_status(ec)) && closes_cycle(entry, ancestors)) continue;
        copy_tree(root, dest_root, entry.string(), ancestors);
        continue;
      }
      const fs::path target = destination / entry.filename();
      if (!fs::exists(target.parent_path(), ec)) fs::create_directories(target.parent_path(), ec);
      platform::copy_file(entry.string(), target.string());
    }
  } catch (...) {
    // A failing listing or path conversion skips the rest of this folder only.
  }
  ancestors.resize(depth);
}

}  // namespace

void copy_folder_tree(const std::string& root, const std::string& dest_root, const std::string& current) {
  std::vector<fs::path> ancestors;
  copy_tree(root, dest_root, current, ancestors);
}

void stage_log_folders(const std::vector<std::string>& log_folders, const std::string& staging) {
  for (const std::string& folder : log_folders) {
    std::string element;
    try {
      element = fs::path(folder).filename().string();
    } catch (...) {
      continue;
    }
    const std::string dest = element.empty() ? staging : (fs::path(staging) / element).string();
    copy_folder_tree(folder, dest, folder);
  }
}

void remove_staging_folder(const std::string& staging) {
  boost::system::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) std::printf("Remove temp folder error[%s].\n", ec.message().c_str());
}

}  // namespace packaging
