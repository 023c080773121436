/*
 * Answers the desk's requests for report lists, exports, the overview, single reports and the log
 * archives they name. For lists and exports, query_of turns the address into a Query for the
 * store, and the rows go to a page renderer, report_json or csv_row. Contact members are removed
 * by the caller's role before rows are written out. The API list, the exports and the report page
 * also call contact_seen, and a response it returns is sent in place of the data. The archive
 * handlers share with_archive, which loads the report and finds its file.
 */
#include "inbox/desk/desk.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "common/percent_encode.h"
#include "common/utf8.h"
#include "inbox/logs/archive.h"
#include "inbox/desk/cursor.h"
#include "inbox/desk/log_view.h"
#include "inbox/desk/pages.h"
#include "inbox/store/search.h"
#include "inbox/store/sql.h"
#include "inbox/utc.h"

namespace inbox {

// A 303 makes the browser fetch location with GET, also after a POST. The text goes into the
// header unchanged, so it must already be fit for one.
Response see(const std::string& location) {
  Response r = json_error(303, "see " + location);
  r.headers.emplace_back("Location", location);
  return r;
}

namespace {

// A zone offset in minutes, as the world has them; 0 for anything else.
int bounded_offset(const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string digits = negative || (!text.empty() && text[0] == '+') ? text.substr(1) : text;
  // Four digits at most keep stoi within an int. Seconds, fractions or a second sign make the
  // whole offset 0.
  if (digits.empty() || digits.size() > 4 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return 0;
  }
  const int minutes = std::stoi(digits) * (negative ? -1 : 1);
  // The range is UTC-12 to UTC+14, that is -720 to 840 minutes: "+330" gives 330, while "900"
  // gives 0 and is not cut to 840.
  return minutes < -12 * 60 || minutes > 14 * 60 ? 0 : minutes;
}


// A date filter is a day, YYYY-MM-DD, or nothing.
std::string day_of(const std::string& text) {
  // A value of another form, such as 2024-1-5, becomes empty, so the filter is dropped and the
  // request is not refused.
  const bool day = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                   std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
  return day ? text : std::string();
}

// Where a redirect back may go, checked as decoded: only a path of this
// service. A browser drops tabs and newlines from a Location and reads a
// backslash as a slash, so "/\t/host" or "/\\host" would be "//host",
// another site. Anything else is the desk's first page; what is kept is
// sent as ASCII.
std::string own_path(const std::string& back) {
  // The bytes are taken as unsigned: where char is signed, the bytes of UTF-8 text would be
  // negative and count as control characters.
  const bool control = std::any_of(back.begin(), back.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
  if (back.empty() || back[0] != '/' || (back.size() > 1 && back[1] == '/') || control ||
      back.find('\\') != std::string::npos) {
    return "/";
  }
  std::string out;
  for (unsigned char c : back) {
    // A percent sign passes as it is, so escapes already in the path are not encoded twice.
    // Spaces, quotes, angle brackets and bytes beyond ASCII are encoded.
    const bool plain = c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>';
    out += plain ? std::string(1, static_cast<char>(c)) : percent_encode(std::string(1, static_cast<char>(c)));
  }
  return out;
}

// A whole number in [low, high], or fallback.
int bounded(const std::string& text, int low, int high, int fallback) {
  // Nine digits always fit an int. A readable number is moved into the range, an unreadable one
  // gives the fallback: with 1 as low and 50 as fallback, "0" gives 1 but "-5" gives 50.
  if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fallback;
  }
  return std::min(high, std::max(low, std::stoi(text)));
}

// A download's file name: the entry's last element where it is plain,
// else a name of its index.
std::string download_name(const std::string& entry, const std::string& index) {
  // Archives may separate folders with either slash. What passes below holds no quote, space or
  // control character, so it can stand inside the quoted header value; "logs/a b.txt" at index 3
  // becomes "entry-3.bin".
  const std::size_t cut = entry.find_last_of("\\/");
  const std::string last = cut == std::string::npos ? entry : entry.substr(cut + 1);
  const bool plain = !last.empty() && last.size() <= 200 && last[0] != '.' &&
                     std::all_of(last.begin(), last.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
                     });
  return plain ? last : "entry-" + index + ".bin";
}

}  // namespace

Response json_reply(const nlohmann::json& body, unsigned status) {
  Response r;
  r.status = status;
  // Stored text may hold invalid UTF-8, on which dump throws by default; the replace handler
  // writes U+FFFD instead. The indent of -1 keeps the JSON on one line.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Response html_reply(std::string page, unsigned status) {
  Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(page);
  return r;
}

std::optional<nlohmann::json> json_object(const Call& call) {
  try {
    // Malformed text throws and ends in the empty catch, so the caller gets nothing both for bad
    // JSON and for valid JSON that is an array, a number or a string.
    nlohmann::json body = nlohmann::json::parse(call.request->body());
    if (body.is_object()) return body;
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

// This relies on the order of Role's values: Triager and every role that compares higher see
// contact details.
bool sees_contact(const Call& call) { return call.role >= Role::Triager; }

void without_contact(StoredReport& report) {
  // The members are emptied, not erased, because later code reads fields with at, which throws on
  // a missing name.
  for (const char* m : kContactMembers) report.fields[m].clear();
}

void seen_by(const Call& call, StoredReport& report) {
  if (!sees_contact(call)) without_contact(report);
}

// A clip_chars of 0 sends values whole. Without contact the contact members are left out of the
// object altogether, so a tool can tell withheld from empty.
nlohmann::json report_json(const StoredReport& r, std::size_t clip_chars,
                           const std::map<std::string, std::string>& types, bool contact) {
  auto cut = [clip_chars](const std::string& text) { return clip_chars > 0 ? clip(text, clip_chars) : text; };
  nlohmann::json j = {{"id", r.id},          {"received", r.received}, {"sender", r.sender},
                      {"state", r.state},    {"note", cut(r.note)},    {"changed_by", r.changed_by},
                      {"changed_at", r.changed_at}, {"group", r.group_id}};
  if (!r.group_state.empty()) j["group_state"] = r.group_state;
  for (const auto& f : r.fields) {
    if (contact || !is_contact(f.first)) j[f.first] = cut(f.second);
  }
  const auto named = types.find(r.fields.at("type"));
  if (named != types.end()) j["type_name"] = named->second;
  try {
    // Text that no longer parses is sent as a JSON string, so a reader of lists must expect extra
    // to be either a parsed value or a string.
    j["extra"] = nlohmann::json::parse(r.extra_json);
  } catch (const nlohmann::json::exception&) {
    j["extra"] = clip(r.extra_json, clip_chars);  // cut in the database for the list
  }
  return j;
}

namespace {
// A list's order as its cursors name it.
std::string report_order(const Query& q) { return q.sort + (q.ascending ? " asc" : " desc"); }
}  // namespace

// Refuses a misspelt filter by name; if it were ignored, the tool would get a wider list than it
// asked for and not notice.
bool only_params(const Target& t, std::initializer_list<const char*> known, std::string& error) {
  for (const auto& p : t.params) {
    if (std::none_of(known.begin(), known.end(), [&](const char* k) { return p.first == k; })) {
      error = "unknown parameter: " + clip(p.first, 40);
      return false;
    }
  }
  return true;
}

// Fills q from the address. False comes with a message in error, and q may then be half filled, so
// the caller must not use it.
bool query_of(const Target& t, Query& q, std::string& error) {
  q.player = t.param("player");
  // These two are optional values, so that a parameter given but empty can be told from one that
  // is absent.
  if (t.has("player_id")) q.player_id = t.param("player_id");
  if (t.has("account")) q.account = t.param("account");
  q.title = t.param("title");
  q.type = t.param("type");
  q.game = t.param("game");
  q.version = t.param("version");
  q.text = t.param("text");
  q.from = day_of(t.param("from"));
  q.to = day_of(t.param("to"));
  q.state = t.param("state");
  q.has_logs = !t.param("logs").empty();
  q.page = bounded(t.param("page"), 1, 1000000, 1);
  q.per_page = bounded(t.param("per_page"), 1, kMaxPerPage, 50);
  const std::string sort = t.param("sort");
  for (const char* column : {"received", "player", "game", "type", "title", "state"}) {
    // Only the listed names reach q.sort; any other value leaves the default order in place
    // without an error.
    if (sort == column) q.sort = sort;
  }
  q.ascending = t.param("dir") == "asc";
  // Sort and direction must be settled before this point, because both before and cursor are
  // checked against them.
  const std::string before = t.param("before");
  if (!before.empty()) {
    if (before.size() > 18 || !std::all_of(before.begin(), before.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      error = "before is a report's id";
      return false;
    }
    if (q.sort != "received" || q.ascending) {
      error = "before pages the newest-first order alone; any order pages by the cursor its pages give as next";
      return false;
    }
    // A before of 0 is raised to 1, so below is positive whenever the parameter was given.
    q.below = std::max<int64_t>(1, std::stoll(before));
  }
  if (t.has("cursor")) {
    Cursor c;
    // The order is part of the check: a cursor made for "title asc" is refused for "title desc",
    // where its key would mark another place in the list.
    if (!decode_cursor(t.param("cursor"), "reports", report_order(q), c)) {
      error = "the cursor is not one this list gave for this order";
      return false;
    }
    q.after = After{c.key, c.id};
  }
  // An absent player_id or account is replaced by the address of q.player, which is checked
  // anyway, so the loop never meets a null pointer.
  for (const std::string* filter : {&q.player, &q.title, &q.type, &q.game, &q.version, &q.text, &q.state,
                                    q.player_id ? &*q.player_id : &q.player, q.account ? &*q.account : &q.player}) {
    if (filter->size() > kMaxFilterBytes) {
      error = "a filter is at most " + std::to_string(kMaxFilterBytes) + " bytes";
      return false;
    }
  }
  // The parsed words are thrown away; parsing here turns a faulty search text into an error
  // message before the store is asked.
  TextQuery words;
  if (!q.text.empty() && !parse_text_query(q.text, words, error)) return false;
  // Searches by text, player or title get a cap on their count. The API then reports the cap as
  // the total and says there is more.
  if (!q.text.empty() || !q.player.empty() || !q.title.empty()) q.count_cap = kCountCap;
  return true;
}

// A list's page of reports, each value clipped for the list.
bool Desk::list_page(const Call& call, Query& q, int64_t& total, std::vector<StoredReport>& rows, Response& refusal) {
  std::string error;
  if (!query_of(call.target, q, error)) {
    refusal = json_error(400, error);
    return false;
  }
  q.type = type_code(q.type, view_of(call));
  rows = store_.find(q, total, kListValueChars);
  // Contact members go here, before either caller has the rows, so the page and the API apply the
  // same rule.
  for (StoredReport& r : rows) seen_by(call, r);
  return true;
}

Response Desk::list(const Call& call) {
  Query q;
  int64_t total = 0;
  std::vector<StoredReport> rows;
  Response refusal;
  if (!list_page(call, q, total, rows, refusal)) return refusal;
  return html_reply(render_list(rows, total, q, view_of(call)));
}

Response Desk::api_reports(const Call& call) {
  Query q;
  int64_t total = 0;
  std::vector<StoredReport> rows;
  Response refusal;
  std::string error;
  if (!only_params(call.target,
                   {"player", "player_id", "account", "title", "type", "game", "version", "text", "from", "to", "state",
                    "logs", "page", "per_page", "sort", "dir", "before", "cursor"},
                   error)) {
    return json_error(400, error);
  }
  if (!list_page(call, q, total, rows, refusal)) return refusal;
  // An empty page shows nobody's details, so contact_seen is not called for it.
  if (!rows.empty()) {
    if (auto busy = contact_seen(call, "/api/reports", shown_reports(rows))) return *busy;
  }
  std::set<int64_t> groups;
  for (const StoredReport& r : rows) {
    // A group_id of 0 means no group. The set holds each id once, and one call then fetches the
    // states for the whole page instead of one call a row.
    if (r.group_id != 0) groups.insert(r.group_id);
  }
  const std::map<int64_t, std::string> states = groups_.state_texts(groups);
  nlohmann::json list = nlohmann::json::array();
  for (StoredReport& r : rows) {
    const auto state = states.find(r.group_id);
    if (state != states.end()) r.group_state = state->second;
    list.push_back(report_json(r, kListValueChars, config_.types, sees_contact(call)));
  }
  nlohmann::json body = {{"page", q.page}, {"per_page", q.per_page}, {"reports", list}};
  // Keyset pages for tools: "before" an id counts nothing and shifts
  // nothing as reports arrive.
  if (!sql::keyset(q)) {
    // With a cap of 100, a count of 101 gives total 100 and more true, while a count of 100 gives
    // total 100 and no more. A cap of 0 leaves the total as counted.
    body["total"] = std::min(total, q.count_cap > 0 ? q.count_cap : total);
    if (q.count_cap > 0 && total > q.count_cap) body["more"] = true;  // more than total
  }
  // The next page starts after this one's last row in the order asked
  // for, so reports that arrive meanwhile neither shift it nor repeat a row.
  if (rows.size() == static_cast<std::size_t>(q.per_page)) {
    // A full page may also be the last one; its next then leads to an empty page, which carries no
    // next.
    const StoredReport& last = rows.back();
    const char* column = sql::sort_column(q);
    // The id settles the place among rows with equal keys. The key is cut to as many characters as
    // the index holds, so it compares as the database's own does. A null column means the order is
    // by id alone, and state is read from the report because it is not one of its fields.
    const Cursor next{
        "reports", report_order(q), last.id,
        column == nullptr
            ? std::string()
            : first_chars(column == std::string("state") ? last.state : last.fields.at(column), sql::kIndexedChars)};
    // The cursor holds the order and the position but not the filters, so the address has to carry
    // them.
    const std::string base = query_string(q, 1);
    body["next"] = "/api/reports" + base + (base.empty() ? "?" : "&") + "cursor=" + encode_cursor(next);
  }
  return json_reply(body);
}

// A search's reports, newest first, twenty at a time as the client takes
// them: keyset pages below the last id sent, up to the newest id at the
// export's start, so reports that arrive meanwhile neither shift a page
// nor join the export, and each is sent exactly once.
Response Desk::export_search(const Call& call, bool csv) {
  Query query;
  std::string error;
  if (!query_of(call.target, query, error)) return json_error(400, error);
  query.type = type_code(query.type, view_of(call));
  // This comes before the stream is set up: once the stream is running, a refusal could no longer
  // take the response's place.
  if (auto busy = contact_seen(call, csv ? "/export.csv" : "/export.json", filter_names(call.target))) {
    return *busy;
  }
  const int64_t newest = store_.newest_id();
  Response r;
  r.content_type = csv ? "text/csv; charset=utf-8" : "application/json";
  r.headers.emplace_back("Content-Disposition",
                         std::string("attachment; filename=\"reports.") + (csv ? "csv" : "json") + "\"");
  // Where the export stands between two calls of the stream. It is shared, so copies of the
  // callable continue from one position.
  struct Progress {
    Query query;
    bool started = false;
    std::size_t sent = 0;
  };
  auto progress = std::make_shared<Progress>();
  progress->query = query;
  // A report is at most about 1.2 MiB with every member at its cap: twenty
  // of them at a time keep an export's memory bounded.
  progress->query.per_page = 20;
  progress->query.page = 1;
  progress->query.up_to = std::max<int64_t>(newest, 1);
  Store* from = &store_;
  GroupBook* groups = &groups_;
  // The stream runs after this method has returned. It therefore holds its own copy of the view
  // and does not touch call, while the store and the groups are held by pointer and must outlive
  // it.
  const View view = view_of(call);
  // With no reports at the start, up_to is still 1, which a report arriving meanwhile could match;
  // the flag skips the search instead.
  const bool empty = newest == 0;
  r.stream = [from, groups, view, progress, csv, empty](std::string& out) {
    if (!progress->started) {
      progress->started = true;
      out += csv ? "\xEF\xBB\xBF" + csv_header() : "[";  // the mark lets spreadsheets see UTF-8
    }
    int64_t total = 0;
    std::vector<StoredReport> rows = empty ? std::vector<StoredReport>() : from->find(progress->query, total, 0);
    std::vector<int64_t> ids;
    for (const StoredReport& row : rows) ids.push_back(row.group_id);
    // Only the CSV has columns for a group's state and failure line, so the JSON export saves this
    // lookup.
    const std::map<int64_t, GroupRow> of = csv ? groups->briefs(ids) : std::map<int64_t, GroupRow>();
    for (StoredReport& row : rows) {
      if (!view.contact) without_contact(row);
      const auto group = of.find(row.group_id);
      if (csv) out += csv_row(row, view, group == of.end() ? nullptr : &group->second);
      else
        out += std::string(progress->sent > 0 ? ",\n" : "\n") +
               report_json(row, 0, view.types, view.contact)
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      ++progress->sent;
    }
    // A page that is not full ends the export. Forty reports take three calls: 20, 20, and an
    // empty one that closes the JSON array. With no reports at all the one call still writes a
    // valid empty array.
    const bool more = rows.size() == static_cast<std::size_t>(progress->query.per_page);
    if (more) progress->query.below = rows.back().id;
    if (!more && !csv) out += "\n]\n";
    return more;
  };
  return r;
}

Response Desk::overview(const Call& call) {
  const Target& target = call.target;
  Query period;
  period.from = day_of(target.param("from"));
  period.to = day_of(target.param("to"));
  // Twenty-nine days back and today make thirty days, the span of the chart. A request with only
  // an end date keeps an open start.
  if (period.from.empty() && period.to.empty()) period.from = utc(29, "%Y-%m-%d");
  // From the counts the grouper keeps as it places reports, so the page
  // costs the same at a million reports as at a hundred.
  std::map<std::string, int64_t> counted;
  for (const auto& d : groups_.day_totals(utc(29, "%Y-%m-%d"))) counted[d.first] = d.second;
  std::vector<std::pair<std::string, int64_t>> days;
  // Days without reports are missing from the counts and are filled in as 0, oldest first, so the
  // chart has no gaps.
  for (int back = 29; back >= 0; --back) {
    const std::string day = utc(back, "%Y-%m-%d");
    days.emplace_back(day, counted.count(day) ? counted[day] : 0);
  }
  // As text "0000" sorts before every date of the form YYYY-MM-DD, so it stands for no start.
  const std::string from = period.from.empty() ? std::string("0000") : period.from;
  // The order matters below: tops[1] must be the types and the last element the groups.
  std::vector<Top> tops = {{"Game versions", "version", groups_.top("version", from, period.to, 10), {}},
                           {"Report types", "type", groups_.top("type", from, period.to, 10), {}},
                           {"Games", "game", groups_.top("game", from, period.to, 10), {}},
                           {"Groups", "", {}, {}}};
  // Types by name, each with its code, linked to the search by its code.
  const View view = view_of(call);
  for (auto& row : tops[1].rows) {
    // The link is made before the row's text changes, as the search needs the code. With type 2
    // named freeze, the row reads "freeze (2)" and links to /?type=2.
    tops[1].hrefs.push_back("/?type=" + percent_encode(row.first) +
                            (period.from.empty() ? "" : "&from=" + percent_encode(period.from)) +
                            (period.to.empty() ? "" : "&to=" + percent_encode(period.to)));
    const std::string name = type_name(row.first, view);
    if (name != row.first) row.first = name + " (" + row.first + ")";
  }
  for (const GroupRow& g : groups_.top_groups(from, period.to, 10)) {
    tops.back().rows.emplace_back(g.title, g.reports);
    tops.back().hrefs.push_back("/groups/" + std::to_string(g.id));
  }
  return html_reply(render_overview(days, tops, period.from, period.to));
}

namespace {

// The code page of an archive's names that have no UTF-8 flag: the one
// asked for when it is one of those offered, else the one that decodes
// them all cleanly, else the configured one.
std::string names_code_page(const Target& target, const std::optional<ArchiveListing>& listing,
                            const std::string& configured) {
  if (const char* chosen = known_charset(target.param("names"))) return chosen;
  std::vector<std::string> names;
  if (listing) {
    for (const ArchiveEntry& e : listing->entries) {
      // Names flagged as UTF-8 need no code page, so they have no say in the choice.
      if (!e.utf8) names.push_back(e.name);
    }
  }
  return names_charset(names, configured);
}

}  // namespace

Response Desk::report(const Call& call) {
  auto report = store_.get(std::stoll(call.captures[0]));
  if (!report) return json_error(404, "no such report");
  with_group_state(*report);
  // The role's rule is applied right after loading, so no later step of this page can show a
  // withheld contact member.
  seen_by(call, *report);
  if (auto busy = contact_seen(call, "/reports/" + call.captures[0])) return *busy;
  const std::string& logurl = report->fields.at("logurl");
  std::optional<ArchiveListing> listing;
  std::optional<DumpView> dump;
  std::string note = "This report names no log archive.";
  if (!logurl.empty()) {
    // The note is narrowed step by step: no address in the report, no storage folder, no such
    // file, a file that cannot be read. It explains why there is no listing.
    note = config_.storage.empty() ? "The service was started without the FTP storage folder."
                                   : "The archive is not in the FTP storage folder.";
    if (const auto path = archive_path(config_.storage, logurl)) {
      listing = list_archive(*path, kListedEntries, kListedNameBytes);
      if (!listing) note = "The archive cannot be read.";
      else dump = dump_of(*path);
    }
  }
  return html_reply(render_report(*report, listing, note, call.form_token,
                                  names_code_page(call.target, listing, config_.log_charset), view_of(call), dump,
                                  known_charset(call.target.param("names")) != nullptr));
}

View Desk::view_of(const Call& call) const {
  View view;
  view.types = config_.types;
  view.contact = sees_contact(call);
  view.triage = call.role >= Role::Triager;
  const CookieValue zone = cookie_value(*call.request, kZoneCookie);
  // The cookie comes from the browser, so it is bounded again although zone writes only bounded
  // values. Without a cookie the view keeps its default offset.
  if (zone.value) view.zone_minutes = bounded_offset(*zone.value);
  return view;
}

Response Desk::zone(const Call& call) {
  const std::string offset = call.target.param("offset");
  const std::string back = own_path(call.target.param("back"));
  Response r = json_error(303, "see " + back);
  r.headers.emplace_back("Location", back);
  // The offset is written from the parsed number, so none of the request's own text reaches this
  // header. Max-Age is 365 days in seconds.
  r.headers.emplace_back("Set-Cookie", std::string(kZoneCookie) + "=" + std::to_string(bounded_offset(offset)) +
                                           "; Path=/; Max-Age=31536000; SameSite=Lax");
  return r;
}

Response Desk::set_state(const Call& call) {
  const std::string& id = call.captures[0];
  const std::string state = call.form.param("state");
  const std::string note = call.form.param("note");
  // State and note are both checked before the store is called, so a refused request changes
  // nothing.
  if (std::none_of(std::begin(kStates), std::end(kStates), [&](const char* s) { return state == s; })) {
    return json_error(400, "a state is one of: new, in progress, done");
  }
  if (note.size() > kMaxNoteBytes) {
    return json_error(400, "a note is UTF-8 text of at most " + std::to_string(kMaxNoteBytes) + " bytes");
  }
  if (!store_.set_state(std::stoll(id), state, note, call.who, utc())) return json_error(404, "no such report");
  // Redirecting after the change means that reloading the page repeats a GET and not the change.
  Response r = json_error(303, "see /reports/" + id);
  r.headers.emplace_back("Location", "/reports/" + id);
  return r;
}

// Returns the refusal to send, or nothing; in the latter case report and path are both set, and
// callers use them without a further check.
std::optional<Response> Desk::with_archive(const Call& call, std::optional<StoredReport>& report,
                                           std::optional<std::string>& path) {
  report = store_.get(std::stoll(call.captures[0]));
  if (!report) return json_error(404, "no such report");
  seen_by(call, *report);
  path = archive_path(config_.storage, report->fields.at("logurl"));
  if (!path) return json_error(404, "no archive for this report");
  return std::nullopt;
}

Response Desk::archive(const Call& call) {
  std::optional<StoredReport> report;
  std::optional<std::string> path;
  if (auto refusal = with_archive(call, report, path)) return *refusal;
  Response r;
  r.content_type = "application/zip";
  r.file = *path;
  // The file name is built from the report's id and not from its logurl, so the header holds
  // nothing the report's sender chose.
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"report-" + call.captures[0] + ".zip\"");
  return r;
}

Response Desk::entry(const Call& call) {
  std::optional<StoredReport> report;
  std::optional<std::string> path;
  if (auto refusal = with_archive(call, report, path)) return *refusal;
  ScanRequest request;
  request.find = call.target.param("find");
  if (request.find.size() > kMaxFindBytes) {
    return json_error(400, "the text to find is at most " + std::to_string(kMaxFindBytes) + " bytes");
  }
  request.charset = call.target.param("charset");
  request.configured = config_.log_charset;
  const std::string level = call.target.param("level");
  // A missing or unknown level means None rather than an error.
  request.at_least = level == "fatal" ? Level::Fatal : level == "error" ? Level::Error : level == "warn" ? Level::Warn
                                                                                                       : Level::None;
  // "line" is what earlier pages linked with.
  const std::string from = call.target.has("from") ? call.target.param("from") : call.target.param("line");
  request.from = static_cast<std::size_t>(bounded(from, 0, 1 << 30, 0));
  // The three limits work together: lines and bytes bound the page, and the limit on a line keeps
  // one huge line from filling it.
  request.page_lines = kPageLines;
  request.page_bytes = kPageBytes;
  request.line_bytes = kShownLineBytes;
  const uint64_t index = std::stoull(call.captures[1]);
  request.names_chosen = known_charset(call.target.param("names")) != nullptr;
  // The archive is listed again, with the report page's limits, so that both pages pick the same
  // code page for its names.
  request.names = names_code_page(call.target, list_archive(*path, kListedEntries, kListedNameBytes), config_.log_charset);
  const auto scan = scan_entry(*path, index, request, indexes_.get());
  if (!scan) return json_error(404, "no such entry");
  return html_reply(render_entry(*report, index, *scan, request));
}

Response Desk::entry_raw(const Call& call) {
  std::optional<StoredReport> report;
  std::optional<std::string> path;
  if (auto refusal = with_archive(call, report, path)) return *refusal;
  // The stream outlives this method, so it shares ownership of the open entry; a shared pointer
  // also lets the callable be copied.
  auto entry = std::make_shared<EntryStream>(*path, std::stoull(call.captures[1]));
  // This has to be known before the stream starts, while a 404 can still be sent.
  if (!entry->ok()) return json_error(404, "no such entry");
  Response r;
  // A plain byte type sent as an attachment makes the browser save the entry and not render a
  // log's content as a page of the desk.
  r.content_type = "application/octet-stream";
  r.headers.emplace_back("Content-Disposition",
                         "attachment; filename=\"" + download_name(entry->name(), call.captures[1]) + "\"");
  r.stream = [entry](std::string& out) { return entry->next(out); };
  return r;
}

}  // namespace inbox
