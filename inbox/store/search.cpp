#include "inbox/store/search.h"

#include <boost/algorithm/string/replace.hpp>

#include "inbox/text/words.h"

namespace inbox {
namespace {

// Longer words are not indexed (PostgreSQL refuses lexemes over 2 KiB) and
// not searched for.
constexpr std::size_t kWordBytes = 200;
constexpr std::size_t kMaxWords = 16000;
constexpr std::size_t kMaxWordBytes = 512 * 1024;

std::vector<std::string> search_words(const std::string& text) {
  std::vector<std::string> out;
  for (std::string& w : folded_words(text, false)) {
    if (w.size() <= kWordBytes) out.push_back(std::move(w));
  }
  return out;
}

std::string quoted(const std::string& word, char quote) {
  std::string out(1, quote);
  for (char c : word) {
    if (c == quote || (quote == '\'' && c == '\\')) out += c == '\\' ? '\\' : quote;
    out += c;
  }
  return out + quote;
}

std::string joined(const std::vector<std::string>& words, const std::string& between, char quote) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : between) + quoted(w, quote);
  return out;
}

}  // namespace

bool parse_text_query(const std::string& text, TextQuery& q, std::string& error) {
  q = TextQuery();
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    bool negated = false;
    if (text[i] == '-') {
      negated = true;
      ++i;
    }
    std::string term;
    if (i < text.size() && text[i] == '"') {
      const std::size_t end = text.find('"', i + 1);
      term = text.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
      i = end == std::string::npos ? text.size() : end + 1;
    } else {
      std::size_t end = i;
      while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
      term = text.substr(i, end - i);
      i = end;
    }
    // "hard-coded" or "0x1f:ff" is one term of several words, as a phrase.
    std::vector<std::string> words = search_words(term);
    if (words.empty()) continue;
    (negated ? q.none : q.all).push_back(std::move(words));
  }
  if (q.all.empty()) {
    error = q.none.empty() ? "the search has no words to find" : "a search needs a word to find besides the excluded ones";
    return false;
  }
  return true;
}

std::string index_words(const std::string& title, const std::string& content, const std::string& note) {
  // Content comes with "<br>" for its line breaks.
  std::string text = title + "\n" + boost::algorithm::replace_all_copy(content, "<br>", "\n") + "\n" + note;
  std::string out;
  std::size_t count = 0;
  for (const std::string& w : search_words(text)) {
    if (count == kMaxWords || out.size() + w.size() + 1 > kMaxWordBytes) break;
    out += (out.empty() ? "" : " ") + w;
    ++count;
  }
  return out;
}

namespace sql {

std::string fts5_match(const TextQuery& q) {
  // A phrase is one quoted string, "a b", whose words FTS5 splits at the
  // spaces put there: the words hold no separator of its own.
  std::string out;
  for (const auto& term : q.all) {
    std::string phrase;
    for (const std::string& w : term) phrase += (phrase.empty() ? "" : " ") + w;
    out += (out.empty() ? "" : " AND ") + quoted(phrase, '"');
  }
  out = "(" + out + ")";
  for (const auto& term : q.none) {
    std::string phrase;
    for (const std::string& w : term) phrase += (phrase.empty() ? "" : " ") + w;
    out += " NOT " + quoted(phrase, '"');
  }
  return out;
}

std::string tsquery(const TextQuery& q) {
  std::string out;
  for (const auto& term : q.all) out += (out.empty() ? "" : " & ") + std::string("(") + joined(term, " <-> ", '\'') + ")";
  for (const auto& term : q.none) out += " & !(" + joined(term, " <-> ", '\'') + ")";
  return out;
}

std::string store_words(Dialect d) {
  if (d == Dialect::Sqlite) return "INSERT OR REPLACE INTO reports_words (words, rowid) VALUES (?, ?)";
  return "UPDATE reports SET words = to_tsvector('simple', ?) WHERE id = ?";
}

std::string text_condition(Dialect d) {
  if (d == Dialect::Sqlite) return "reports_words MATCH ?";
  return "words @@ ?::tsquery";
}

std::string search_value(Dialect d, const TextQuery& q) { return d == Dialect::Sqlite ? fts5_match(q) : tsquery(q); }

void store_words_of(Session& s, int64_t id) {
  const std::vector<Row> r = s.query("SELECT title, content, note FROM reports WHERE id = ?", {id});
  if (!r.empty()) s.exec(store_words(s.dialect()), {index_words(r[0][0], r[0][1], r[0][2]), id});
}

}  // namespace sql
}  // namespace inbox
