// The support staff's pages: the report list with its search, and one
// report with its log archive. Every value is a report's own text and is
// HTML-escaped; nothing here does I/O.
#ifndef SNAGPOST_INBOX_PAGES_H_
#define SNAGPOST_INBOX_PAGES_H_

#include <optional>
#include <string>
#include <vector>

#include "inbox/archive.h"
#include "inbox/store.h"

namespace inbox {

// How much of a value a list shows, in characters; longer ones end in "…".
constexpr std::size_t kListValueChars = 300;
// How much of an archive a report page lists.
constexpr std::size_t kListedEntries = 1000;
constexpr std::size_t kListedNameBytes = 512 * 1024;

std::string html_escape(const std::string& text);

// text as valid UTF-8 (bad bytes as U+FFFD), cut to max_chars characters
// with an ellipsis when longer.
std::string clip(const std::string& text, std::size_t max_chars);

std::string render_list(const std::vector<StoredReport>& rows, int64_t total, const Query& query);

// archive: the listing, or nothing when the archive is not at hand;
// archive_note says why.
std::string render_report(const StoredReport& report, const std::optional<ArchiveListing>& archive,
                          const std::string& archive_note);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_PAGES_H_
