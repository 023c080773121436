// The support staff's pages: the report list with its search, one report
// with its log archive, one log entry, the overview, an error and the CSV
// export, each in a file of its own (list_page.cpp, ...); pages.cpp holds
// what they share. Every value is a report's own text and is HTML-escaped;
// nothing here does I/O.
#ifndef SNAGPOST_INBOX_PAGES_H_
#define SNAGPOST_INBOX_PAGES_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "inbox/logs/archive.h"
#include "inbox/logs/minidump.h"
#include "inbox/desk/log_view.h"
#include "inbox/store/group_book.h"
#include "inbox/store/store.h"

namespace inbox {

// How much of a value a list shows, in characters; longer ones end in "…".
constexpr std::size_t kListValueChars = 300;
// What a staff note may hold.
constexpr std::size_t kMaxNoteBytes = 2000;
// What one page of a log shows: a range of lines, bounded in count and
// bytes, with links to the ranges before and after, as a pager has.
constexpr std::size_t kPageLines = 2000;
constexpr std::size_t kPageBytes = 1 << 20;
constexpr std::size_t kShownLineBytes = 64 * 1024;  // a longer line is cut on the page
// What a search of a log and a list's filters may hold.
constexpr std::size_t kMaxFindBytes = 200;
constexpr std::size_t kMaxFilterBytes = 1000;
constexpr int kMaxPerPage = 200;
// A search that reads every report to count (words, substrings) counts up
// to this many; past it the page says "more than".
constexpr int64_t kCountCap = 10000;
// How much of an archive a report page lists.
constexpr std::size_t kListedEntries = 1000;
constexpr std::size_t kListedNameBytes = 512 * 1024;

std::string html_escape(const std::string& text);

// How one staff member sees times and types: the zone offset they chose
// (kept in a cookie), and the report types' names the service was given.
struct View {
  int zone_minutes = 0;
  std::map<std::string, std::string> types;
  bool contact = true;  // the players' contact details are shown (not to a viewer)
  bool triage = true;   // the triage forms are offered (not to a viewer)
};
constexpr const char* kZoneCookie = "snagpost_zone";
// "1:bug,2:freeze" as a map; false with the bad entry in error.
bool parse_type_names(const std::string& text, std::map<std::string, std::string>& names, std::string& error);
// A stored UTC time as <time> with the UTC value, shown in the view's zone.
std::string shown_time(const std::string& utc, const View& view);
// A report type's name, or its number when it has none.
std::string type_name(const std::string& type, const View& view);
// The code of a type named so (ASCII case aside), or text as it is: a
// filter takes either.
std::string type_code(const std::string& text, const View& view);
// A zone offset as "UTC+05:30".
std::string zone_label(int minutes);

// A page's start, up to and with its navigation; a labelled input; the
// states as a select: a report's own states, or with with_any a filter's,
// "any state" first and then the groups' states with the reports' own.
std::string head(const std::string& title);
std::string input(const char* name, const char* label, const std::string& value, const char* type = "text");
std::string state_select(const char* name, const std::string& selected, bool with_any);

// The form that keeps a zone offset for the times shown; back is where it returns.
std::string zone_form(const View& view, const std::string& back);

// Reports as a list's table.
// sorting: the list's query, whose column heads then sort (nothing: plain heads).
std::string reports_table(const std::vector<StoredReport>& rows, const View& view, const Query* sorting = nullptr,
                          const std::string& path = "/");

// Links to numbered pages around page, of pages; href(n) is page n's address.
std::string page_links(int page, int pages, const std::function<std::string(int)>& href);

// A list's pager, a paragraph of its own: a link to the page before and
// after where there is one, and the numbered pages between.
std::string pager(int page, int pages, const std::function<std::string(int)>& href);

// text as valid UTF-8 (bad bytes as U+FFFD), cut to max_chars characters
// with an ellipsis when longer.
std::string clip(const std::string& text, std::size_t max_chars);

std::string render_list(const std::vector<StoredReport>& rows, int64_t total, const Query& query, const View& view);

// A report's crash dump as read, its frames named where a linker map of
// their module was given (the maps' names in maps).
struct DumpView {
  ArchiveDump read;
  std::vector<std::string> maps;
};
// What the dump tells: exception, faulting module+offset, frames (marked
// as scanned), modules with versions; a damaged one what could be read,
// and what is damaged.
std::string dump_section(const DumpView& dump, const std::string& charset);

// archive: the listing, or nothing when the archive is not at hand;
// archive_note says why. csrf goes into the triage form; the entries'
// names are decoded from charset where they are not flagged as UTF-8.
// dump: the archive's first crash dump, read. names_chosen: staff chose
// charset, and the entries' links keep it.
std::string render_report(const StoredReport& report, const std::optional<ArchiveListing>& archive,
                          const std::string& archive_note, const std::string& csrf, const std::string& charset,
                          const View& view, const std::optional<DumpView>& dump = std::nullopt,
                          bool names_chosen = false);

// One archive entry: its page of lines, numbered, each marked by its level,
// the lines that tell of a failure linked to the ones before and after,
// the lines holding the text searched for shown; a dump as its size and
// the hex of its first 4 KiB.
std::string render_entry(const StoredReport& report, uint64_t index, const LogScan& scan, const ScanRequest& request);

// An error as a page, for a browser.
std::string render_error(unsigned status, const std::string& message);

// A day's bar in the overview's chart, in the chart's own units.
struct Bar {
  std::string day;
  int64_t count = 0;
  double x = 0, y = 0, width = 0, height = 0;
};
// Bars side by side across width, the largest count height tall.
std::vector<Bar> chart_bars(const std::vector<std::pair<std::string, int64_t>>& days, double width, double height);

struct Top {
  std::string title;      // "Game versions"
  std::string parameter;  // the search's filter for a row: "version"
  std::vector<std::pair<std::string, int64_t>> rows;
  std::vector<std::string> hrefs;  // each row's link, when not the search by parameter
};
std::string render_overview(const std::vector<std::pair<std::string, int64_t>>& days, const std::vector<Top>& tops,
                            const std::string& from, const std::string& to);

// One CSV cell as RFC 4180 quotes it, a leading =, +, -, @, tab or
// carriage return made text.
std::string csv_cell(const std::string& value);
// A report's row: its type's name beside its code, and its group's id,
// state and failure line (group: nothing when it is in none yet).
std::string csv_header();
std::string csv_row(const StoredReport& report, const View& view, const GroupRow* group);

// The search's filters as a query string ("?player=x&..."), with page.
std::string query_string(const Query& query, int page);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_PAGES_H_
