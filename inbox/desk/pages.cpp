/*
 * Holds the HTML pieces the desk's pages share: head, form fields, times, pagers, the reports
 * table and the query strings that tie them together. A page starts with head, appends its parts
 * and closes the body itself. html_escape is the common last step for text going into markup,
 * while query_string returns an address that its users still have to escape. type_name and
 * type_code turn a report's type into its shown name and back by the view's table, which
 * parse_type_names can read from text.
 */
#include "inbox/desk/pages.h"

#include "common/percent_encode.h"
#include "common/utf8.h"

#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

namespace inbox {
namespace {

// The stylesheet is the service's own (/style.css): the policy lets pages
// load styles from it alone, and nothing inline.
const char kHead[] =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=900\">"
    "<title>%TITLE%</title><link rel=\"stylesheet\" href=\"/style.css\"></head><body><nav><a href=\"/\">Reports</a>"
    "<a href=\"/groups\">Groups</a><a href=\"/overview\">Overview</a><a href=\"/rules\">Rules</a></nav>";

}  // namespace

// The title is escaped here, so callers pass it plain. The body is left open for the caller to
// close.
std::string head(const std::string& title) {
  std::string h = kHead;
  boost::algorithm::replace_all(h, "%TITLE%", html_escape(title));
  return h;
}

// Offers every half hour from UTC-12:00 to UTC+14:00, in minutes. back is the address of the page
// the form stands on, sent along as a hidden field.
std::string zone_form(const View& view, const std::string& back) {
  std::string h = "<form method=\"get\" action=\"/zone\" id=\"zone-form\"><input type=\"hidden\" name=\"back\" value=\"" +
                  html_escape(back) + "\"><label>Times in <select name=\"offset\" id=\"zone\">";
  for (int m = -12 * 60; m <= 14 * 60; m += 30) {
    h += "<option value=\"" + std::to_string(m) + "\"" + (m == view.zone_minutes ? " selected" : "") + ">" + zone_label(m) +
         "</option>";
  }
  return h + "</select></label> <button type=\"submit\" id=\"zone-button\">Keep</button></form>";
}

// Only the value is escaped. Name, label and type go into the markup as they are, so they must be
// fixed text from the code.
std::string input(const char* name, const char* label, const std::string& value, const char* type) {
  return std::string("<label>") + label + " <input type=\"" + type + "\" name=\"" + name + "\" id=\"" + name +
         "\" value=\"" + html_escape(value) + "\"></label>";
}

std::string state_select(const char* name, const std::string& selected, bool with_any) {
  std::string h = std::string("<select name=\"") + name + "\" id=\"" + name + "\">";
  if (with_any) h += "<option value=\"\">any state</option>";
  // A filter finds a report by its group's state, or by its own while it
  // has no group ("done" among those); a report's own form sets its own.
  std::vector<const char*> states;
  if (with_any) states.assign(std::begin(kGroupStates), std::end(kGroupStates));
  for (const char* state : kStates) {
    // Compared as strings, because two const char pointers would compare by address. A state found
    // in both lists is offered once; without with_any the list starts empty and kStates is taken
    // whole.
    if (std::none_of(states.begin(), states.end(), [&](const char* s) { return std::string(s) == state; })) {
      states.push_back(state);
    }
  }
  for (const char* state : states) {
    h += std::string("<option value=\"") + state + "\"" + (selected == state ? " selected" : "") + ">" + state +
         "</option>";
  }
  return h + "</select>";
}


// Covers both kinds of quotes, so the result fits element text and quoted attributes alike. Apply
// it once: a second pass would turn &amp; into &amp;amp; and show the entity to the reader.
std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Reads "1:Bug,2:Crash" into names. Each entry splits at its first colon, so a name may hold
// colons but no comma, and a repeated number takes the later name. Empty text and a trailing comma
// are accepted. On a bad entry, those before it are already in names.
bool parse_type_names(const std::string& text, std::map<std::string, std::string>& names, std::string& error) {
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    const std::size_t colon = entry.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 == entry.size()) {
      error = "\"" + entry + "\" is not number:name";
      return false;
    }
    names[entry.substr(0, colon)] = entry.substr(colon + 1);
    start = end + 1;
  }
  return true;
}

std::string zone_label(int minutes) {
  char text[32];
  // The sign is written apart, since division and remainder of a negative number would both be
  // negative: -210 gives 210, then "UTC-03:30".
  const int a = minutes < 0 ? -minutes : minutes;
  std::snprintf(text, sizeof text, "UTC%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60, a % 60);
  return minutes == 0 ? "UTC" : text;
}

// Text that isn't a full time is shown as it stands. Otherwise the zone's minutes are added and
// the sum is printed as if it were UTC, which keeps the server's own zone out: 2024-05-01T23:30:00
// at 120 minutes shows 2024-05-02 01:30. The title keeps the stored time.
std::string shown_time(const std::string& utc, const View& view) {
  std::tm t{};
  if (utc.size() < 19 || strptime(utc.c_str(), "%Y-%m-%dT%H:%M:%S", &t) == nullptr) {
    return "<time>" + html_escape(utc) + "</time>";
  }
  const std::time_t at = timegm(&t) + static_cast<std::time_t>(view.zone_minutes) * 60;
  std::tm local{};
  gmtime_r(&at, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return "<time datetime=\"" + html_escape(utc) + "\" title=\"" + html_escape(utc) + "\">" + text + "</time>";
}

std::string type_name(const std::string& type, const View& view) {
  const auto found = view.types.find(type);
  return found == view.types.end() ? type : found->second;
}

// The way back from type_name, for what staff type into the filter. A known code wins over a name
// that reads the same; names match in either case, and unknown text is returned unchanged.
std::string type_code(const std::string& text, const View& view) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (view.types.count(text) != 0) return text;
  for (const auto& t : view.types) {
    if (lower(t.second) == lower(text)) return t.first;
  }
  return text;
}

// Links the first page, the last and two on either side of the current one, with an ellipsis where
// numbers are skipped: page 10 of 20 gives 1 … 8 9 10 11 12 … 20. A page past the end leaves just
// the first and last.
std::string page_links(int page, int pages, const std::function<std::string(int)>& href) {
  if (pages <= 1) return std::string();
  std::vector<int> shown{1};
  for (int n = std::max(2, page - 2); n <= std::min(pages, page + 2); ++n) shown.push_back(n);
  if (shown.back() != pages) shown.push_back(pages);
  std::string h = "<span class=\"pages\" id=\"pages\" aria-label=\"pages\">";
  for (std::size_t k = 0; k < shown.size(); ++k) {
    const int n = shown[k];
    if (k > 0 && n > shown[k - 1] + 1) h += "<span>\u2026</span> ";
    h += n == page ? "<b>" + std::to_string(n) + "</b> "
                   : "<a href=\"" + html_escape(href(n)) + "\">" + std::to_string(n) + "</a> ";
  }
  return h + "</span>";
}

// Also drawn for a page past the end, so there is a way back: from page 9 of 4 "previous page"
// leads to 4, and with no results at all to 1.
std::string pager(int page, int pages, const std::function<std::string(int)>& href) {
  if (pages <= 1 && page <= 1) return std::string();
  std::string h = "<p class=\"pager\">";
  if (page > 1) {
    h += "<a id=\"newer\" rel=\"prev\" href=\"" + html_escape(href(std::min(page - 1, std::max(pages, 1)))) +
         "\">previous page</a> ";
  }
  h += page_links(page, pages, href);
  if (page < pages) h += " <a id=\"older\" rel=\"next\" href=\"" + html_escape(href(page + 1)) + "\">next page</a>";
  return h + "</p>";
}

// Counts characters, not bytes. The text is made valid UTF-8 first, so each step lands on a
// character's start and none is cut in two. Text of exactly max_chars stays whole; the ellipsis
// comes on top of the limit.
std::string clip(const std::string& text, std::size_t max_chars) {
  const std::string valid = utf8::validate(text);
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < valid.size(); ++chars) {
    if (chars == max_chars) return valid.substr(0, pos) + "\xE2\x80\xA6";  // …
    pos += utf8::char_length(valid.data() + pos, valid.size() - pos);
  }
  return valid;
}

// Writes only what differs from the defaults, so a plain search on page 1 gives an empty string;
// otherwise it starts with "?". The page comes from the argument, not from q.page, which lets one
// Query serve links to other pages.
std::string query_string(const Query& q, int page) {
  std::string s;
  if (q.sort != "received") s += "?sort=" + percent_encode(q.sort);
  if (q.ascending) s += std::string(s.empty() ? "?" : "&") + "dir=asc";
  const std::pair<const char*, const std::string*> params[] = {
      {"player", &q.player}, {"title", &q.title}, {"text", &q.text}, {"type", &q.type}, {"game", &q.game},
      {"version", &q.version}, {"from", &q.from}, {"to", &q.to}, {"state", &q.state}};
  for (const auto& p : params) {
    if (!p.second->empty()) s += std::string(s.empty() ? "?" : "&") + p.first + "=" + percent_encode(*p.second);
  }
  for (const auto& exact : {std::make_pair("player_id", &q.player_id), std::make_pair("account", &q.account)}) {
    // Unlike the filters above, these are written whenever they are set, even if empty.
    if (*exact.second) s += std::string(s.empty() ? "?" : "&") + exact.first + "=" + percent_encode(**exact.second);
  }
  if (q.has_logs) s += std::string(s.empty() ? "?" : "&") + "logs=1";
  if (q.per_page != 50) s += std::string(s.empty() ? "?" : "&") + "per_page=" + std::to_string(q.per_page);
  if (page > 1) s += std::string(s.empty() ? "?" : "&") + "page=" + std::to_string(page);
  return s;
}

std::string reports_table(const std::vector<StoredReport>& rows, const View& view, const Query* sorting,
                          const std::string& path) {
  // A head sorts by its column; the column sorted by turns it around.
  auto head = [&](const char* key, const char* label) {
    if (sorting == nullptr) return std::string("<th>") + label + "</th>";
    Query q = *sorting;
    const bool current = q.sort == key;
    // The column in use flips its direction; another one starts descending. Sorted by player
    // descending, the Player link asks for ascending and the Game link for game descending, both
    // from page 1.
    q.ascending = current ? !q.ascending : false;
    q.sort = key;
    // The arrow shows the present order, so it reads sorting; q already holds the order after a
    // click.
    return std::string("<th><a class=\"sort\" href=\"") + html_escape(path + query_string(q, 1)) + "\">" + label +
           (current ? (sorting->ascending ? " \u25B2" : " \u25BC") : "") + "</a></th>";
  };
  std::string h = "<table id=\"reports\"><tr>" + head("received", "#") + head("received", "Received") +
                  head("player", "Player") + head("game", "Game") + head("type", "Type") + head("title", "Title") +
                  head("state", "State") + "</tr>";
  for (const StoredReport& r : rows) {
    const std::string link = "<a class=\"report-link\" href=\"/reports/" + std::to_string(r.id) + "\">";
    // Clipped before escaping, since the other way round the cut could fall inside an entity and
    // the entity's letters would count as characters.
    auto cell = [&r](const char* member) { return html_escape(clip(r.fields.at(member), kListValueChars)); };
    h += "<tr><td>" + link + std::to_string(r.id) + "</a></td><td>" + shown_time(r.received, view) + "</td><td>" +
         cell("playername") + "</td><td>" + cell("gamename") + "</td><td>" +
         html_escape(clip(type_name(r.fields.at("type"), view), kListValueChars)) + "</td><td>" + link + cell("title") +
         "</a></td><td class=\"state\">" + html_escape(r.state) + "</td></tr>";
  }
  return h + "</table>";
}

}  // namespace inbox
