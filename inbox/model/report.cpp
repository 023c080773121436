/*
 * Holds the fixed word lists for report members and states, with exact, case-sensitive tests
 * against them, and two separate orderings of game versions. The orderings differ inside a part:
 * version_less puts 1.9b2 before 1.9b10, while compare_versions compares 9b2 and 9b10 as text and
 * puts it after.
 */
#include "inbox/model/report.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace inbox {

const char* const kMembers[16] = {"email",       "qq",       "phone",   "gameid",  "playerid", "playername",
                                  "heroid",      "type",     "content", "source",  "logurl",   "launcherversion",
                                  "gameversion", "gamename", "title",   "gamemode"};

const char* const kContactMembers[3] = {"email", "qq", "phone"};

bool is_contact(const std::string& member) {
  return std::any_of(std::begin(kContactMembers), std::end(kContactMembers),
                     [&](const char* m) { return member == m; });
}

const char* const kStates[3] = {"new", "in progress", "done"};

bool is_state(const std::string& state) {
  return std::any_of(std::begin(kStates), std::end(kStates), [&](const char* s) { return state == s; });
}

const char* const kGroupStates[5] = {"new", "in progress", "fixed", "ignored", "regressed"};

// Not interchangeable with is_state: "done" passes only there, "fixed" only here.
bool is_group_state(const std::string& state) {
  return std::any_of(std::begin(kGroupStates), std::end(kGroupStates), [&](const char* s) { return state == s; });
}

namespace {

bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

int compare_versions(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  for (;;) {
    // Past the size, not at it: "2." still has an empty last part to compare. 2.4 runs out before
    // 2.4.0 and so comes first.
    const bool a_done = i > a.size(), b_done = j > b.size();
    if (a_done || b_done) return a_done == b_done ? 0 : a_done ? -1 : 1;
    const std::size_t ei = std::min(a.find('.', i), a.size()), ej = std::min(b.find('.', j), b.size());
    std::string x = a.substr(i, ei - i), y = b.substr(j, ej - j);
    if (all_digits(x) && all_digits(y)) {
      // Leading zeros go but one digit stays, so 000 becomes 0. The longer number is then the
      // larger, and equal lengths compare as text, so no length of digits can overflow.
      x.erase(0, std::min(x.find_first_not_of('0'), x.size() - 1));
      y.erase(0, std::min(y.find_first_not_of('0'), y.size() - 1));
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    }
    if (x != y) return x < y ? -1 : 1;
    i = ei + 1;
    j = ej + 1;
  }
}

bool version_less(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      std::string x = a.substr(i, ei - i), y = b.substr(j, ej - j);
      // Zeros alone become empty here, so 0 and 00 are equal.
      x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
      y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  // One side is used up here: true only when a ended first, as 1.9 before 1.9a.
  return a.size() - i < b.size() - j;
}

}  // namespace inbox
