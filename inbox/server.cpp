/*
 * Takes reports by POST into the store and shows them to staff as HTML and JSON. The constructor
 * opens the store and registers the handlers; bind() must then succeed before serve(), which
 * blocks until stop(). A staff handler first asks allowed(), then reads the store and renders what
 * it found. The handlers capture this and run on httplib's worker threads, so the store is used
 * from several threads and the Server must outlive serve().
 */
#include "inbox/server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <boost/algorithm/string/predicate.hpp>

#include <ctime>

#include "inbox/archive.h"
#include "inbox/pages.h"
#include "inbox/report.h"
#include "inbox/store.h"

namespace inbox {
namespace {

// Uses gmtime_r because std::gmtime shares one buffer among threads. The text has a fixed width of
// 20 characters with the largest unit first, so sorting it as text sorts it by time.
std::string now_utc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// dump() throws on a string that is not valid UTF-8; for a report's members parse_report has
// already refused such bodies.
void json_reply(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The status is repeated as the code in the body, while a stored report answers code 0, so a
// client can tell the two apart from the body alone.
void error_reply(httplib::Response& res, int status, const std::string& message) {
  json_reply(res, status, {{"code", status}, {"error", message}});
}

// Constant-time comparison, so the token cannot be guessed byte by byte.
bool same_secret(const std::string& a, const std::string& b) {
  // Equal lengths also keep b[i] in range below. The loop has no early end: differing bits are
  // gathered in diff, so "abc" against "abd" leaves 7 and any nonzero value means different.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// A parameter that was not sent reads as an empty string.
Query query_of(const httplib::Request& req) {
  Query q;
  q.player = req.get_param_value("player");
  q.title = req.get_param_value("title");
  q.type = req.get_param_value("type");
  q.game = req.get_param_value("game");
  try {
    // "3" gives 3 and "2x" gives 2, as stoi stops at the first other character; "0" and "-2" are
    // raised to 1. An empty, wordy or too large value throws and ends as page 1 as well.
    q.page = std::max(1, std::stoi(req.get_param_value("page")));
  } catch (...) {
    q.page = 1;
  }
  return q;
}

// The report an id in the path names; nothing for an id out of range.
std::optional<StoredReport> report_at(Store& store, const std::string& id) {
  // The routes match digits only, so the one way stoll can fail here is a number beyond 64 bits,
  // which callers then treat like an unknown id.
  try {
    return store.get(std::stoll(id));
  } catch (const std::out_of_range&) {
    return std::nullopt;
  }
}

nlohmann::json to_json(const StoredReport& r) {
  nlohmann::json j = {{"id", r.id}, {"received", r.received}, {"sender", r.sender}};
  for (const auto& f : r.fields) j[f.first] = f.second;
  // Kept under a key of its own, so a sender's extra member called "id" cannot replace the
  // report's. parse() throws on an empty text, so extra_json must hold at least "{}".
  j["extra"] = nlohmann::json::parse(r.extra_json);
  return j;
}

}  // namespace

bool is_loopback(const std::string& address) {
  // The last form is how a socket serving both IPv4 and IPv6 shows an IPv4 client of this machine.
  return boost::algorithm::starts_with(address, "127.") || address == "::1" || address == "localhost" ||
         boost::algorithm::starts_with(address, "::ffff:127.");
}

bool access_allowed(const std::string& remote, const std::string& authorization, const std::string& token_param,
                    const std::string& configured_token) {
  if (is_loopback(remote)) return true;
  // "Bearer " is 7 characters long. Once the header has that form, the token parameter is not
  // looked at.
  const std::string given =
      boost::algorithm::starts_with(authorization, "Bearer ") ? authorization.substr(7) : token_param;
  // The empty check is needed: without it, a client that gives no token would match a service that
  // has none configured.
  return !configured_token.empty() && same_secret(given, configured_token);
}

// The store opens while the members are being made, so its exception leaves no Server behind.
// routes() comes last because it registers on http_. httplib refuses a body over the limit before
// a handler sees it.
Server::Server(const Config& config) : config_(config), store_(new Store(config.database)), http_(new httplib::Server) {
  http_->set_payload_max_length(config_.max_body);
  routes();
}

// Defined here because the header only declares Store and httplib::Server, and unique_ptr needs
// the whole types to delete them.
Server::~Server() = default;

bool Server::bind() {
  // httplib picks the port and returns it, or a negative number when it cannot bind.
  if (config_.port == 0) {
    port_ = http_->bind_to_any_port(config_.listen);
    return port_ > 0;
  }
  port_ = config_.port;
  return http_->bind_to_port(config_.listen, config_.port);
}

void Server::serve() { http_->listen_after_bind(); }

void Server::stop() { http_->stop(); }

void Server::routes() {
  // Staff pages: free on this machine, elsewhere only with the token.
  auto allowed = [this](const httplib::Request& req, httplib::Response& res) {
    // On refusal the answer is already written, so a handler that gets false must return without
    // touching the response.
    if (access_allowed(req.remote_addr, req.get_header_value("Authorization"), req.get_param_value("token"),
                       config_.token)) {
      return true;
    }
    error_reply(res, 403, "an access token is needed from this address");
    return false;
  };
  // at() throws on a missing key, so every stored report must carry logurl, empty when it names no
  // archive.
  auto archive_of = [this](const StoredReport& r) { return archive_path(config_.storage, r.fields.at("logurl")); };

  // Does not ask allowed(): players post from any address. The time comes from this machine's
  // clock and the sender from the connection, not from the body.
  http_->Post(config_.path, [this](const httplib::Request& req, httplib::Response& res) {
    ParseResult parsed = parse_report(req.body);
    if (!parsed.ok) return error_reply(res, 400, parsed.error);
    try {
      const int64_t id = store_->add(parsed.report, now_utc(), req.remote_addr);
      json_reply(res, 200, {{"code", 0}, {"id", id}});
    } catch (const std::exception& e) {
      error_reply(res, 500, "the report could not be stored");
    }
  });
  // httplib answers 404 when a path has no handler for the method, so the others are registered to
  // say 405 with the Allow header.
  auto wrong_method = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "POST");
    error_reply(res, 405, "reports are sent with POST");
  };
  http_->Get(config_.path, wrong_method);
  http_->Put(config_.path, wrong_method);
  http_->Delete(config_.path, wrong_method);
  http_->Patch(config_.path, wrong_method);

  http_->Get("/", [this, allowed](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req, res)) return;
    Query q = query_of(req);
    int64_t total = 0;
    auto rows = store_->find(q, total);
    res.set_content(render_list(rows, total, q), "text/html; charset=utf-8");
  });
  http_->Get("/api/reports", [this, allowed](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req, res)) return;
    Query q = query_of(req);
    int64_t total = 0;
    nlohmann::json list = nlohmann::json::array();
    // find() runs once, before the first turn, and sets total, which the reply reads after the
    // loop.
    for (const StoredReport& r : store_->find(q, total)) list.push_back(to_json(r));
    json_reply(res, 200, {{"total", total}, {"page", q.page}, {"reports", list}});
  });
  http_->Get(R"(/reports/(\d+))", [this, allowed, archive_of](const httplib::Request& req, httplib::Response& res) {
    if (!allowed(req, res)) return;
    auto report = report_at(*store_, req.matches[1]);
    if (!report) return error_reply(res, 404, "no such report");
    std::optional<std::vector<ArchiveEntry>> entries;
    // The note narrows step by step and matters only while entries stays empty: no logurl, then no
    // storage folder or no such file, then a file that was found but could not be listed.
    std::string note = "This report names no log archive.";
    if (!report->fields.at("logurl").empty()) {
      note = config_.storage.empty() ? "The service was started without the FTP storage folder."
                                     : "The archive is not in the FTP storage folder.";
      if (auto path = archive_of(*report)) {
        entries = list_archive(*path);
        if (!entries) note = "The archive cannot be read.";
      }
    }
    res.set_content(render_report(*report, entries, note), "text/html; charset=utf-8");
  });
  // httplib matches a pattern against the whole path, so the report route above does not catch
  // this one.
  http_->Get(R"(/reports/(\d+)/archive)", [this, allowed, archive_of](const httplib::Request& req,
                                                                       httplib::Response& res) {
    if (!allowed(req, res)) return;
    auto report = report_at(*store_, req.matches[1]);
    std::optional<std::string> path;
    if (report) path = archive_of(*report);
    if (!path) return error_reply(res, 404, "no archive for this report");
    // The provider below runs after this handler has returned; the shared pointer in its capture
    // keeps the file open until the response is done.
    auto file = std::make_shared<std::ifstream>(*path, std::ios::binary);
    file->seekg(0, std::ios::end);
    const std::size_t size = static_cast<std::size_t>(file->tellg());
    file->seekg(0);
    // Named by the id, so no text from the report gets into the header.
    res.set_header("Content-Disposition", "attachment; filename=\"report-" + std::to_string(report->id) + ".zip\"");
    res.set_content_provider(size, "application/zip",
                             [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               char buffer[65536];
                               file->seekg(static_cast<std::streamoff>(offset));
                               // httplib calls again with a new offset until size is reached:
                               // 150000 bytes go out as 65536, 65536 and 18928.
                               file->read(buffer, static_cast<std::streamsize>(std::min(length, sizeof buffer)));
                               sink.write(buffer, static_cast<std::size_t>(file->gcount()));
                               // Nothing read, as when the file was cut short meanwhile, returns
                               // false and ends the transfer instead of being asked again for
                               // ever.
                               return file->gcount() > 0;
                             });
  });
}

}  // namespace inbox
