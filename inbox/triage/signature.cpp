#include "inbox/triage/signature.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "common/utf8.h"

namespace inbox {
namespace {

// text with every ill-formed byte as a space, which utf8proc would refuse.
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

bool is_word_part(utf8proc_int32_t c) {
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// One folded word: a hex word whole as "#", else each digit run as "#".
std::string fold_word(const std::string& word) {
  std::size_t start = word.size() > 2 && word[0] == '0' && word[1] == 'x' ? 2 : 0;
  bool hex = true, digit = start == 2;
  for (std::size_t i = start; i < word.size(); ++i) {
    hex = hex && is_hex(word[i]);
    digit = digit || is_digit(word[i]);
  }
  if (hex && digit) return "#";
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (!is_digit(word[i])) out += word[i];
    else if (out.empty() || out.back() != '#') out += '#';
  }
  return out;
}

}  // namespace

std::string fold(const std::string& text) {
  const std::string clean = well_formed(text);
  utf8proc_uint8_t* mapped = nullptr;
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(clean.data()), static_cast<utf8proc_ssize_t>(clean.size()), &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD));
  if (length < 0) return std::string();
  std::unique_ptr<utf8proc_uint8_t, void (*)(void*)> owned(mapped, std::free);
  std::string out, word;
  auto flush = [&] {
    if (word.empty()) return;
    const std::string folded = fold_word(word);
    word.clear();
    // A run of numbers ("12:03:44.120", "v1.2.3") is one placeholder.
    if (folded == "#" && !out.empty() && out.back() == '#') return;
    if (!out.empty()) out += ' ';
    out += folded;
  };
  for (utf8proc_ssize_t i = 0; i < length;) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(mapped + i, length - i, &c);
    if (n <= 0) break;
    if (is_word_part(c)) word.append(reinterpret_cast<const char*>(mapped + i), static_cast<std::size_t>(n));
    else flush();
    i += n;
  }
  flush();
  return out;
}

std::string signature(const std::string& game, const std::string& title, const std::string& failure_line) {
  // Unit separators keep the parts apart: a fold never holds one.
  std::string s = fold(game) + "\x1f" + fold(title);
  if (!failure_line.empty()) s += "\x1f" + fold(failure_line);
  return s;
}

}  // namespace inbox
