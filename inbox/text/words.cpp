#include "inbox/text/words.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "common/utf8.h"

namespace inbox {
namespace {

// text with every ill-formed byte (and NUL) as a space, which utf8proc
// would refuse.
std::string well_formed(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8::sequence_length(p + i, text.size() - i);
    if (n == 0 || (n == 1 && p[i] == 0)) {
      out += ' ';
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

enum class Part { Separator, Letter, Mark };

Part part_of(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return Part::Letter;
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
      return Part::Mark;
    default:
      return Part::Separator;
  }
}

}  // namespace

std::vector<std::string> folded_words(const std::string& text, bool marks) {
  std::vector<std::string> words;
  const std::string clean = well_formed(text);
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(clean.data()), static_cast<utf8proc_ssize_t>(clean.size()), &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD));
  if (length < 0) return words;
  std::unique_ptr<utf8proc_uint8_t, void (*)(void*)> owned(mapped, std::free);
  std::string word;
  for (utf8proc_ssize_t i = 0; i < length;) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(mapped + i, length - i, &c);
    if (n <= 0) break;
    const Part part = part_of(c);
    if (part == Part::Letter || (part == Part::Mark && marks)) {
      word.append(reinterpret_cast<const char*>(mapped + i), static_cast<std::size_t>(n));
    } else if (part == Part::Separator && !word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
    i += n;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace inbox
