/*
 * Cuts both texts into sets of trigrams and divides the shared ones by the union. Sets count a
 * repeated trigram once.
 */
#include "inbox/text/trigrams.h"

#include <vector>

namespace inbox {
namespace {

bool word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

}  // namespace

std::set<std::string> trigrams(const std::string& text) {
  std::set<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!word_byte(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    // The word as characters, each its UTF-8 bytes.
    std::vector<std::string> chars{" ", " "};
    // Continuation bytes (10xxxxxx) stay with their lead byte, so a trigram is three characters,
    // not three bytes.
    while (i < text.size() && word_byte(static_cast<unsigned char>(text[i]))) {
      std::size_t n = 1;
      while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
      std::string c = text.substr(i, n);
      if (n == 1 && c[0] >= 'A' && c[0] <= 'Z') c[0] = static_cast<char>(c[0] - 'A' + 'a');
      chars.push_back(c);
      i += n;
    }
    chars.emplace_back(" ");
    // "Cat" gives "  c", " ca", "cat" and "at ": one trigram more than the word has characters.
    for (std::size_t k = 0; k + 2 < chars.size(); ++k) out.insert(chars[k] + chars[k + 1] + chars[k + 2]);
  }
  return out;
}

double trigram_similarity(const std::string& a, const std::string& b) {
  const std::set<std::string> x = trigrams(a), y = trigrams(b);
  if (x.empty() || y.empty()) return 0;
  std::size_t common = 0;
  for (const std::string& t : x) common += y.count(t);
  // "cat" and "car" share 2 of 4 trigrams each: 2 / (4 + 4 - 2) = 0.33.
  return static_cast<double>(common) / static_cast<double>(x.size() + y.size() - common);
}

}  // namespace inbox
