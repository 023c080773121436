// Title similarity by trigrams, measured as PostgreSQL's pg_trgm measures
// it, so the SQLite store scores titles as the PostgreSQL store does.
#ifndef SNAGPOST_INBOX_TEXT_TRIGRAMS_H_
#define SNAGPOST_INBOX_TEXT_TRIGRAMS_H_

#include <set>
#include <string>

namespace inbox {

// The text's trigrams: its words (runs of ASCII letters and digits and of
// characters beyond ASCII) lowered in ASCII, each padded with two spaces
// before and one after, cut into every run of three characters.
std::set<std::string> trigrams(const std::string& text);

// The trigrams two texts share over those either has: 0 to 1, as
// pg_trgm's similarity(). PostgreSQL's own word rules beyond ASCII follow
// its locale, so only ASCII text is scored the same on both stores for sure.
double trigram_similarity(const std::string& a, const std::string& b);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_TEXT_TRIGRAMS_H_
