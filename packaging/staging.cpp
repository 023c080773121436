#include "packaging/staging.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <utility>

#include "packaging/deflate_ahead.h"
#include "packaging/worker_pool.h"
#include "platform/platform.h"

namespace fs = boost::filesystem;

namespace packaging {
namespace {

// What the walk must never take in: the staging folder (the working
// directory may lie inside a log folder, or be reached from one through a
// link) and the archive beside it. Compared by file identity, so no path
// spelling can smuggle them in.
struct Excluded {
  fs::path staging;
  fs::path archive;
  bool archive_exists = false;  // checked once; only then is each file compared
};

// True when the folder link at path leads to a folder on the way from root.
bool closes_cycle(const fs::path& link, const std::vector<fs::path>& ancestors) {
  boost::system::error_code ec;
  for (const fs::path& ancestor : ancestors) {
    if (fs::equivalent(link, ancestor, ec)) return true;
  }
  return false;
}

using Copy = std::function<void(const std::string& from, const std::string& to)>;

void copy_tree(const std::string& root, const std::string& dest_root, const std::string& current,
               const Excluded& excluded, const Copy& copy, std::vector<fs::path>& ancestors) {
  const std::size_t depth = ancestors.size();
  try {
    boost::system::error_code ec;
    std::vector<platform::FolderEntry> entries;
    bool complete = true;  // a listing that broke off gives what came before the break
    const bool listed = platform::list_folder(current, entries, complete);

    // A subfolder's copy is made before its listing matters, so one that
    // cannot be read still shows in the archive, empty.
    fs::path destination(dest_root);
    if (current != root) {
      destination /= fs::path(current).lexically_relative(fs::path(root));
      fs::create_directories(destination, ec);
    }
    if (!listed) return;

    ancestors.emplace_back(current);
    // Every file of this listing lands in the one destination folder: it is
    // looked for (and made) once, not once a file.
    bool destination_ready = false;
    for (const platform::FolderEntry& found : entries) {
      const fs::path entry = fs::path(current) / found.name;
      // The listing tells a folder from a file; a link, or an entry whose
      // kind it leaves unsaid, is looked at.
      const bool folder = found.kind == platform::FolderEntry::Kind::Folder ||
                          (found.kind == platform::FolderEntry::Kind::Other && fs::is_directory(fs::status(entry, ec)));
      if (folder) {
        if (fs::equivalent(entry, excluded.staging, ec)) continue;
        if (found.kind == platform::FolderEntry::Kind::Other && fs::is_symlink(fs::symlink_status(entry, ec)) &&
            closes_cycle(entry, ancestors)) {
          continue;
        }
        copy_tree(root, dest_root, entry.string(), excluded, copy, ancestors);
        continue;
      }
      if (excluded.archive_exists && fs::equivalent(entry, excluded.archive, ec)) continue;
      const fs::path target = destination / found.name;
      if (!destination_ready) {
        if (!fs::exists(destination, ec)) fs::create_directories(destination, ec);
        destination_ready = true;
      }
      copy(entry.string(), target.string());
    }
  } catch (...) {
    // A failing path conversion skips the rest of this folder only.
  }
  ancestors.resize(depth);
}

Excluded excluded_for(const std::string& staging) {
  boost::system::error_code ec;
  Excluded excluded{staging, staging + ".zip"};
  excluded.archive_exists = fs::exists(excluded.archive, ec);
  return excluded;
}

void copy_in_place(const std::string& from, const std::string& to) { platform::copy_file(from, to); }

}  // namespace

void copy_folder_tree(const std::string& root, const std::string& dest_root, const std::string& current,
                      const std::string& staging) {
  std::vector<fs::path> ancestors;
  copy_tree(root, dest_root, current, excluded_for(staging), copy_in_place, ancestors);
}

std::string staged_name(const std::string& folder, const std::string& cwd) {
  const fs::path path(folder);
  // Boost names the element after a trailing separator "."; such an entry,
  // like an empty one, puts its contents in the staging folder itself.
  if (folder.empty() || (path.filename() == "." && folder.back() != '.')) return std::string();
  // Resolved by hand: Boost's lexically_normal keeps a trailing "." and a
  // ".." above the root.
  std::vector<fs::path> names;
  for (const fs::path& part : fs::absolute(path, cwd).relative_path()) {
    if (part == "..") {
      if (!names.empty()) names.pop_back();
    } else if (part != "." && !part.empty()) {
      names.push_back(part);
    }
  }
  return names.empty() ? std::string() : names.back().string();
}

void stage_log_folders(const std::vector<std::string>& log_folders, const std::string& staging, unsigned threads,
                       platform::WorkerClass floor) {
  WorkerPool pool(threads > 1 ? threads : 0, floor);
  stage_log_folders(log_folders, staging, pool, nullptr);
}

void stage_log_folders(const std::vector<std::string>& log_folders, const std::string& staging, WorkerPool& pool,
                       DeflateAhead* ahead) {
  boost::system::error_code ec;
  const std::string cwd = fs::current_path(ec).string();
  // The walk makes the folders; workers copy the files. Within one log
  // folder every target is its own, and each folder's copies are done
  // before the next folder's begin, so a later folder still wins.
  struct Pending {
    std::string from, to;
    std::future<bool> copied;
  };
  std::vector<Pending> copies;
  const auto give = [&pool, &copies, ahead](const std::string& from, const std::string& to) {
    copies.push_back(Pending{from, to, pool.run<bool>([from, to, ahead](Deflater& deflater) {
                               if (ahead == nullptr) return platform::copy_file(from, to);
                               std::optional<std::string> contents;
                               const bool ok = platform::copy_file(from, to, contents);
                               ahead->copied(to, ok, deflater, contents);
                               return ok;
                             })});
  };
  // Copies into one folder wait for each other on its lock in the kernel,
  // and the walk meets a folder's files one after another: the workers get
  // a log folder's copies in a mixed order (the same every run), so that
  // they mostly copy into different folders at once. The archive's order
  // is the staged listing's, not the copies'.
  std::vector<std::pair<std::string, std::string>> planned;
  const Copy copy = [&planned](const std::string& from, const std::string& to) { planned.emplace_back(from, to); };
  std::mt19937 mix;
  Deflater walk_deflater;  // for the second tries, made by the walk's own thread
  const Excluded excluded = excluded_for(staging);
  for (const std::string& folder : log_folders) {
    // An empty piece of the folder list names no folder.
    if (folder.empty()) continue;
    std::string element;
    try {
      element = staged_name(folder, cwd);
    } catch (...) {
      continue;
    }
    const std::string dest = element.empty() ? staging : (fs::path(staging) / element).string();
    const std::string root = platform::long_path(folder);
    std::vector<fs::path> ancestors;
    copy_tree(root, dest, root, excluded, copy, ancestors);
    if (pool.threads() > 1) std::shuffle(planned.begin(), planned.end(), mix);
    for (const auto& [from, to] : planned) give(from, to);
    planned.clear();
    // On a nearly full disk a copy can fail only because a larger one beside
    // it held the space for a moment; once each failed copy has given its
    // space back, those that failed get one more try, one after another.
    std::vector<Pending*> failed;
    for (auto& c : copies) {
      if (!c.copied.get()) failed.push_back(&c);
    }
    if (pool.threads() > 0) {
      for (Pending* c : failed) {
        const bool ok = platform::copy_file(c->from, c->to);
        if (ahead != nullptr) ahead->copied(c->to, ok, walk_deflater);
      }
    }
    copies.clear();
  }
}

void remove_staging_folder(const std::string& staging) {
  boost::system::error_code ec;
  fs::remove_all(staging, ec);
  if (ec) std::printf("Remove temp folder error[%s].\n", ec.message().c_str());
}

}  // namespace packaging
