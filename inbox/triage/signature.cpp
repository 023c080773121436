#include "inbox/triage/signature.h"

#include "inbox/text/words.h"

namespace inbox {
namespace {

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
  std::string out;
  for (const std::string& word : folded_words(text)) {
    const std::string folded = fold_word(word);
    // A run of numbers ("12:03:44.120", "v1.2.3") is one placeholder.
    if (folded == "#" && !out.empty() && out.back() == '#') continue;
    if (!out.empty()) out += ' ';
    out += folded;
  }
  return out;
}

std::string signature(const std::string& game, const std::string& title, const std::string& failure_line) {
  // Unit separators keep the parts apart: a fold never holds one.
  std::string s = fold(game) + "\x1f" + fold(title);
  if (!failure_line.empty()) s += "\x1f" + fold(failure_line);
  return s;
}

}  // namespace inbox
