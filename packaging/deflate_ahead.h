// Entries deflated while the staging copy is still going on: a file is
// deflated as soon as its staged copy is whole, by the worker that copied
// it, and the writer takes the result once it reaches the file in archive
// order. The archive order is the staging folder's listing, which is known
// only once the copy has ended, so the writer still waits for it; what it
// saves is the deflate. The output held is bounded: past the bound a file
// is left for the writer to deflate, as it would be without this.
#ifndef SNAGPOST_PACKAGING_DEFLATE_AHEAD_H_
#define SNAGPOST_PACKAGING_DEFLATE_AHEAD_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "packaging/deflate_job.h"

namespace packaging {

class DeflateAhead {
 public:
  // budget: deflated bytes held at most (give or take one file); largest:
  // the largest file deflated ahead (larger ones are deflated in blocks).
  // before: runs on the worker between a copy and its deflate (a test
  // makes the file vanish there).
  DeflateAhead(uint64_t budget, uint64_t largest, std::function<void(const std::string&)> before = nullptr)
      : budget_(budget), largest_(largest), before_(std::move(before)) {}

  // The copy to path has ended; ok when it left a whole new copy there.
  // Deflates that copy while within the budget; any earlier result for
  // path is dropped either way, so a later copy is never shadowed.
  // contents: the copy's bytes when the copy kept them (a small file);
  // deflater: the stream of the worker that copied it. Whatever fails here
  // leaves the file to the writer.
  void copied(const std::string& path, bool ok, Deflater& deflater,
              const std::optional<std::string>& contents = std::nullopt) noexcept;

  // The result for the staged file at path, once; none when there is none
  // or the file's size, where the caller knows it, is no longer the one
  // deflated.
  std::optional<Deflated> take(const std::string& path, std::optional<uint64_t> size);

  uint64_t held() const;

 private:
  void drop_locked(const std::string& path);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Deflated> ready_;
  uint64_t held_ = 0;
  const uint64_t budget_;
  const uint64_t largest_;
  const std::function<void(const std::string&)> before_;
};

}  // namespace packaging

#endif  // SNAGPOST_PACKAGING_DEFLATE_AHEAD_H_
