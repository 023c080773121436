// Reports that could not be sent, kept in the outbox and delivered later:
// the tool against a real vsftpd (behind a relay that cuts the first
// upload) and the inbox, with -deliver_pending run as a launcher would.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <unistd.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "platform/platform.h"
#include "tests/inbox/inbox_process.h"
#include "tests/support/ci.h"
#include "tests/support/ftp_server.h"
#include "tests/support/http_recorder.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace {

using namespace testsupport;

std::string noise(std::size_t size) {
  std::mt19937 random(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

class OutboxTest : public testing::Test {
 protected:
  // ftp_relay.py in front of this test's vsftpd, with these options; the
  // port it listens on.
  std::string start_relay(Child& relay, const TempDir& dir, const std::string& cut_after,
                          const std::vector<std::string>& more = {}) const {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(SNAGPOST_TEST_SERVERS) + "/ftp_relay.py", "--target",
                                  std::to_string(ftp_->port()), "--cut-after", cut_after, "--dir", dir.str()};
    argv.insert(argv.end(), more.begin(), more.end());
    relay.start(argv, (dir.path() / "relay.log").string());
    if (!wait_for_file((dir.path() / "port").string(), 20)) return std::string();
    return read_file(dir.path() / "port");
  }

  void SetUp() override {
    const std::string reason = FtpServer::unavailable_reason();
    if (!reason.empty()) SNAGPOST_SKIP_OUTSIDE_CI("no FTP daemon here: " << reason);
    ftp_.reset(new FtpServer());
    make_tree(work_.path() / "Logs", {{"crash.dmp", noise(3 << 20)}, {"client.log", "hello"}});
  }

  fs::path outbox() const { return work_.path() / "outbox"; }

  // A run whose upload the relay cut, its archive and report kept; the
  // relayed address ("" when the relay did not start).
  std::string kept_after_a_cut(Child& relay, const TempDir& relay_dir, const Inbox& inbox) const {
    const std::string port = start_relay(relay, relay_dir, std::to_string(1500000));
    if (port.empty()) return port;
    const std::string relayed = "127.0.0.1:" + port + "/logs";
    const ProcessResult r = report(inbox.url("/feedback"), relayed, outbox());
    EXPECT_NE(r.out.find("Report kept for later delivery, outbox["), std::string::npos) << r.out;
    return relayed;
  }

  ProcessResult run(const std::vector<std::string>& args, const fs::path& outbox_dir) const {
    RunOptions o;
    o.cwd = work_.str();
    o.env = {{"SNAGPOST_FTP_PASSWORD", FtpServer::kPassword}, {"SNAGPOST_OUTBOX_DIR", outbox_dir.string()},
             {"SNAGPOST_CONFIG", "/dev/null"}};
    return run_snagpost(args, o);
  }

  ProcessResult report(const std::string& api, const std::string& ftp, const fs::path& outbox_dir) const {
    return run({"-api=" + api, "-ftp=" + ftp, "-log=Logs", "-account=player1", "-title=Crash", "-content=x"},
               outbox_dir);
  }

  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    boost::system::error_code ec;
    for (fs::directory_iterator it(outbox(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string()[0] != '.') out.push_back(it->path());
    }
    return out;
  }

  // Points an entry's meta from one address to another (a relay's port,
  // the service's address).
  static void repoint(const fs::path& meta, const std::string& from, const std::string& to) {
    std::string text = read_file(meta);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    text.replace(at, from.size(), to);
    write_file(meta, text);
  }

  static nlohmann::json reports(const Inbox& inbox) { return nlohmann::json::parse(inbox.get("/api/reports").body); }

  TempDir work_{"outbox-run"};
  std::unique_ptr<FtpServer> ftp_;
};

// An upload cut halfway: the archive waits in the outbox while the report
// goes at once without its address; -deliver_pending then resumes the
// upload where the server's file ends and gives the same report its
// archive.
TEST_F(OutboxTest, ACutUploadIsKeptResumedAndGivesTheReportItsArchive) {
  TempDir relay_dir("relay");
  Child relay;
  const std::string first_port = start_relay(relay, relay_dir, std::to_string(1500000));
  ASSERT_FALSE(first_port.empty());
  const std::string relayed = "127.0.0.1:" + first_port + "/logs";
  Inbox inbox;

  const ProcessResult first = report(inbox.url("/feedback"), relayed, outbox());
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out.find("ftp upload result[0]"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Report kept for later delivery, outbox["), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Submit feedback result[{\"code\":0,\"id\":1}]"), std::string::npos);
  EXPECT_EQ(reports(inbox).at("reports").at(0).at("logurl"), "");
  ASSERT_EQ(entries().size(), 1u);
  std::string archive_name, archive;
  for (fs::directory_iterator it(entries()[0]), end; it != end; ++it) {
    if (it->path().extension() == ".zip") {
      archive_name = it->path().filename().string();
      archive = read_file(it->path());
    }
  }
  ASSERT_FALSE(archive.empty());
  const std::vector<fs::path> partial = ftp_->stored("logs");
  ASSERT_EQ(partial.size(), 1u);
  const uintmax_t partial_size = fs::file_size(partial[0]);
  EXPECT_GT(partial_size, 0u);
  EXPECT_LT(partial_size, archive.size());
  std::printf("archive %zu bytes; %ju on the server when the line dropped\n", archive.size(), partial_size);

  const std::string entry = entries()[0].filename().string();
  const ProcessResult delivery = run({"-deliver_pending"}, outbox());
  EXPECT_EQ(delivery.exit_code, 0);
  // Exactly the delivery's lines: a launcher reads them.
  const std::string api = inbox.url("/feedback");
  EXPECT_EQ(delivery.out, "Deliver pending report, entry[" + entry + "].\n"
                          "ftp upload result[0].\n"
                          "Start commit feedback, api[" + api + "].\n"
                          "Submit feedback result[{\"code\":0,\"id\":1}].\n"
                          "Finish commit feedback, api[" + api + "].\n"
                          "Pending report delivered, entry[" + entry + "].\n") << delivery.err;
  EXPECT_TRUE(read_file(ftp_->stored("logs").at(0)) == archive) << "the stored file is the archive";
  EXPECT_NE(ftp_->protocol_log().find("APPE " + archive_name), std::string::npos) << "the upload went on, not anew";
  EXPECT_TRUE(entries().empty());
  const nlohmann::json after = reports(inbox);
  EXPECT_EQ(after.at("total"), 1) << "the archive joins the report, no second one";
  EXPECT_EQ(after.at("reports").at(0).at("logurl"), "ftp://" + relayed + "/" + archive_name);

  // Nothing left: a second delivery sends nothing.
  const ProcessResult again = run({"-deliver_pending"}, outbox());
  EXPECT_EQ(again.out.find("Deliver pending report"), std::string::npos);
  EXPECT_EQ(reports(inbox).at("total"), 1);
}

// A deliverer killed with SIGKILL in the middle of its upload: its lock
// dies with it, and the next delivery goes on from what the server holds;
// the report ends up once, with its archive.
TEST_F(OutboxTest, ADelivererKilledMidwayIsFollowedByOneThatFinishes) {
  TempDir relay_dir("relay");
  Child relay;
  Inbox inbox;
  // The first run's upload is cut; the second relay stalls the delivery's.
  ASSERT_FALSE(kept_after_a_cut(relay, relay_dir, inbox).empty());
  ASSERT_EQ(entries().size(), 1u);
  const std::string first_port = read_file(relay_dir.path() / "port");
  // The delivery goes through a relay that stalls its upload: the entry
  // is pointed at it.
  relay.stop();
  TempDir stall_dir("stall");
  Child stall;
  const std::string stall_port = start_relay(stall, stall_dir, "100000", {"--stall"});
  ASSERT_FALSE(stall_port.empty());
  const fs::path meta = entries()[0] / "meta";
  repoint(meta, first_port, stall_port);

  Child deliverer;
  deliverer.start({SNAGPOST_BINARY, "-deliver_pending"}, (work_.path() / "deliverer.out").string(),
                  {{"SNAGPOST_FTP_PASSWORD", FtpServer::kPassword}, {"SNAGPOST_OUTBOX_DIR", outbox().string()},
                   {"SNAGPOST_CONFIG", "/dev/null"}});
  // Until its upload has stopped moving on the server.
  uintmax_t size = 0, last = 1;
  for (int i = 0; i < 200 && (size == 0 || size != last); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    last = size;
    const auto files = ftp_->stored("logs");
    size = files.empty() ? 0 : fs::file_size(files[0]);
  }
  kill(deliverer.pid(), SIGKILL);
  deliverer.wait(10);
  EXPECT_EQ(entries().size(), 1u) << "a killed delivery leaves its entry";
  stall.stop();

  // The way is clear again: the relay's port passes everything.
  Child clear;
  TempDir clear_dir("clear");
  const std::string clear_port = start_relay(clear, clear_dir, "1000000000000");
  ASSERT_FALSE(clear_port.empty());
  repoint(meta, stall_port, clear_port);
  const ProcessResult finished = run({"-deliver_pending"}, outbox());
  EXPECT_NE(finished.out.find("Pending report delivered"), std::string::npos) << finished.out << finished.err;
  EXPECT_TRUE(entries().empty());
  const nlohmann::json stored = reports(inbox);
  EXPECT_EQ(stored.at("total"), 1);
  EXPECT_NE(stored.at("reports").at(0).at("logurl").get<std::string>(), "");
}

// The same after the archive is delivered, while the last post hangs: the
// next delivery posts it, and the report has its archive, once.
TEST_F(OutboxTest, ADelivererKilledDuringItsLastPostIsFollowedByOneThatFinishes) {
  TempDir relay_dir("relay");
  Child relay;
  Inbox inbox;
  ASSERT_FALSE(kept_after_a_cut(relay, relay_dir, inbox).empty());
  ASSERT_EQ(entries().size(), 1u);
  const fs::path entry = entries()[0];
  const fs::path meta = entry / "meta";
  const std::string inbox_api = inbox.url("/feedback");
  HttpRecorder silent("silent");
  repoint(meta, inbox_api, silent.url());

  Child deliverer;
  deliverer.start({SNAGPOST_BINARY, "-deliver_pending"}, (work_.path() / "deliverer.out").string(),
                  {{"SNAGPOST_FTP_PASSWORD", FtpServer::kPassword}, {"SNAGPOST_OUTBOX_DIR", outbox().string()},
                   {"SNAGPOST_CONFIG", "/dev/null"}});
  for (int i = 0; i < 600 && silent.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(silent.requests().size(), 1u) << read_file(work_.path() / "deliverer.out");
  kill(deliverer.pid(), SIGKILL);
  deliverer.wait(10);
  ASSERT_TRUE(fs::exists(entry)) << "a killed delivery leaves its entry";
  boost::system::error_code ec;
  for (fs::directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_NE(it->path().extension(), ".zip") << "the archive went before the last post";
  }

  repoint(meta, silent.url(), inbox_api);
  const ProcessResult finished = run({"-deliver_pending"}, outbox());
  EXPECT_NE(finished.out.find("Pending report delivered"), std::string::npos) << finished.out << finished.err;
  EXPECT_EQ(finished.out.find("ftp upload result"), std::string::npos) << "the archive is not sent twice";
  const nlohmann::json stored = reports(inbox);
  EXPECT_EQ(stored.at("total"), 1);
  EXPECT_NE(stored.at("reports").at(0).at("logurl").get<std::string>(), "");
}

// The test's own network: a namespace whose loopback is a 2 Mbit/s link
// (tc tbf), entered by this thread alone, so every server and tool this test
// starts lives on it and nothing else does.
class SlowLink {
 public:
  SlowLink() : name_("snagpost-slow-" + std::to_string(getpid())) {
    run({"ip", "netns", "add", name_});
    // An Ethernet's frames: tbf never sends a packet larger than its burst,
    // and loopback's own are 64 KiB.
    run({"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "mtu", "1500", "up"});
    run({"ip", "netns", "exec", name_, "tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "2mbit", "burst",
         "16kb", "latency", "400ms"});
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
  }
  ~SlowLink() {
    if (home_ >= 0) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) ::close(home_);
    run({"ip", "netns", "delete", name_});
  }
  bool entered() const { return entered_; }
  void set(bool up) { run({"ip", "netns", "exec", name_, "ip", "link", "set", "lo", up ? "up" : "down"}); }
  // Bytes the link has carried so far.
  uint64_t sent() const {
    const ProcessResult r = run_process({"ip", "netns", "exec", name_, "tc", "-s", "qdisc", "show", "dev", "lo"});
    const std::size_t at = r.out.find("Sent ");
    return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 5));
  }

 private:
  static void run(const std::vector<std::string>& argv) { run_process(argv); }
  std::string name_;
  int home_ = -1;
  bool entered_ = false;
};

// Over a slow line that goes down halfway through the upload: the archive
// waits, the line comes back, and -deliver_pending sends only the rest.
TEST_F(OutboxTest, ALineThatGoesDownHalfwaySendsOnlyTheRestLater) {
  if (access("/usr/sbin/ip", X_OK) != 0 || access("/usr/sbin/tc", X_OK) != 0) {
    SNAGPOST_SKIP_OUTSIDE_CI("ip and tc (iproute2) are not installed");
  }
  ftp_.reset();
  SlowLink link;
  ASSERT_TRUE(link.entered());
  FtpServer ftp;
  Inbox inbox;
  make_tree(work_.path() / "Logs", {{"crash.dmp", noise(1 << 20)}});
  Child run_child;
  run_child.start({"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" \"$2\" \"$3\" -log=Logs -account=p1", work_.str(),
                   SNAGPOST_BINARY, "-api=" + inbox.url("/feedback"), "-ftp=" + ftp.address() + "/logs"},
                  (work_.path() / "run.out").string(),
                  {{"SNAGPOST_FTP_PASSWORD", FtpServer::kPassword}, {"SNAGPOST_OUTBOX_DIR", outbox().string()},
                   {"SNAGPOST_CONFIG", "/dev/null"}, {"SNAGPOST_FTP_TIMEOUT", "6"}});
  // Down once half of it is on the server.
  uintmax_t stored = 0;
  for (int i = 0; i < 400 && stored < (1u << 19); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    boost::system::error_code ec;
    for (fs::directory_iterator it(ftp.user_root() / "logs", ec), end; !ec && it != end; it.increment(ec)) {
      stored = fs::file_size(it->path(), ec);
    }
  }
  link.set(false);
  // Back once the upload has given up, so the report itself goes at once.
  for (int i = 0; i < 600 && read_file(work_.path() / "run.out").find("ftp upload result[") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The server's end of the dropped upload goes too: otherwise the run's
  // last bytes, still queued on its side, may arrive whenever the line is
  // back, and the bytes the delivery needs could not be counted (what the
  // delivery does then is the next test's).
  const std::string log = ftp.protocol_log();
  const std::size_t stor = log.find("\"STOR ");
  ASSERT_NE(stor, std::string::npos);
  const std::size_t pid_at = log.rfind("[pid ", stor);
  ASSERT_NE(pid_at, std::string::npos);
  kill(std::stoi(log.substr(pid_at + 5)), SIGKILL);
  link.set(true);
  EXPECT_GE(run_child.wait(30), 0);
  const std::string out = read_file(work_.path() / "run.out");
  EXPECT_NE(out.find("ftp upload result[28]."), std::string::npos) << out;
  EXPECT_NE(out.find("Report kept for later delivery"), std::string::npos) << out;
  ASSERT_EQ(entries().size(), 1u);
  std::string archive;
  for (fs::directory_iterator it(entries()[0]), end; it != end; ++it) {
    if (it->path().extension() == ".zip") archive = read_file(it->path());
  }
  const uintmax_t before = fs::file_size(ftp.stored("logs").at(0));

  const uint64_t sent_before = link.sent();
  const ProcessResult delivery = run({"-deliver_pending"}, outbox());
  const uint64_t carried = link.sent() - sent_before;
  EXPECT_NE(delivery.out.find("Pending report delivered"), std::string::npos) << out << delivery.out << delivery.err;
  EXPECT_TRUE(read_file(ftp.stored("logs").at(0)) == archive);
  if (HasFailure()) {  // what the server saw, to tell why
    std::istringstream log(ftp.protocol_log());
    for (std::string line; std::getline(log, line);) {
      if (line.find("SIZE") != std::string::npos || line.find("APPE") != std::string::npos ||
          line.find("STOR") != std::string::npos || line.find("REST") != std::string::npos ||
          line.find("OK UPLOAD") != std::string::npos || line.find("FAIL") != std::string::npos ||
          line.find("\"213") != std::string::npos || line.find("\"550") != std::string::npos) {
        std::printf("%s\n", line.c_str());
      }
    }
  }
  std::printf("archive %zu bytes, %ju on the server when the line went down; the delivery carried %ju bytes\n",
              archive.size(), before, static_cast<uintmax_t>(carried));
  EXPECT_LT(carried, archive.size() - before + archive.size() / 4) << "the delivery sent the archive anew";
  EXPECT_EQ(reports(inbox).at("total"), 1);
}

// The server's file of an earlier upload still grows (its connection came
// back and delivers its last bytes): the delivery waits until it holds
// still, and the server ends up with the archive, not two interleaved.
TEST_F(OutboxTest, ADeliveryWaitsForAFileThatStillGrows) {
  TempDir relay_dir("relay");
  Child relay;
  Inbox inbox;
  ASSERT_FALSE(kept_after_a_cut(relay, relay_dir, inbox).empty());
  std::string archive;
  for (fs::directory_iterator it(entries().at(0)), end; it != end; ++it) {
    if (it->path().extension() == ".zip") archive = read_file(it->path());
  }
  const fs::path on_server = ftp_->stored("logs").at(0);
  const std::size_t held = static_cast<std::size_t>(fs::file_size(on_server));
  // The earlier connection's bytes, 64 KiB every 400 ms for two seconds.
  std::thread earlier([&] {
    std::size_t at = held;
    for (int i = 0; i < 5 && at < archive.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      const std::size_t n = std::min<std::size_t>(65536, archive.size() - at);
      std::FILE* f = std::fopen(on_server.c_str(), "ab");
      std::fwrite(archive.data() + at, 1, n, f);
      std::fclose(f);
      at += n;
    }
  });
  const ProcessResult delivered = run({"-deliver_pending"}, outbox());
  earlier.join();
  EXPECT_NE(delivered.out.find("Pending report delivered"), std::string::npos) << delivered.out;
  EXPECT_TRUE(read_file(on_server) == archive) << "the server's file is not the archive";
  EXPECT_EQ(reports(inbox).at("total"), 1);
}

// A post that finds no service waits; it is delivered once the service is
// there, once, and one deliverer at a time holds the outbox.
TEST_F(OutboxTest, APostThatFindsNoServiceIsDeliveredOnceByOneDelivererAtATime) {
  const int port = free_port();
  const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/feedback";
  const ProcessResult first = report(api, ftp_->address() + "/logs", outbox());
  EXPECT_NE(first.out.find("ftp upload result[0]"), std::string::npos);
  EXPECT_NE(first.out.find("Report kept for later delivery"), std::string::npos) << first.out;
  ASSERT_EQ(entries().size(), 1u);
  const std::string kept = read_file(entries()[0] / "report.json");
  EXPECT_NE(kept.find("\"logurl\":\"ftp://"), std::string::npos) << "the stored archive's address goes with it";

  // Still nobody there: it stays.
  run({"-deliver_pending"}, outbox());
  EXPECT_EQ(entries().size(), 1u);

  Inbox inbox({"--port=" + std::to_string(port)});
  const std::intptr_t held = platform::lock_file((outbox() / ".lock").string());
  ASSERT_NE(held, -1);
  const ProcessResult blocked = run({"-deliver_pending"}, outbox());
  EXPECT_NE(blocked.err.find("another delivery holds the outbox"), std::string::npos) << blocked.err;
  EXPECT_EQ(entries().size(), 1u);
  platform::unlock_file(held);

  const ProcessResult delivered = run({"-deliver_pending"}, outbox());
  EXPECT_NE(delivered.out.find("Pending report delivered"), std::string::npos) << delivered.out;
  EXPECT_TRUE(entries().empty());
  const nlohmann::json stored = reports(inbox);
  EXPECT_EQ(stored.at("total"), 1);
  // Byte for byte the document the run made.
  HttpReply page = inbox.get("/reports/1");
  EXPECT_NE(page.body.find("Crash"), std::string::npos);
}

// A service that answers "not now" (429 with Retry-After, as a 5xx would be)
// gets the report again later, once; one that refuses it for good (400)
// does not keep it waiting.
TEST_F(OutboxTest, NotNowIsTriedAgainAndANoIsNot) {
  // Six a minute: one comes back every ten seconds, long after the run.
  Inbox inbox({"--post-rate=6"});
  for (int i = 0; i < 6; ++i) {
    nlohmann::json doc = nlohmann::json::parse(kDocument);
    doc["title"] = "earlier " + std::to_string(i);
    ASSERT_EQ(http_request("POST", inbox.url("/feedback"), doc.dump(), kToolHeaders).status, 200);
  }
  const ProcessResult refused = report(inbox.url("/feedback"), ftp_->address() + "/logs", outbox());
  EXPECT_NE(refused.out.find("too many reports"), std::string::npos) << refused.out;
  EXPECT_NE(refused.out.find("Report kept for later delivery"), std::string::npos);
  ASSERT_EQ(entries().size(), 1u);
  ProcessResult delivered;
  for (int i = 0; i < 30 && !entries().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    delivered = run({"-deliver_pending"}, outbox());
  }
  EXPECT_TRUE(entries().empty()) << delivered.out;
  EXPECT_EQ(reports(inbox).at("total"), 7);

  // A "no": the document is refused for what it is; it is not kept.
  const ProcessResult no = run({"-api=" + inbox.url("/nowhere"), "-ftp=" + ftp_->address() + "/logs", "-log=Logs"},
                               outbox());
  EXPECT_NE(no.out.find("no such page"), std::string::npos) << no.out;
  EXPECT_EQ(no.out.find("Report kept"), std::string::npos);
  EXPECT_TRUE(entries().empty());
}

// A full disk under the outbox: the run goes on as without one, and says why
// on standard error; nothing half-written stays.
TEST_F(OutboxTest, AFullOutboxDiskKeepsNothingAndTheRunGoesOn) {
  if (geteuid() != 0) SNAGPOST_SKIP_OUTSIDE_CI("mounting a small file system needs root");
  const fs::path small = work_.path() / "small";
  fs::create_directories(small);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k"), 0);
  struct Unmount {
    fs::path dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{small};
  Inbox inbox;
  const ProcessResult r = report(inbox.url("/feedback"), "127.0.0.1:" + std::to_string(closed_port()), small);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.find("Report kept"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("could not be kept in the outbox"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Submit feedback result[{\"code\":0,\"id\":1}]"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(small)) << "a half-written entry";
  boost::system::error_code ec;
  for (fs::directory_iterator it(work_.path(), ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_NE(it->path().extension(), ".zip") << "the archive is deleted, as without an outbox";
  }
}

}  // namespace
