#include "inbox/server.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <random>

#include "common/utf8.h"
#include "inbox/log_view.h"

#include "common/percent_encode.h"
#include "inbox/archive.h"
#include "inbox/pages.h"
#include "inbox/report.h"
#include "inbox/store.h"

namespace inbox {
namespace {

namespace http = boost::beast::http;

const char kTokenCookie[] = "snagpost_token";
const char kCsrfCookie[] = "snagpost_csrf";

// 128 random bits in hex: the token of a browser's forms.
std::string random_token() {
  std::random_device random;
  std::string out;
  char hex[16];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(hex, sizeof hex, "%08x", random());
    out += hex;
  }
  return out;
}

// UTC as ISO 8601, days_back days ago; format "%Y-%m-%d" gives the day alone.
std::string utc(int days_back = 0, const char* format = "%Y-%m-%dT%H:%M:%SZ") {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days_back) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

std::string now_utc() { return utc(); }

Response json_reply(const nlohmann::json& body) {
  Response r;
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return r;
}

Response html_reply(std::string page) {
  Response r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::move(page);
  return r;
}

// Constant-time comparison, so the token cannot be guessed byte by byte.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string percent_decode(const std::string& text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(plus_is_space && text[i] == '+' ? ' ' : text[i]);
    }
  }
  return out;
}

struct Target {
  std::string path;
  std::vector<std::pair<std::string, std::string>> params;  // in order, decoded
  std::string param(const std::string& name) const {
    for (const auto& p : params) {
      if (p.first == name) return p.second;
    }
    return std::string();
  }
  bool has(const std::string& name) const {
    return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
  }
};

Target parse_target(const std::string& target) {
  Target t;
  const std::size_t q = target.find('?');
  t.path = percent_decode(target.substr(0, q), false);
  if (q == std::string::npos) return t;
  const std::string query = target.substr(q + 1);
  for (std::size_t start = 0; start <= query.size();) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const std::size_t eq = pair.find('=');
      t.params.emplace_back(percent_decode(pair.substr(0, eq), true),
                            eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1), true));
    }
    start = end + 1;
  }
  return t;
}

std::string cookie_value(const std::string& header, const std::string& name) {
  for (std::size_t start = 0; start < header.size();) {
    std::size_t end = header.find(';', start);
    if (end == std::string::npos) end = header.size();
    const std::string pair = boost::algorithm::trim_copy(header.substr(start, end - start));
    if (pair.compare(0, name.size() + 1, name + "=") == 0) return percent_decode(pair.substr(name.size() + 1), false);
    start = end + 1;
  }
  return std::string();
}

// A date filter is a day, YYYY-MM-DD, or nothing.
std::string day_of(const std::string& text) {
  const bool day = text.size() == 10 && text[4] == '-' && text[7] == '-' &&
                   std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
  return day ? text : std::string();
}

Query query_of(const Target& t) {
  Query q;
  q.player = t.param("player");
  q.title = t.param("title");
  q.type = t.param("type");
  q.game = t.param("game");
  q.version = t.param("version");
  q.text = t.param("text");
  q.from = day_of(t.param("from"));
  q.to = day_of(t.param("to"));
  q.state = t.param("state");
  q.has_logs = !t.param("logs").empty();
  try {
    q.page = std::max(1, std::stoi(t.param("page")));
  } catch (...) {
    q.page = 1;
  }
  return q;
}

// The report an id in the path names; nothing for an id out of range.
std::optional<StoredReport> report_at(Store& store, const std::string& id) {
  try {
    return store.get(std::stoll(id));
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

nlohmann::json to_json(const StoredReport& r, std::size_t clip_chars) {
  auto cut = [clip_chars](const std::string& text) { return clip_chars > 0 ? clip(text, clip_chars) : text; };
  nlohmann::json j = {{"id", r.id},          {"received", r.received}, {"sender", r.sender},
                      {"state", r.state},    {"note", cut(r.note)},    {"changed_by", r.changed_by},
                      {"changed_at", r.changed_at}};
  for (const auto& f : r.fields) j[f.first] = cut(f.second);
  try {
    j["extra"] = nlohmann::json::parse(r.extra_json);
  } catch (const nlohmann::json::exception&) {
    j["extra"] = clip(r.extra_json, clip_chars);  // cut in the database for the list
  }
  return j;
}

// The database is away for a moment: the client may try again.
Response unavailable_reply() {
  Response r = json_error(503, "the reports' database cannot be reached now; try again later");
  r.headers.emplace_back("Retry-After", "5");
  return r;
}

bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool listed(const std::string& address, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

// A staff request that passed the access rules.
struct StaffRequest {
  const Request& request;
  Target target;
  std::string csrf;  // this browser's form token
  std::string who;   // the token's name, or the client's address
};

std::string today_utc(int days_back) { return utc(days_back, "%Y-%m-%d"); }

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> parts;
  for (std::size_t start = 1; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// A download's file name: the entry's last element where it is plain,
// else a name of its index.
std::string download_name(const std::string& entry, const std::string& index) {
  const std::size_t cut = entry.find_last_of("\\/");
  const std::string last = cut == std::string::npos ? entry : entry.substr(cut + 1);
  const bool plain = !last.empty() && last.size() <= 200 && last[0] != '.' &&
                     std::all_of(last.begin(), last.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; });
  return plain ? last : "entry-" + index + ".bin";
}

// A search's reports, page after page, as the client takes them.
Response export_search(Store& store, const Query& query, bool csv) {
  Response r;
  r.content_type = csv ? "text/csv; charset=utf-8" : "application/json";
  r.headers.emplace_back("Content-Disposition", std::string("attachment; filename=\"reports.") +
                                                    (csv ? "csv" : "json") + "\"");
  auto state = std::make_shared<std::pair<Query, int>>(query, 0);  // the query, how many pieces sent
  // A report is at most about 1.2 MiB with every member at its cap: twenty
  // of them at a time keep an export's memory bounded.
  state->first.per_page = 20;
  state->first.page = 1;
  Store* from = &store;
  r.stream = [from, state, csv](std::string& out) {
    Query& q = state->first;
    int& sent = state->second;
    if (sent == 0) out += csv ? "\xEF\xBB\xBF" + csv_header() : "[";  // the mark lets spreadsheets see UTF-8
    int64_t total = 0;
    const std::vector<StoredReport> rows = from->find(q, total, 0);
    for (const StoredReport& row : rows) {
      if (csv) out += csv_row(row);
      else out += std::string(sent++ > 0 ? ",\n" : "\n") + to_json(row, 0).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (csv) ++sent;
    ++q.page;
    const bool more = static_cast<int64_t>(q.page - 1) * q.per_page < total && !rows.empty();
    if (!more && !csv) out += "\n]\n";
    return more;
  };
  return r;
}

Response route(Store& store, const Config& config, const StaffRequest& staff) {
  namespace http = boost::beast::http;
  const Target& target = staff.target;
  const std::string& path = target.path;
  const bool get = staff.request.method() == http::verb::get;
  auto only_get = [&]() {
    Response r = json_error(405, "this page is read with GET");
    r.headers.emplace_back("Allow", "GET");
    return r;
  };
  if (path == "/" || path == "/api/reports" || path == "/export.csv" || path == "/export.json") {
    if (!get) return only_get();
    const Query q = query_of(target);
    if (path == "/export.csv" || path == "/export.json") return export_search(store, q, path == "/export.csv");
    int64_t total = 0;
    const auto rows = store.find(q, total, kListValueChars);
    if (path == "/") return html_reply(render_list(rows, total, q));
    nlohmann::json list = nlohmann::json::array();
    for (const StoredReport& r : rows) list.push_back(to_json(r, kListValueChars));
    return json_reply({{"total", total}, {"page", q.page}, {"reports", list}});
  }
  if (path == "/overview") {
    if (!get) return only_get();
    Query period;
    period.from = day_of(target.param("from"));
    period.to = day_of(target.param("to"));
    if (period.from.empty() && period.to.empty()) period.from = today_utc(29);
    Query last30;
    last30.from = today_utc(29);
    std::map<std::string, int64_t> counted;
    for (const auto& d : store.count_by(Grouping::Day, last30, 40)) counted[d.first] = d.second;
    std::vector<std::pair<std::string, int64_t>> days;
    for (int back = 29; back >= 0; --back) {
      const std::string day = today_utc(back);
      days.emplace_back(day, counted.count(day) ? counted[day] : 0);
    }
    std::vector<Top> tops = {{"Game versions", "version", store.count_by(Grouping::GameVersion, period, 10)},
                             {"Report types", "type", store.count_by(Grouping::ReportType, period, 10)},
                             {"Games", "game", store.count_by(Grouping::Game, period, 10)},
                             {"Titles", "title", store.count_by(Grouping::Title, period, 10)}};
    return html_reply(render_overview(days, tops, period.from, period.to));
  }
  const std::vector<std::string> parts = segments(path);
  if (parts.size() < 2 || parts[0] != "reports" || !all_digits(parts[1])) return json_error(404, "no such page");
  const std::string& id = parts[1];
  const auto report = report_at(store, id);
  if (!report) return json_error(404, "no such report");
  const std::string& logurl = report->fields.at("logurl");
  const auto path_of_archive = archive_path(config.storage, logurl);

  if (parts.size() == 3 && parts[2] == "state") {
    if (staff.request.method() != http::verb::post) {
      Response r = json_error(405, "a report's state is changed with POST");
      r.headers.emplace_back("Allow", "POST");
      return r;
    }
    const Target form = parse_target("?" + staff.request.body());
    // The form's token must be this browser's own: a page of another site
    // can make the browser post, but can neither read nor send it.
    if (staff.csrf.empty() || !same_secret(form.param("csrf"), staff.csrf)) {
      return json_error(403, "the form is not from this service's own page; reload the report and try again");
    }
    const std::string state = form.param("state");
    const std::string note = form.param("note");
    if (std::none_of(std::begin(kStates), std::end(kStates), [&](const char* s) { return state == s; })) {
      return json_error(400, "a state is one of: new, in progress, done");
    }
    if (note.size() > kMaxNoteBytes || utf8::validate(note) != note) {
      return json_error(400, "a note is UTF-8 text of at most " + std::to_string(kMaxNoteBytes) + " bytes");
    }
    if (!store.set_state(std::stoll(id), state, note, staff.who, now_utc())) return json_error(404, "no such report");
    Response r = json_error(303, "see /reports/" + id);
    r.headers.emplace_back("Location", "/reports/" + id);
    return r;
  }
  if (!get) return only_get();
  if (parts.size() == 3 && parts[2] == "archive") {
    if (!path_of_archive) return json_error(404, "no archive for this report");
    Response r;
    r.content_type = "application/zip";
    r.file = *path_of_archive;
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"report-" + id + ".zip\"");
    return r;
  }
  if ((parts.size() == 4 || parts.size() == 5) && parts[2] == "entries" && all_digits(parts[3]) &&
      (parts.size() == 4 || parts[4] == "raw")) {
    if (!path_of_archive) return json_error(404, "no archive for this report");
    uint64_t index = 0;
    try {
      index = std::stoull(parts[3]);
    } catch (const std::out_of_range&) {
      return json_error(404, "no such entry");
    }
    if (parts.size() == 5) {
      auto entry = std::make_shared<EntryStream>(*path_of_archive, index);
      if (!entry->ok()) return json_error(404, "no such entry");
      Response r;
      r.content_type = "application/octet-stream";
      r.headers.emplace_back("Content-Disposition",
                             "attachment; filename=\"" + download_name(entry->name(), parts[3]) + "\"");
      r.stream = [entry](std::string& out) { return entry->next(out); };
      return r;
    }
    const auto head = read_entry_head(*path_of_archive, index, kShownLogBytes);
    if (!head) return json_error(404, "no such entry");
    const std::string asked = target.param("charset");
    const std::string charset = asked.empty() ? config.log_charset : asked;
    return html_reply(render_entry(*report, index, *head, charset, target.param("find")));
  }
  if (parts.size() != 2) return json_error(404, "no such page");
  std::optional<ArchiveListing> listing;
  std::string note = "This report names no log archive.";
  if (!logurl.empty()) {
    note = config.storage.empty() ? "The service was started without the FTP storage folder."
                                   : "The archive is not in the FTP storage folder.";
    if (path_of_archive) {
      listing = list_archive(*path_of_archive, kListedEntries, kListedNameBytes);
      if (!listing) note = "The archive cannot be read.";
    }
  }
  return html_reply(render_report(*report, listing, note, staff.csrf));
}

}  // namespace

bool is_loopback(const std::string& address) {
  return boost::algorithm::starts_with(address, "127.") || address == "::1" ||
         boost::algorithm::starts_with(address, "::ffff:127.");
}

bool host_allowed(const std::string& host, const std::vector<std::string>& allowed) {
  std::string name = boost::algorithm::to_lower_copy(host);
  if (!name.empty() && name[0] == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = name.substr(close + 1);
    if (!rest.empty() && !(rest[0] == ':' && all_digits(rest.substr(1)))) return false;
    name = name.substr(1, close - 1);
  } else {
    const std::size_t colon = name.rfind(':');
    if (colon != std::string::npos) {
      if (!all_digits(name.substr(colon + 1))) return false;
      name = name.substr(0, colon);
    }
  }
  if (name == "localhost" || name == "::1") return true;
  if (boost::algorithm::starts_with(name, "127.")) {
    // A loopback literal only: four numbers, not a name that starts so.
    int dots = 0;
    for (char c : name) {
      if (c == '.') ++dots;
      else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
  }
  for (const std::string& a : allowed) {
    if (boost::algorithm::iequals(a, name)) return true;
  }
  return false;
}

std::string client_address(const std::string& peer, const std::string& forwarded_for,
                           const std::vector<std::string>& trusted_proxies) {
  if (forwarded_for.empty() || !listed(peer, trusted_proxies)) return peer;
  // The proxy appends the address it saw last; what comes before it is the
  // client's own say.
  const std::size_t comma = forwarded_for.rfind(',');
  const std::string last = boost::algorithm::trim_copy(
      comma == std::string::npos ? forwarded_for : forwarded_for.substr(comma + 1));
  return last.empty() ? peer : last;
}

std::optional<std::string> matching_token(const std::string& given, const std::string& configured) {
  std::optional<std::string> found;
  for (std::size_t start = 0; start < configured.size();) {
    std::size_t end = configured.find(',', start);
    if (end == std::string::npos) end = configured.size();
    const std::string entry = configured.substr(start, end - start);
    const std::size_t colon = entry.find(':');
    const std::string token = colon == std::string::npos ? entry : entry.substr(colon + 1);
    // Every entry is compared, so the time taken tells nothing of which.
    if (!token.empty() && same_secret(given, token) && !found) {
      found = colon == std::string::npos ? std::string() : entry.substr(0, colon);
    }
    start = end + 1;
  }
  return found;
}

std::optional<std::string> staff_name(const std::string& remote, const std::string& authorization,
                                      const std::string& cookie_token, const std::string& configured_tokens) {
  const bool bearer = authorization.size() > 7 && boost::algorithm::iequals(authorization.substr(0, 7), "bearer ");
  const std::string given = bearer ? boost::algorithm::trim_copy(authorization.substr(7)) : cookie_token;
  if (!given.empty()) {
    if (auto name = matching_token(given, configured_tokens)) return name;
  }
  if (is_loopback(remote)) return std::string();
  return std::nullopt;
}

bool access_allowed(const std::string& remote, const std::string& authorization, const std::string& cookie_token,
                    const std::string& configured_token) {
  return staff_name(remote, authorization, cookie_token, configured_token).has_value();
}

Server::Server(const Config& config)
    : config_(config),
      store_(open_store(config.database)),
      committer_(new Committer(*store_)),
      http_(new HttpServer(config.limits, [this](const Request& request, const std::string& peer, Reply reply) {
        handle(request, peer, std::move(reply));
      })) {}

Server::~Server() {
  http_.reset();
  committer_.reset();
}

bool Server::bind(std::string& error) { return http_->listen(config_.listen, config_.port, error); }

void Server::serve() {
  http_->serve();
  // Posts already taken are stored before the database closes.
  committer_->stop();
}

void Server::stop() { http_->stop(); }

void Server::handle(const Request& request, const std::string& peer, Reply reply) {
  const std::string client =
      client_address(peer, std::string(request["X-Forwarded-For"]), config_.trusted_proxies);
  const std::string target(request.target());
  if (target.compare(0, config_.path.size(), config_.path) == 0 &&
      (target.size() == config_.path.size() || target[config_.path.size()] == '?')) {
    if (request.method() != http::verb::post) {
      Response r = json_error(405, "reports are sent with POST");
      r.headers.emplace_back("Allow", "POST");
      return reply(r);
    }
    return post_report(request, client, std::move(reply));
  }
  reply(staff_page(request, peer, client));
}

void Server::post_report(const Request& request, const std::string& client, Reply reply) {
  ParseResult parsed = parse_report(request.body());
  if (!parsed.ok) return reply(json_error(parsed.status, parsed.error));
  committer_->submit(Incoming{std::move(parsed.report), now_utc(), client},
                     [reply](std::optional<int64_t> id, bool unavailable) {
                       // Answered only once its transaction is on disk.
                       if (id) return reply(json_reply({{"code", 0}, {"id", *id}}));
                       reply(unavailable ? unavailable_reply() : json_error(500, "the report could not be stored"));
                     });
}

Response Server::staff_page(const Request& request, const std::string& peer, const std::string& client) {
  // A page in a staff browser that some other site's name resolves to
  // this machine (DNS rebinding) must get nothing.
  if (!host_allowed(std::string(request[http::field::host]), config_.allowed_hosts)) {
    return json_error(421, "these pages answer only under this service's own names");
  }
  const Target target = parse_target(std::string(request.target()));
  if (target.has("token")) {
    if (!matching_token(target.param("token"), config_.token)) {
      return json_error(403, "that access token is not this service's");
    }
    // Once: the token moves into a cookie, and out of the address bar,
    // the history and every link on the page.
    std::string location;
    for (std::size_t start = 0; start < target.path.size();) {
      std::size_t slash = target.path.find('/', start);
      if (slash == std::string::npos) slash = target.path.size();
      location += percent_encode(target.path.substr(start, slash - start));
      if (slash < target.path.size()) location += '/';
      start = slash + 1;
    }
    std::string query;
    for (const auto& p : target.params) {
      if (p.first != "token") query += (query.empty() ? "?" : "&") + percent_encode(p.first) + "=" + percent_encode(p.second);
    }
    const bool https = listed(peer, config_.trusted_proxies) &&
                       boost::algorithm::iequals(std::string(request["X-Forwarded-Proto"]), "https");
    Response r = json_error(303, "see " + location + query);
    r.headers.emplace_back("Location", location + query);
    r.headers.emplace_back("Set-Cookie", std::string(kTokenCookie) + "=" + percent_encode(target.param("token")) +
                                             "; Path=/; HttpOnly; SameSite=Strict" + (https ? "; Secure" : ""));
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
  }
  const std::string cookies(request[http::field::cookie]);
  const auto name = staff_name(client, std::string(request[http::field::authorization]),
                               cookie_value(cookies, kTokenCookie), config_.token);
  if (!name) return json_error(403, "an access token is needed from this address");
  StaffRequest staff{request, target, cookie_value(cookies, kCsrfCookie), name->empty() ? client : *name};
  const bool new_csrf = staff.csrf.empty();
  if (new_csrf) staff.csrf = random_token();
  Response r;
  try {
    r = route(*store_, config_, staff);
  } catch (const StoreUnavailable&) {
    r = unavailable_reply();
  }
  if (new_csrf) {
    const bool https = listed(peer, config_.trusted_proxies) &&
                       boost::algorithm::iequals(std::string(request["X-Forwarded-Proto"]), "https");
    r.headers.emplace_back("Set-Cookie", std::string(kCsrfCookie) + "=" + staff.csrf +
                                             "; Path=/; HttpOnly; SameSite=Strict" + (https ? "; Secure" : ""));
  }
  // Players' e-mail addresses and phone numbers stay out of every cache.
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

}  // namespace inbox
