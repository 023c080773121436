#include "packaging/deflate_ahead.h"

#include <boost/filesystem.hpp>

namespace packaging {

void DeflateAhead::drop_locked(const std::string& path) {
  auto it = ready_.find(path);
  if (it == ready_.end()) return;
  held_ -= it->second.data.size();
  ready_.erase(it);
}

void DeflateAhead::copied(const std::string& path, bool ok, const std::optional<std::string>& contents) {
  bool room = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    drop_locked(path);
    room = ok && held_ < budget_;
  }
  if (!room) return;
  if (before_) before_(path);
  Deflated d;
  try {
    if (contents && contents->size() <= largest_) {
      d = deflate_contents(*contents);
    } else {
      boost::system::error_code ec;
      const uint64_t size = boost::filesystem::file_size(path, ec);
      if (ec || size > largest_) return;
      d = deflate_file(path);
    }
  } catch (...) {
    return;  // the writer tries it again, and meets the failure itself
  }
  if (!d.opened) return;
  std::lock_guard<std::mutex> lock(mutex_);
  held_ += d.data.size();
  ready_[path] = std::move(d);
}

std::optional<Deflated> DeflateAhead::take(const std::string& path, std::optional<uint64_t> size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = ready_.find(path);
  if (it == ready_.end()) return std::nullopt;
  held_ -= it->second.data.size();
  std::optional<Deflated> d;
  if (!size || it->second.size == *size) d = std::move(it->second);
  ready_.erase(it);
  return d;
}

uint64_t DeflateAhead::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

}  // namespace packaging
