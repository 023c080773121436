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

std::string html_escape(const std::string& text);

std::string render_list(const std::vector<StoredReport>& rows, int64_t total, const Query& query);

// archive: the entries, or nothing when the archive is not at hand;
// archive_note says why.
std::string render_report(const StoredReport& report, const std::optional<std::vector<ArchiveEntry>>& archive,
                          const std::string& archive_note);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_PAGES_H_
