#include "inbox/store/search.h"

#include <boost/algorithm/string/replace.hpp>

#include <algorithm>

#include "inbox/store/sql.h"
#include "inbox/text/words.h"

namespace inbox {
namespace {

// Longer words are not indexed (PostgreSQL refuses lexemes over 2 KiB) and
// not searched for.
constexpr std::size_t kWordBytes = 200;
constexpr std::size_t kMaxWords = 16000;
constexpr std::size_t kMaxWordBytes = 512 * 1024;

// PostgreSQL: a report's words as lexemes, taken as they are (to_tsvector
// would split them again and lower them once more by the database's locale,
// which changes Cherokee, whose case folding is to upper case). Kept in a
// column of their own, so a search that reads many rows does not make them
// again from the text for each. Written with the words by the statements
// below, from the one value bound for both (w).
constexpr const char* kLexemes = "array_to_tsvector(string_to_array(w, ' '))";

// "(words, lexemes...) = (...)" of an UPDATE, the words bound once; more
// adds columns and their values.
std::string set_words(const std::string& more_columns = "", const std::string& more_values = "") {
  return std::string("(words, lexemes") + more_columns + ") = (SELECT w, " + kLexemes + more_values +
         " FROM (SELECT CAST(? AS text)) AS bound (w))";
}

// The tokens of text, CJK runs as their characters' pairs (see
// cjk_tokens); with singles, a run's single characters too, which the
// index holds after all its other words, so that pairs and words stay
// next to each other for a phrase.
std::vector<std::string> search_words(const std::string& text, std::vector<std::string>* singles = nullptr) {
  std::vector<std::string> out;
  for (const std::string& w : folded_words(text, false)) {
    if (w.size() > kWordBytes) continue;
    cjk_tokens(w, out, singles);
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

// The words of a phrase as the stores hold them: one space between each two.
std::string spaced(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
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

std::string index_words(const std::string& title, const std::string& content, const std::string& note,
                        const std::string& crash) {
  // Content comes with "<br>" for its line breaks.
  std::string text =
      title + "\n" + boost::algorithm::replace_all_copy(content, "<br>", "\n") + "\n" + note + "\n" + crash;
  std::string out;
  std::size_t count = 0;
  std::vector<std::string> singles;
  std::vector<std::string> words = search_words(text, &singles);
  // A character once is enough: it is searched alone, never in a phrase.
  std::sort(singles.begin(), singles.end());
  singles.erase(std::unique(singles.begin(), singles.end()), singles.end());
  words.insert(words.end(), singles.begin(), singles.end());
  for (const std::string& w : words) {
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
  for (const auto& term : q.all) out += (out.empty() ? "" : " AND ") + quoted(spaced(term), '"');
  out = "(" + out + ")";
  for (const auto& term : q.none) out += " NOT " + quoted(spaced(term), '"');
  return out;
}

std::string tsquery(const TextQuery& q) {
  std::string out;
  for (const auto& term : q.all) out += (out.empty() ? "" : " & ") + joined(term, " & ", '\'');
  for (const auto& term : q.none) {
    if (term.size() == 1) out += " & !" + quoted(term[0], '\'');
  }
  return out;
}

std::string store_words(Dialect d) {
  if (d == Dialect::Sqlite) return "INSERT OR REPLACE INTO reports_words (words, rowid) VALUES (?, ?)";
  return "UPDATE reports SET " + set_words() + " WHERE id = ?";
}

std::string text_condition(Dialect d, const TextQuery& q, std::vector<std::string>& values) {
  if (d == Dialect::Sqlite) {
    values.push_back(fts5_match(q));
    return "reports_words MATCH ?";
  }
  // The index finds the reports that hold every word, and a phrase is
  // looked for in the words' text: tsvector's own positions stop at 16,383
  // and at 256 for one word, so "a b" after the 256th "a" would be missed.
  std::string out = "lexemes @@ ?::tsquery";
  values.push_back(tsquery(q));
  for (const auto* terms : {&q.all, &q.none}) {
    for (const auto& term : *terms) {
      if (term.size() == 1) continue;  // in the tsquery
      out += std::string(" AND strpos((' ' || words || ' ') COLLATE \"C\", ?) ") + (terms == &q.all ? "> 0" : "= 0");
      values.push_back(" " + spaced(term) + " ");
    }
  }
  return out;
}

void bytewise_words(Session& s) {
  // The words themselves are the schema's later work (see migrations.cpp).
  if (s.dialect() == Dialect::Sqlite) {
    s.exec("DROP TABLE reports_words");
    s.exec("CREATE VIRTUAL TABLE reports_words USING fts5(words, tokenize = 'ascii')");
    return;
  }
  // Plain columns with a constant default, so no report is rewritten here;
  // the words' statements above write both.
  s.exec("ALTER TABLE reports DROP COLUMN words");
  s.exec("ALTER TABLE reports ADD COLUMN words TEXT NOT NULL DEFAULT ''");
  s.exec("ALTER TABLE reports ADD COLUMN lexemes tsvector NOT NULL DEFAULT ''::tsvector");
}

std::string store_player(Dialect d) {
  if (d == Dialect::Sqlite) return "INSERT OR REPLACE INTO reports_players (name, rowid) VALUES (?, ?)";
  return "UPDATE reports SET player_folded = ? WHERE id = ?";
}

void store_words_of(Session& s, int64_t id) {
  const std::vector<Row> r = s.query("SELECT title, content, note, crash_text FROM reports WHERE id = ?", {id});
  if (!r.empty()) s.exec(store_words(s.dialect()), {index_words(r[0][0], r[0][1], r[0][2], r[0][3]), id});
}

std::size_t fill_pending_words(Store& store, int limit) {
  std::vector<Row> pending;
  store.read([&](Session& s) {
    pending = s.query(
        "SELECT id, title, content, note, playername, crash_text FROM reports WHERE words_pending = 1"
        " ORDER BY id LIMIT ?",
        {int64_t(limit)});
  });
  if (pending.empty()) return 0;
  std::vector<std::string> words, players;
  for (const Row& r : pending) {
    words.push_back(index_words(r[1], r[2], r[3], r[5]));
    players.push_back(folded(r[4]));
  }
  store.write([&](Session& s) {
    for (std::size_t i = 0; i < pending.size(); ++i) {
      const Row& r = pending[i];
      const int64_t id = std::stoll(r[0]);
      // A note saved meanwhile made the words already, with itself; crash
      // text placed meanwhile asks for them again.
      if (s.dialect() == Dialect::Postgres) {
        s.exec("UPDATE reports SET " + set_words(", words_pending, player_folded", ", 0, CAST(? AS text)") +
                   " WHERE id = ? AND words_pending = 1 AND note = ? AND crash_text = ?",
               {players[i], words[i], id, r[3], r[5]});
        continue;
      }
      if (s.exec(
              "UPDATE reports SET words_pending = 0 WHERE id = ? AND words_pending = 1 AND note = ? AND crash_text = ?",
              {id, r[3], r[5]}) == 0) {
        continue;
      }
      s.exec(store_words(Dialect::Sqlite), {words[i], id});
      s.exec(store_player(Dialect::Sqlite), {players[i], id});
    }
  });
  return pending.size();
}

}  // namespace sql
}  // namespace inbox
