// snagpost-inbox started as a process on a free port, for tests.
#ifndef SNAGPOST_TESTS_INBOX_INBOX_PROCESS_H_
#define SNAGPOST_TESTS_INBOX_INBOX_PROCESS_H_

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

const std::string kDocument =
    "{\"email\":\"a@b.c\",\"qq\":\"1\",\"phone\":\"2\",\"gameid\":\"7\",\"playerid\":\"1001\",\"playername\":"
    "\"player1\",\"heroid\":\"3\",\"type\":\"2\",\"content\":\"first<br>second\",\"source\":\"launcher\","
    "\"logurl\":\"\",\"launcherversion\":\"1.0.2\",\"gameversion\":\"1.4\",\"gamename\":\"Demo\","
    "\"title\":\"Crash\",\"gamemode\":\"pvp\"}";
const std::vector<std::string> kToolHeaders = {"Accept: Application/json", "Content-Type: Application/json"};
// The staff token a test inbox is started with, unless the test names its own.
const std::string kStaffToken = "staff-token-of-the-tests";

class Inbox {
 public:
  // flags are added to a free port and a fresh database (unless they name
  // one); without SNAGPOST_INBOX_TOKEN in env, it is kStaffToken.
  explicit Inbox(const std::vector<std::string>& flags = {}, std::map<std::string, std::string> env = {})
      : dir_("inbox") {
    if (!env.count("SNAGPOST_INBOX_TOKEN")) env["SNAGPOST_INBOX_TOKEN"] = kStaffToken;
    // The last entry's token: "name:token:role", "name:token" or "token".
    const std::string& tokens = env["SNAGPOST_INBOX_TOKEN"];
    std::string last = tokens.substr(tokens.find_last_of(',') + 1);
    const std::size_t colon = last.find(':');
    if (colon != std::string::npos) last = last.substr(colon + 1);
    token_ = last.substr(0, last.find(':'));
    std::vector<std::string> argv{SNAGPOST_INBOX_BINARY};
    bool has_db = false, has_port = false, has_index = false;
    for (const std::string& f : flags) {
      has_db = has_db || f.compare(0, 5, "--db=") == 0;
      has_port = has_port || f.compare(0, 7, "--port=") == 0;
      has_index = has_index || f.compare(0, 11, "--log-index") == 0 || f == "--no-log-index";
    }
    if (!has_port) argv.push_back("--port=0");
    if (!has_db) argv.push_back("--db=" + db());
    // The logs' line indexes in the test's folder, whatever the store.
    if (!has_index) argv.push_back("--log-index=" + (dir_.path() / "log-index").string());
    argv.insert(argv.end(), flags.begin(), flags.end());
    out_ = (dir_.path() / "out").string();
    child_.start(argv, out_, env);
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      const std::string out = read_file(out_);
      const std::size_t at = out.find("http://127.0.0.1:");
      if (at != std::string::npos && out.find('/', at + 17) != std::string::npos) port_ = std::stoi(out.substr(at + 17));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (port_ == 0) throw std::runtime_error("inbox did not start: " + read_file(out_));
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string db() const { return (dir_.path() / "r.db").string(); }
  const fs::path& dir() const { return dir_.path(); }
  std::string output() const { return read_file(out_); }
  // Whether the service's output holds text within seconds: its lines are
  // written by a thread of its own, a moment after what they tell of.
  bool output_gets(const std::string& text, double seconds = 5) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  Child& child() { return child_; }
  const std::string& token() const { return token_; }
  std::string bearer() const { return "Authorization: Bearer " + token_; }
  // A staff request with the token.
  HttpReply get(const std::string& path, std::vector<std::string> headers = {}) const {
    headers.push_back(bearer());
    return http_request("GET", url(path), "", headers);
  }

 private:
  TempDir dir_;
  Child child_;
  std::string out_;
  std::string token_;
  int port_ = 0;
};

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_INBOX_INBOX_PROCESS_H_
