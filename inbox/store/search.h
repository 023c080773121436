// Full-text search, the same on both stores: the words of a report's
// title, content and note are made and case-folded here, and only here
// (see folded_words), and handed to the store already split and folded:
// SQLite's FTS5 with its ASCII tokenizer (which splits at the spaces put
// between them and folds nothing that is left to fold), PostgreSQL as the
// words' text and their lexemes, a tsvector made from that text without a
// parser or a dictionary. Both compare them byte for byte.
#ifndef SNAGPOST_INBOX_STORE_SEARCH_H_
#define SNAGPOST_INBOX_STORE_SEARCH_H_

#include <string>
#include <vector>

#include "inbox/store/session.h"
#include "inbox/store/store.h"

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
// index alike (a tsvector holds at most 1 MB). crash is what the grouper
// read of its crash (see Placement::crash).
std::string index_words(const std::string& title, const std::string& content, const std::string& note,
                        const std::string& crash = "");

namespace sql {

// An FTS5 MATCH expression of a query, and a tsquery in its text form of
// the query's words alone (see text_condition): every word quoted, so
// nothing in it is the engine's syntax.
std::string fts5_match(const TextQuery& query);
std::string tsquery(const TextQuery& query);

// A report's words, bound as (words, id).
std::string store_words(Dialect d);

// What a filter adds for a search's text; its values are appended to values.
std::string text_condition(Dialect d, const TextQuery& query, std::vector<std::string>& values);

// Schema step 7, on either store: the words' table or columns in the form
// above; every report's words (and lexemes) are made again by the later
// work (see migrations.cpp).
void bytewise_words(Session& session);

// A report's folded player name, bound as (name, id): SQLite's trigram
// table or PostgreSQL's column, which the player filter reads (see
// sql::filter).
std::string store_player(Dialect d);

// One report's words anew, after its note changed.
void store_words_of(Session& session, int64_t id);

// The background pass's part: the words of up to limit reports posted
// since (see intake_columns), made outside the store's write
// transaction, so posts never wait on them. How many were pending.
std::size_t fill_pending_words(Store& store, int limit);

}  // namespace sql
}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_SEARCH_H_
