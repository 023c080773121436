#include "packaging/deflate_ahead.h"

#include <boost/filesystem.hpp>

namespace packaging {

void DeflateAhead::drop_locked(const std::string& path) {
  auto it = ready_.find(path);
  if (it == ready_.end()) return;
  held_ -= it->second.data.size();
  ready_.erase(it);
}

void DeflateAhead::copied(const std::string& path, bool ok, Deflater& deflater,
                          const std::optional<std::string>& contents) noexcept {
  // Deflating here only saves the writer work: whatever fails (a deflate,
  // memory for the result) leaves the file to the writer, which meets it
  // as it would without this, and the copy stands.
  try {
    bool room = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      drop_locked(path);
      room = ok && held_ < budget_;
    }
    if (!room) return;
    if (before_) before_(path);
    Deflated d;
    if (contents && contents->size() <= largest_) {
      d = deflater.contents(*contents);
    } else {
      boost::system::error_code ec;
      const uint64_t size = boost::filesystem::file_size(path, ec);
      if (ec || size > largest_) return;
      d = deflater.file(path);
    }
    if (!d.opened) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Deflated& kept = ready_[path];
    kept = std::move(d);
    held_ += kept.data.size();
  } catch (...) {
  }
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
