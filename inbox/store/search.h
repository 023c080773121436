// Full-text search, the same on both stores: the words of a report's
// title, content and note are made here (see folded_words) and handed to
// SQLite's FTS5 or PostgreSQL's tsvector already split, so neither
// database's own parser decides what a word is.
#ifndef SNAGPOST_INBOX_STORE_SEARCH_H_
#define SNAGPOST_INBOX_STORE_SEARCH_H_

#include <string>
#include <vector>

#include "inbox/store/session.h"

namespace inbox {

// What a search's text asks for: words and "quoted phrases" that must all
// be there, and -words and -"phrases" that must not. Each term is its
// words in order.
struct TextQuery {
  std::vector<std::vector<std::string>> all;
  std::vector<std::vector<std::string>> none;
};

// False with the reason for a search that has nothing to find (only
// excluded terms, or no words at all).
bool parse_text_query(const std::string& text, TextQuery& query, std::string& error);

// The words a report is found by, space-separated; as many as both stores
// index alike (PostgreSQL keeps positions up to 16,383 and a tsvector of
// at most 1 MB).
std::string index_words(const std::string& title, const std::string& content, const std::string& note);

namespace sql {

// An FTS5 MATCH expression, and a tsquery in its text form, of a query:
// every word quoted, so nothing in it is the engine's syntax.
std::string fts5_match(const TextQuery& query);
std::string tsquery(const TextQuery& query);

// A report's words, bound as (words, id).
std::string store_words(Dialect d);

// What a filter adds for a search's text, bound with search_value.
std::string text_condition(Dialect d);
std::string search_value(Dialect d, const TextQuery& query);

// One report's words anew, after its note changed.
void store_words_of(Session& session, int64_t id);

}  // namespace sql
}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_SEARCH_H_
