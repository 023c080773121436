// The desk as the groups' tests use it on a running service: posting
// reports, waiting for the grouper, reading the API and posting a page's
// form with its token.
#ifndef SNAGPOST_TESTS_INBOX_DESK_CLIENT_H_
#define SNAGPOST_TESTS_INBOX_DESK_CLIENT_H_

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/inbox/inbox_process.h"
#include "tests/support/http_client.h"

namespace testsupport {
namespace desk_client {

using nlohmann::json;

inline const std::string kStaff = "alice:tok-a,bob:tok-b";
inline const std::string kAlice = "Authorization: Bearer tok-a";
inline const std::string kBob = "Authorization: Bearer tok-b";

inline long post(const Inbox& inbox, const std::string& title, const std::string& logurl = "",
                 const std::string& player = "p1", const std::string& version = "1.4") {
  json doc = json::parse(kDocument);
  doc["title"] = title;
  doc["logurl"] = logurl;
  doc["playername"] = player;
  doc["gameversion"] = version;
  const HttpReply r = http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders);
  return r.status == 200 ? json::parse(r.body).at("id").get<long>() : -r.status;
}

// Polls until done says so; the pass runs every second.
inline bool eventually(const std::function<bool()>& done, int seconds = 15) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline json api(const Inbox& inbox, const std::string& path, const std::string& who = kAlice) {
  const HttpReply r = inbox.get(path, {who});
  return r.status == 200 ? json::parse(r.body) : json{{"status", r.status}};
}

inline int64_t group_of(const Inbox& inbox, long report) {
  return api(inbox, "/api/reports/" + std::to_string(report)).value("group", int64_t(0));
}

inline bool all_placed(const Inbox& inbox, const std::vector<long>& reports) {
  for (long r : reports) {
    if (group_of(inbox, r) == 0) return false;
  }
  return true;
}

// A form of a desk page, posted as that page's browser does.
inline HttpReply submit(const Inbox& inbox, const std::string& page, const std::string& action,
                        const std::string& fields, const std::string& who = kAlice) {
  const HttpReply p = inbox.get(page, {who});
  const std::size_t at = p.body.find("name=\"csrf\" value=\"");
  if (at == std::string::npos) return p;
  return http_request("POST", inbox.url(action), fields + "&csrf=" + p.body.substr(at + 19, 64),
                      {who, "Content-Type: application/x-www-form-urlencoded",
                       "Origin: http://127.0.0.1:" + std::to_string(inbox.port())});
}

}  // namespace desk_client
}  // namespace testsupport

#endif  // SNAGPOST_TESTS_INBOX_DESK_CLIENT_H_
