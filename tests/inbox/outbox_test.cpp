// Reports that could not be sent, kept in the outbox and delivered later:
// the tool (the Linux build, and the players' Windows exe under wine)
// against real FTP daemons (behind a relay that cuts, stalls or truncates
// an upload) and the inbox, with -deliver_pending run as a launcher would.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "outbox/outbox.h"
#include "outbox/record.h"
#include "platform/platform.h"
#include "tests/inbox/inbox_process.h"
#include "tests/support/ci.h"
#include "tests/support/ftp_server.h"
#include "tests/support/http_recorder.h"
#include "tests/support/network_namespace.h"
#include "tests/support/process.h"
#include "tests/support/program.h"
#include "tests/support/script_server.h"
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

// A Python server of servers/ (ftp_relay.py, pyftpd.py) that writes its port to <dir>/port.
class PyServer {
 public:
  PyServer(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(SNAGPOST_TEST_SERVERS) + "/" + script, "--dir",
                                  dir_.str()};
    argv.insert(argv.end(), args.begin(), args.end());
    child_.start(argv, (dir_.path() / "server.log").string());
    if (wait_for_file((dir_.path() / "port").string(), 20)) port_ = read_file(dir_.path() / "port");
  }
  // "127.0.0.1:<port>", empty when it did not start.
  std::string address() const { return port_.empty() ? port_ : "127.0.0.1:" + port_; }
  const fs::path& dir() const { return dir_.path(); }
  Child& child() { return child_; }

 private:
  TempDir dir_{"pyserver"};
  Child child_;
  std::string port_;
};

// ftp_relay.py in front of an FTP server's port.
std::unique_ptr<PyServer> relay(int target, const std::string& cut_after, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--target", std::to_string(target), "--cut-after", cut_after};
  args.insert(args.end(), more.begin(), more.end());
  return std::unique_ptr<PyServer>(new PyServer("ftp_relay.py", args));
}

class OutboxTest : public testing::TestWithParam<Program> {
 protected:
  const Program& program() const { return GetParam(); }

  void SetUp() override {
    const std::string reason = FtpServer::unavailable_reason();
    if (!reason.empty()) SNAGPOST_SKIP_OUTSIDE_CI("no FTP daemon here: " << reason);
    ftp_.reset(new FtpServer());
    make_tree(work_.path() / "Logs", {{"crash.dmp", noise(3 << 20)}, {"client.log", "hello"}});
  }

  fs::path outbox() const { return dir_.path() / "outbox"; }
  fs::path box() const { return outbox() / outbox::kFolder; }

  std::map<std::string, std::string> env(const fs::path& outbox_dir,
                                         std::map<std::string, std::string> more = {}) const {
    more.emplace("SNAGPOST_FTP_PASSWORD", FtpServer::kPassword);
    more.emplace("SNAGPOST_OUTBOX_DIR", outbox_dir.empty() ? std::string() : program().path(outbox_dir));
    return more;
  }

  ProcessResult run(const std::vector<std::string>& args, const fs::path& outbox_dir,
                    std::map<std::string, std::string> more = {}) const {
    RunOptions o;
    o.cwd = work_.str();
    o.env = env(outbox_dir, std::move(more));
    o.timeout_seconds = 120;
    return run_program(program(), args, o);
  }
  ProcessResult deliver(std::map<std::string, std::string> more = {}) const {
    return run({"-deliver_pending"}, outbox(), std::move(more));
  }
  std::vector<std::string> report_args(const std::string& api, const std::string& ftp,
                                       const std::string& title = "Crash") const {
    return {"-api=" + api, "-ftp=" + ftp, "-log=Logs", "-account=player1", "-title=" + title, "-content=x"};
  }
  ProcessResult report(const std::string& api, const std::string& ftp, const fs::path& outbox_dir,
                       std::map<std::string, std::string> more = {}, const std::string& title = "Crash") const {
    return run(report_args(api, ftp, title), outbox_dir, std::move(more));
  }
  // Starts the program (a run to kill); its output goes to out.
  void start(Child& child, const std::vector<std::string>& args, const fs::path& out,
             std::map<std::string, std::string> more = {}) const {
    start_program(child, program(), args, out.string(), env(outbox(), std::move(more)), work_.str());
  }
  // Ends it as a power cut or the task manager would: the launcher's
  // process group, wine's Windows process with it.
  static void kill_now(Child& child) {
    kill(-child.pid(), SIGKILL);
    kill(child.pid(), SIGKILL);
    child.wait(20);
  }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    boost::system::error_code ec;
    for (fs::directory_iterator it(box(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (outbox::is_entry_name(name)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  outbox::Record record(const std::string& entry) const {
    outbox::Record r;
    EXPECT_TRUE(outbox::from_json(read_file(box() / entry / "record.json"), r)) << entry;
    return r;
  }
  // Rewrites a record in place (its file keeps its owner and mode).
  void set_record(const std::string& entry, const outbox::Record& r) const {
    write_file(box() / entry / "record.json", outbox::to_json(r));
  }
  // Every entry due now, as if its back-off had passed.
  void make_due() const {
    for (const std::string& e : entries()) {
      outbox::Record r = record(e);
      r.next_try = 0;
      set_record(e, r);
    }
  }
  std::string archive_of(const std::string& entry) const {
    const outbox::Record r = record(entry);
    return r.archive.empty() ? std::string() : read_file(box() / entry / r.archive);
  }

  // A run whose upload the relay cuts after 1.5 MB: its archive and report
  // kept; the relay's address.
  std::string kept_after_a_cut(std::unique_ptr<PyServer>& cut, const Inbox& inbox) const {
    cut = relay(ftp_->port(), "1500000");
    if (cut->address().empty()) return std::string();
    const std::string relayed = cut->address() + "/logs";
    const ProcessResult r = report(inbox.url("/feedback"), relayed, outbox());
    EXPECT_NE(r.out.find("Report kept for later delivery, outbox["), std::string::npos) << r.out << r.err;
    return relayed;
  }

  // SIGKILL after each durable step of a run that keeps its report, or of
  // a delivery (KilledAtEveryStep... below).
  void kill_at_every_step(bool delivering);

  static nlohmann::json reports(const Inbox& inbox) { return nlohmann::json::parse(inbox.get("/api/reports").body); }

  TempDir dir_{"outbox-dir"};
  TempDir work_{"outbox-run"};
  std::unique_ptr<FtpServer> ftp_;
};

INSTANTIATE_TEST_SUITE_P(, OutboxTest, testing::ValuesIn(Program::all()),
                         [](const testing::TestParamInfo<Program>& info) { return info.param.name(); });

// An upload cut halfway: the archive waits in the outbox while the report
// goes at once without its address; -deliver_pending then resumes the
// upload where the server's part ends, renames it, and gives the same
// report its archive.
TEST_P(OutboxTest, ACutUploadIsKeptResumedAndGivesTheReportItsArchive) {
  std::unique_ptr<PyServer> cut = relay(ftp_->port(), "1500000");
  ASSERT_FALSE(cut->address().empty());
  const std::string relayed = cut->address() + "/logs";
  Inbox inbox;

  const ProcessResult first = report(inbox.url("/feedback"), relayed, outbox());
  EXPECT_EQ(first.exit_code, 0);
  EXPECT_EQ(first.out.find("ftp upload result[0]"), std::string::npos) << first.out;
  ASSERT_EQ(entries().size(), 1u) << first.out << first.err;
  const std::string entry = entries()[0];
  EXPECT_NE(first.out.find("Report kept for later delivery, outbox[" + program().path(box() / entry) + "]."),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("Submit feedback result[{\"code\":0,\"id\":1}]"), std::string::npos);
  EXPECT_EQ(reports(inbox).at("reports").at(0).at("logurl"), "");
  const std::string archive = archive_of(entry);
  const std::string archive_name = record(entry).archive;
  ASSERT_FALSE(archive.empty());
  const std::vector<fs::path> partial = ftp_->stored("logs");
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial[0].filename().string(), archive_name + ".part");
  const uintmax_t partial_size = fs::file_size(partial[0]);
  EXPECT_GT(partial_size, 0u);
  EXPECT_LT(partial_size, archive.size());

  const ProcessResult delivery = deliver();
  EXPECT_EQ(delivery.exit_code, 0);
  // Exactly the delivery's lines: a launcher reads them.
  const std::string api = inbox.url("/feedback");
  EXPECT_EQ(delivery.out, "Deliver pending report, entry[" + entry + "].\n"
                          "ftp upload result[0].\n"
                          "Start commit feedback, api[" + api + "].\n"
                          "Submit feedback result[{\"code\":0,\"id\":1}].\n"
                          "Finish commit feedback, api[" + api + "].\n"
                          "Pending report delivered, entry[" + entry + "].\n") << delivery.err;
  ASSERT_EQ(ftp_->stored("logs").size(), 1u) << "no part is left";
  EXPECT_EQ(ftp_->stored("logs").at(0).filename().string(), archive_name);
  EXPECT_TRUE(read_file(ftp_->stored("logs").at(0)) == archive) << "the stored file is the archive";
  EXPECT_NE(ftp_->protocol_log().find("APPE " + archive_name + ".part"), std::string::npos)
      << "the upload went on, not anew";
  EXPECT_TRUE(entries().empty());
  const nlohmann::json after = reports(inbox);
  EXPECT_EQ(after.at("total"), 1) << "the archive joins the report, no second one";
  EXPECT_EQ(after.at("reports").at(0).at("logurl"), "ftp://" + relayed + "/" + archive_name);

  // Nothing left: a second delivery sends nothing.
  const ProcessResult again = deliver();
  EXPECT_EQ(again.out.find("Deliver pending report"), std::string::npos);
  EXPECT_EQ(reports(inbox).at("total"), 1);
}

// Every post of one report carries the same random key, and only that
// report's: the run's own, and the delivery's.
TEST_P(OutboxTest, EveryPostOfAReportCarriesItsOneKey) {
  HttpRecorder busy("status-503");
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  report(busy.url(), closed, outbox());
  report(busy.url(), closed, outbox(), {}, "another");
  ASSERT_EQ(entries().size(), 2u);
  HttpRecorder ok("ok");
  for (const std::string& e : entries()) {
    outbox::Record r = record(e);
    r.api = ok.url();
    r.ftp = ftp_->address() + "/logs";
    set_record(e, r);
  }
  const ProcessResult delivered = deliver();
  EXPECT_TRUE(entries().empty()) << delivered.out << delivered.err;
  const auto first = busy.requests(), second = ok.requests();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  std::map<std::string, std::vector<std::string>> keys;  // title -> keys of its posts
  for (const auto* requests : {&first, &second}) {
    for (const RecordedRequest& q : *requests) {
      const std::vector<std::string> key = q.header("Idempotency-Key");
      ASSERT_EQ(key.size(), 1u);
      EXPECT_EQ(key[0].size(), 32u);
      EXPECT_EQ(key[0].find_first_not_of("0123456789abcdef"), std::string::npos) << key[0];
      keys[nlohmann::json::parse(q.body).at("title").get<std::string>()].push_back(key[0]);
    }
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys["Crash"].at(0), keys["Crash"].at(1));
  EXPECT_EQ(keys["another"].at(0), keys["another"].at(1));
  EXPECT_NE(keys["Crash"].at(0), keys["another"].at(0));
}

// A run killed during its upload (SIGTERM, as a launcher that closes ends
// it): the report is kept already, and the delivery sends it whole, once.
TEST_P(OutboxTest, ARunEndedDuringItsUploadLeavesTheReportDeliverable) {
  std::unique_ptr<PyServer> stall = relay(ftp_->port(), "100000", {"--stall"});
  ASSERT_FALSE(stall->address().empty());
  Inbox inbox;
  Child run_child;
  start(run_child, report_args(inbox.url("/feedback"), stall->address() + "/logs"), dir_.path() / "run.out");
  for (int i = 0; i < 600 && (entries().empty() || record(entries()[0]).state != outbox::Record::State::Upload ||
                              ftp_->protocol_log().find("STOR") == std::string::npos);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(-run_child.pid(), SIGTERM);
  run_child.wait(20);
  // The stalled connection goes too, and with it the server's lock on the part.
  stall->child().stop();
  ASSERT_EQ(entries().size(), 1u) << read_file(dir_.path() / "run.out");
  EXPECT_EQ(reports(inbox).at("total"), 0);
  for (fs::directory_iterator it(work_.path()), end; it != end; ++it) EXPECT_NE(it->path().extension(), ".zip");
  outbox::Record r = record(entries()[0]);
  r.ftp = ftp_->address() + "/logs";
  set_record(entries()[0], r);
  const ProcessResult delivered = deliver();
  EXPECT_NE(delivered.out.find("Pending report delivered"), std::string::npos) << delivered.out << delivered.err;
  const nlohmann::json stored = reports(inbox);
  EXPECT_EQ(stored.at("total"), 1);
  // The address the run was given, as its report names it.
  EXPECT_EQ(stored.at("reports").at(0).at("logurl"), "ftp://" + stall->address() + "/logs/" + r.archive);
}

// A deliverer killed with SIGKILL in the middle of its upload: its locks
// die with it, and the next delivery goes on from what the server holds;
// the report ends up once, with its archive.
TEST_P(OutboxTest, ADelivererKilledMidwayIsFollowedByOneThatFinishes) {
  Inbox inbox;
  std::unique_ptr<PyServer> cut;
  ASSERT_FALSE(kept_after_a_cut(cut, inbox).empty());
  ASSERT_EQ(entries().size(), 1u);
  const std::string entry = entries()[0];
  const std::string archive = archive_of(entry);
  std::unique_ptr<PyServer> stall = relay(ftp_->port(), "100000", {"--stall"});
  outbox::Record r = record(entry);
  r.ftp = stall->address() + "/logs";
  set_record(entry, r);

  Child deliverer;
  start(deliverer, {"-deliver_pending"}, dir_.path() / "deliverer.out");
  // Until its upload has stopped moving on the server.
  uintmax_t size = 0, last = 1;
  for (int i = 0; i < 400 && (size == 0 || size != last || ftp_->protocol_log().find("APPE") == std::string::npos);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    last = size;
    const auto files = ftp_->stored("logs");
    size = files.empty() ? 0 : fs::file_size(files[0]);
  }
  kill_now(deliverer);
  stall->child().stop();
  EXPECT_EQ(entries().size(), 1u) << "a killed delivery leaves its entry";

  r = record(entry);
  r.ftp = ftp_->address() + "/logs";
  r.next_try = 0;
  set_record(entry, r);
  const ProcessResult finished = deliver();
  EXPECT_NE(finished.out.find("Pending report delivered"), std::string::npos) << finished.out << finished.err;
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(read_file(ftp_->user_root() / "logs" / r.archive) == archive);
  const nlohmann::json stored = reports(inbox);
  EXPECT_EQ(stored.at("total"), 1);
  EXPECT_NE(stored.at("reports").at(0).at("logurl").get<std::string>(), "");
}

// The same after the archive is delivered, while the last post hangs: the
// next delivery posts it, and the report has its archive, once.
TEST_P(OutboxTest, ADelivererKilledDuringItsLastPostIsFollowedByOneThatFinishes) {
  Inbox inbox;
  std::unique_ptr<PyServer> cut;
  ASSERT_FALSE(kept_after_a_cut(cut, inbox).empty());
  ASSERT_EQ(entries().size(), 1u);
  const std::string entry = entries()[0];
  HttpRecorder silent("silent");
  outbox::Record r = record(entry);
  const std::string inbox_api = r.api;
  r.api = silent.url();
  set_record(entry, r);

  Child deliverer;
  start(deliverer, {"-deliver_pending"}, dir_.path() / "deliverer.out");
  for (int i = 0; i < 1500 && silent.requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(silent.requests().size(), 1u) << read_file(dir_.path() / "deliverer.out");
  kill_now(deliverer);
  ASSERT_EQ(entries().size(), 1u) << "a killed delivery leaves its entry";
  r = record(entry);
  EXPECT_TRUE(r.archive_delivered) << "the archive went before the last post";
  EXPECT_FALSE(fs::exists(box() / entry / r.archive));

  r.api = inbox_api;
  set_record(entry, r);
  const ProcessResult finished = deliver();
  EXPECT_NE(finished.out.find("Pending report delivered"), std::string::npos) << finished.out << finished.err;
  EXPECT_EQ(finished.out.find("ftp upload result"), std::string::npos) << "the archive is not sent twice";
  const nlohmann::json stored = reports(inbox);
  EXPECT_EQ(stored.at("total"), 1);
  EXPECT_NE(stored.at("reports").at(0).at("logurl").get<std::string>(), "");
}

// The test's own network: a namespace whose loopback is a 2 Mbit/s link
// (tc tbf), entered by this thread alone, so every server and tool this test
// starts lives on it and nothing else does.
class SlowLink : public NetworkNamespace {
 public:
  // An Ethernet's frames: tbf never sends a packet larger than its burst,
  // and loopback's own are 64 KiB.
  SlowLink()
      : NetworkNamespace("snagpost-slow-" + std::to_string(getpid()),
                         {{"ip", "link", "set", "lo", "mtu", "1500", "up"},
                          {"tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "2mbit", "burst", "16kb", "latency",
                           "400ms"}}) {}
  void set(bool up) const { exec({"ip", "link", "set", "lo", up ? "up" : "down"}); }
  // Bytes the link has carried so far.
  uint64_t sent() const {
    const ProcessResult r = exec({"tc", "-s", "qdisc", "show", "dev", "lo"});
    const std::size_t at = r.out.find("Sent ");
    return at == std::string::npos ? 0 : std::stoull(r.out.substr(at + 5));
  }
};

// Over a slow line that goes down halfway through the upload: the archive
// waits, the line comes back, and -deliver_pending sends only the rest.
TEST_P(OutboxTest, ALineThatGoesDownHalfwaySendsOnlyTheRestLater) {
  if (access("/usr/sbin/ip", X_OK) != 0 || access("/usr/sbin/tc", X_OK) != 0) {
    SNAGPOST_SKIP_OUTSIDE_CI("ip and tc (iproute2) are not installed");
  }
  // Wine makes a program's sockets in its wineserver: the Windows program
  // gets a prefix of its own, whose wineserver starts on the slow link.
  std::map<std::string, std::string> on_link;
  struct WineServerOnLink {
    std::map<std::string, std::string> env;
    void stop() const {
      if (env.empty()) return;
      RunOptions o;
      o.env = env;
      run_process({"wineserver", "-k"}, o);
      run_process({"wineserver", "-w"}, o);
    }
    ~WineServerOnLink() { stop(); }
  } wine_server;
  if (program().windows()) {
    on_link["WINEPREFIX"] =
        std::string(SNAGPOST_WINE_PREFIXES) + "/cp" + std::to_string(program().code_page()) + "-link";
    wine_server.env = program().env();
    wine_server.env["WINEPREFIX"] = on_link["WINEPREFIX"];
    wine_server.stop();
  }
  ftp_.reset();
  SlowLink link;
  ASSERT_TRUE(link.entered());
  FtpServer ftp;
  Inbox inbox;
  make_tree(work_.path() / "Logs", {{"crash.dmp", noise(1 << 20)}});
  fs::remove(work_.path() / "Logs" / "client.log");
  Child run_child;
  std::map<std::string, std::string> run_env = on_link;
  run_env["SNAGPOST_FTP_TIMEOUT"] = "6";
  start(run_child, {"-api=" + inbox.url("/feedback"), "-ftp=" + ftp.address() + "/logs", "-log=Logs", "-account=p1"},
        dir_.path() / "run.out", run_env);
  // Down once half of it is on the server (a minute at most: wine starting
  // beside a busy test run is slow).
  uintmax_t stored = 0;
  for (int i = 0; i < 2400 && stored < (1u << 19); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    boost::system::error_code ec;
    for (fs::directory_iterator it(ftp.user_root() / "logs", ec), end; !ec && it != end; it.increment(ec)) {
      stored = fs::file_size(it->path(), ec);
    }
  }
  link.set(false);
  // Back once the upload has given up, so the report itself goes at once.
  for (int i = 0; i < 600 && read_file(dir_.path() / "run.out").find("ftp upload result[") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The server's end of the dropped upload goes too: otherwise the run's
  // last bytes, still queued on its side, may arrive whenever the line is
  // back, and the bytes the delivery needs could not be counted (what the
  // delivery does then is the test of a part that still grows).
  const std::string log = ftp.protocol_log();
  const std::size_t stor = log.find("\"STOR ");
  ASSERT_NE(stor, std::string::npos);
  const std::size_t pid_at = log.rfind("[pid ", stor);
  ASSERT_NE(pid_at, std::string::npos);
  kill(std::stoi(log.substr(pid_at + 5)), SIGKILL);
  link.set(true);
  EXPECT_GE(run_child.wait(60), 0);
  const std::string out = program().lines(read_file(dir_.path() / "run.out"));
  EXPECT_NE(out.find("ftp upload result[28]."), std::string::npos) << out;
  EXPECT_NE(out.find("Report kept for later delivery"), std::string::npos) << out;
  ASSERT_EQ(entries().size(), 1u);
  const std::string archive = archive_of(entries()[0]);
  const uintmax_t before = fs::file_size(ftp.stored("logs").at(0));

  const uint64_t sent_before = link.sent();
  const ProcessResult delivery = deliver(on_link);
  const uint64_t carried = link.sent() - sent_before;
  EXPECT_NE(delivery.out.find("Pending report delivered"), std::string::npos) << out << delivery.out << delivery.err;
  ASSERT_EQ(ftp.stored("logs").size(), 1u);
  EXPECT_TRUE(read_file(ftp.stored("logs").at(0)) == archive);
  std::printf("archive %zu bytes, %ju on the server when the line went down; the delivery carried %ju bytes\n",
              archive.size(), before, static_cast<uintmax_t>(carried));
  EXPECT_LT(carried, archive.size() - before + archive.size() / 4) << "the delivery sent the archive anew";
  EXPECT_EQ(reports(inbox).at("total"), 1);
}

// Over a slow line, the progress line a person watches follows what the
// server has taken, not what was handed to the socket (a large send buffer
// holds seconds of it), and stays below 100 % until the server's reply.
TEST_P(OutboxTest, TheProgressLineFollowsWhatTheServerHasTaken) {
  if (program().windows())
    GTEST_SKIP() << "a terminal of its own is the Linux build's; the console's line is RunTest's";
  if (access("/usr/sbin/ip", X_OK) != 0 || access("/usr/sbin/tc", X_OK) != 0) {
    SNAGPOST_SKIP_OUTSIDE_CI("ip and tc (iproute2) are not installed");
  }
  ftp_.reset();
  SlowLink link;
  ASSERT_TRUE(link.entered());
  FtpServer ftp;
  make_tree(work_.path() / "Logs", {{"crash.dmp", noise(3 << 19)}});
  fs::remove(work_.path() / "Logs" / "client.log");
  const std::string ftp_option = "-ftp=" + ftp.address() + "/logs";
  const std::string api = "-api=http://127.0.0.1:" + std::to_string(closed_port()) + "/feedback";
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("SNAGPOST_CONFIG", "/dev/null", 1);
    setenv("SNAGPOST_FTP_PASSWORD", FtpServer::kPassword, 1);
    if (chdir(work_.path().c_str()) != 0) _exit(126);
    const char* const argv[] = {SNAGPOST_BINARY, "-log=Logs", ftp_option.c_str(), api.c_str(), nullptr};
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(127);
  }
  std::string screen;
  double worst = 0;  // the most the line ran ahead of the server, in percent
  const auto start = std::chrono::steady_clock::now();
  int status = -1;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char buffer[4096];
      const ssize_t got = ::read(master, buffer, sizeof buffer);
      if (got > 0) screen.append(buffer, static_cast<std::size_t>(got));
      const std::size_t at = screen.rfind("Uploading ");
      uintmax_t held = 0, total = fs::file_size(work_.path() / "Logs" / "crash.dmp");
      boost::system::error_code ec;
      for (fs::directory_iterator it(ftp.user_root() / "logs", ec), end; !ec && it != end; it.increment(ec)) {
        held = fs::file_size(it->path(), ec);
      }
      if (at != std::string::npos && total > 0) {
        const double shown = std::atof(screen.c_str() + at + 10);
        worst = std::max(worst, shown - 100.0 * static_cast<double>(held) / static_cast<double>(total));
      }
    }
    if (waitpid(child, &status, WNOHANG) == child) break;
  }
  ::close(master);
  EXPECT_NE(screen.find("\rUploading "), std::string::npos) << screen.substr(0, 2000);
  EXPECT_NE(screen.find("ftp upload result[0]."), std::string::npos) << screen.substr(0, 2000);
  EXPECT_EQ(screen.find("Uploading 100%"), std::string::npos) << "100 % before the server's reply";
  // A refresh every 250 ms over a 2 Mbit/s line: some 4 % of this archive.
  EXPECT_LT(worst, 10.0) << screen.substr(0, 3000);
  std::printf("the line ran at most %.1f %% ahead of the server\n", worst);
}

// The server's part of an earlier upload still grows (its connection came
// back and delivers its last bytes): the delivery waits until it holds
// still, and the server ends up with the archive, not two interleaved.
TEST_P(OutboxTest, ADeliveryWaitsForAPartThatStillGrows) {
  Inbox inbox;
  std::unique_ptr<PyServer> cut;
  ASSERT_FALSE(kept_after_a_cut(cut, inbox).empty());
  const std::string archive = archive_of(entries().at(0));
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
  const ProcessResult delivered = deliver();
  earlier.join();
  EXPECT_NE(delivered.out.find("Pending report delivered"), std::string::npos) << delivered.out << delivered.err;
  ASSERT_EQ(ftp_->stored("logs").size(), 1u);
  EXPECT_TRUE(read_file(ftp_->stored("logs")[0]) == archive) << "the server's file is not the archive";
  EXPECT_EQ(reports(inbox).at("total"), 1);
}

// A post that finds no service waits; it is delivered once the service is
// there, once, and one deliverer at a time holds the outbox.
TEST_P(OutboxTest, APostThatFindsNoServiceIsDeliveredOnceByOneDelivererAtATime) {
  const int port = free_port();
  const std::string api = "http://127.0.0.1:" + std::to_string(port) + "/feedback";
  const ProcessResult first = report(api, ftp_->address() + "/logs", outbox());
  EXPECT_NE(first.out.find("ftp upload result[0]"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Report kept for later delivery"), std::string::npos) << first.out;
  ASSERT_EQ(entries().size(), 1u);
  const outbox::Record kept = record(entries()[0]);
  EXPECT_TRUE(kept.archive_delivered);
  EXPECT_NE(kept.document_with_log.find("\"logurl\":\"ftp://"), std::string::npos)
      << "its archive's address goes with it";

  // Still nobody there: it stays.
  deliver();
  EXPECT_EQ(entries().size(), 1u);
  make_due();

  // A deliverer that waits on a service that never answers holds the
  // outbox; a second one leaves.
  HttpRecorder silent("silent");
  outbox::Record r = record(entries()[0]);
  r.api = silent.url();
  set_record(entries()[0], r);
  Child first_deliverer;
  start(first_deliverer, {"-deliver_pending"}, dir_.path() / "first.out");
  for (int i = 0; i < 1500 && silent.requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(silent.requests().size(), 1u);
  const ProcessResult blocked = deliver();
  EXPECT_NE(blocked.err.find("another delivery holds the outbox"), std::string::npos) << blocked.err;
  EXPECT_EQ(blocked.out, "");
  kill_now(first_deliverer);
  EXPECT_EQ(entries().size(), 1u);

  Inbox inbox({"--port=" + std::to_string(port)});
  r.api = api;
  set_record(entries()[0], r);
  const ProcessResult delivered = deliver();
  EXPECT_NE(delivered.out.find("Pending report delivered"), std::string::npos) << delivered.out << delivered.err;
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(reports(inbox).at("total"), 1);
  EXPECT_NE(inbox.get("/reports/1").body.find("Crash"), std::string::npos);
}

// Log server and service both down, then both back: the service gets the
// report once, with its archive's address, not first without it.
TEST_P(OutboxTest, AReportThatNeverReachedTheServiceIsPostedOnceWithItsArchive) {
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  report("http://" + closed + "/feedback", closed + "/logs", outbox());
  ASSERT_EQ(entries().size(), 1u);
  HttpRecorder service("ok");
  outbox::Record r = record(entries()[0]);
  r.api = service.url();
  r.ftp = ftp_->address() + "/logs";
  set_record(entries()[0], r);
  const ProcessResult delivered = deliver();
  EXPECT_TRUE(entries().empty()) << delivered.out << delivered.err;
  const auto posts = service.requests();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(posts[0].body).at("logurl"), "ftp://" + closed + "/logs/" + r.archive);
}

// A service that answers "not now" (429 with Retry-After, as a 5xx would
// be) gets the report again later, once; one that refuses it for good
// (404) does not keep it waiting.
TEST_P(OutboxTest, NotNowIsTriedAgainAndANoIsNot) {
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
    make_due();
    delivered = deliver();
  }
  EXPECT_TRUE(entries().empty()) << delivered.out;
  EXPECT_EQ(reports(inbox).at("total"), 7);

  // A "no": the document is refused for what it is; it is not kept.
  const ProcessResult no = report(inbox.url("/nowhere"), ftp_->address() + "/logs", outbox());
  EXPECT_NE(no.out.find("no such page"), std::string::npos) << no.out;
  EXPECT_EQ(no.out.find("Report kept"), std::string::npos);
  EXPECT_TRUE(entries().empty());
}

// A full disk under the outbox: the run goes on as without one, and says
// why on standard error; nothing half-written stays.
TEST_P(OutboxTest, AFullOutboxDiskKeepsNothingAndTheRunGoesOn) {
  if (geteuid() != 0) SNAGPOST_SKIP_OUTSIDE_CI("mounting a small file system needs root");
  const fs::path small = dir_.path() / "small";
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
  EXPECT_EQ(snapshot(small), (Tree{{outbox::kFolder, "<dir>"}})) << "a half-written entry";
  for (fs::directory_iterator it(work_.path()), end; it != end; ++it) {
    EXPECT_NE(it->path().extension(), ".zip") << "the archive is deleted, as without an outbox";
  }
}

// The game's folder as outbox_dir: the tool keeps to a folder of its own
// there, private to the player; a relative outbox_dir is refused.
TEST_P(OutboxTest, TheOutboxKeepsToAPrivateFolderOfItsOwn) {
  const fs::path game = dir_.path() / "game";
  // The blob would put the outbox past its 5 MiB, were it counted.
  make_tree(game, {{"Saves/slot1.sav", "progress"}, {"big/blob", std::string(4 << 20, 'b')}});
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  const ProcessResult kept = report("http://" + closed + "/f", closed, game, {{"SNAGPOST_OUTBOX_MAX_MIB", "5"}});
  EXPECT_NE(kept.out.find("Report kept"), std::string::npos) << kept.out << kept.err;
  const ProcessResult delivered =
      run({"-deliver_pending"}, game, {{"SNAGPOST_OUTBOX_MAX_MIB", "5"}, {"SNAGPOST_OUTBOX_MAX_DAYS", "1"}});
  EXPECT_EQ(delivered.err.find("dropped"), std::string::npos) << delivered.err;
  EXPECT_EQ(read_file(game / "Saves/slot1.sav"), "progress");
  EXPECT_TRUE(fs::exists(game / "big/blob"));
  // On POSIX by its modes; on Windows the folder's inherited ACL, which
  // wine does not keep.
  if (!program().windows()) {
    struct stat st {};
    ASSERT_EQ(::stat((game / outbox::kFolder).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(game / outbox::kFolder, ec), end; !ec && it != end; it.increment(ec)) {
      ASSERT_EQ(::stat(it->path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 077, 0u) << it->path() << " holds the player's e-mail and phone";
    }
  }

  RunOptions o;
  o.cwd = game.string();
  o.env = {{"SNAGPOST_OUTBOX_DIR", "."}};
  const ProcessResult relative = run_program(program(), report_args("http://" + closed + "/f", closed), o);
  EXPECT_NE(relative.err.find("outbox_dir . is not an absolute path; the outbox is off"), std::string::npos)
      << relative.err;
  EXPECT_FALSE(fs::exists(game / "Saves" / outbox::kFolder));
  EXPECT_EQ(read_file(game / "Saves/slot1.sav"), "progress");
}

// An entry planted in the outbox: it cannot make the tool upload another
// file, nor send the login to its server.
TEST_P(OutboxTest, APlantedEntrySendsNoFileAndNoLogin) {
  write_file(dir_.path() / "victim/secret.txt", "the player's secret");
  std::unique_ptr<PyServer> attacker = relay(ftp_->port(), "1000000000000", {"--log", (dir_.path() / "seen").string()});
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  report("http://" + closed + "/f", closed, outbox());
  ASSERT_EQ(entries().size(), 1u);
  const std::string entry = entries()[0];
  outbox::Record r = record(entry);
  r.ftp = attacker->address() + "/loot";
  r.archive = "../../victim/secret.txt";
  set_record(entry, r);
  // And one planted whole, of the entries' pattern, that others could write.
  const std::string planted = "r-000000000001-00000000000000aa";
  write_file(box() / planted / "record.json", read_file(box() / entry / "record.json"));
  ::chmod((box() / planted).c_str(), 0777);
  const ProcessResult delivered = deliver();
  EXPECT_EQ(read_file(dir_.path() / "victim/secret.txt"), "the player's secret");
  EXPECT_EQ(read_file(dir_.path() / "seen"), "") << "nothing reached the attacker's server";
  EXPECT_EQ(delivered.out.find("ftp upload result"), std::string::npos) << delivered.out;
  EXPECT_NE(delivered.err.find(entry + " has no record that can be read"), std::string::npos) << delivered.err;
  EXPECT_TRUE(fs::exists(box() / (".set-aside-" + planted))) << delivered.err;
  // Others' access shows in POSIX modes; wine keeps no ACL to look at.
  if (!program().windows()) {
    EXPECT_NE(delivered.err.find(planted + " is not this user's own"), std::string::npos) << delivered.err;
  }
}

// A report kept under a clock 20 days back, delivered with the clock
// right: it is tried, not dropped for an age it never had to wait.
TEST_P(OutboxTest, AWrongClockDropsNoReportUnsent) {
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  report("http://" + closed + "/f", closed, outbox());
  ASSERT_EQ(entries().size(), 1u);
  HttpRecorder service("ok");
  outbox::Record r = record(entries()[0]);
  r.created -= 20 * 86400;
  r.api = service.url();
  r.ftp = ftp_->address();
  set_record(entries()[0], r);
  const ProcessResult delivered = deliver();
  EXPECT_EQ(delivered.err.find("older than outbox_max_days"), std::string::npos) << delivered.err;
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(entries().empty());
}

// A log server that takes connections and never answers: each connection
// waits ftp_connect_timeout, and the whole delivery ends within
// deliver_timeout, leaving the rest for the next.
TEST_P(OutboxTest, ADeliveryEndsWithinItsOwnBound) {
  ScriptServer silent("broken_ftp.py", "silent");
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  std::string runs;
  for (int i = 0; i < 3; ++i) {
    const ProcessResult r = report("http://" + closed + "/f", closed, outbox(), {}, "r" + std::to_string(i));
    runs += r.out + r.err;
  }
  ASSERT_EQ(entries().size(), 3u) << runs;
  for (const std::string& e : entries()) {
    outbox::Record r = record(e);
    r.ftp = silent.address();
    set_record(e, r);
  }
  const ProcessResult delivered = deliver({{"SNAGPOST_FTP_CONNECT_TIMEOUT", "2"},
                                           {"SNAGPOST_DELIVER_TIMEOUT", "3"},
                                           {"SNAGPOST_HTTP_CONNECT_TIMEOUT", "1"}});
  EXPECT_LT(delivered.seconds, 20) << delivered.out << delivered.err;
  EXPECT_NE(delivered.err.find("deliver_timeout is up; "), std::string::npos) << delivered.err;
  EXPECT_EQ(entries().size(), 3u);
}

// outbox_max_reports holds as soon as a run keeps its report, not only
// when -deliver_pending runs.
TEST_P(OutboxTest, TheLimitsHoldWhenAReportIsKept) {
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  std::string err;
  for (int i = 0; i < 3; ++i) {
    err += report("http://" + closed + "/f", closed, outbox(), {{"SNAGPOST_OUTBOX_MAX_REPORTS", "2"}},
                  "r" + std::to_string(i))
               .err;
  }
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_NE(err.find("(over outbox_max_reports)"), std::string::npos) << err;
}

// "-deliver_pending" beside a report's options (a report's own text can
// hold the words, and a quote can end early) is no delivery: the run files
// the report.
TEST_P(OutboxTest, DeliverPendingIsAModeOnlyAlone) {
  HttpRecorder service("ok");
  const ProcessResult r = run({"-api=" + service.url(), "-deliver_pending", "-log=Logs", "-title=stop"}, outbox());
  EXPECT_EQ(service.requests().size(), 1u) << r.out;
}

// An outbox deep in a profile, past 260 characters: kept and delivered
// like any other (on Windows, by the long form of its paths).
TEST_P(OutboxTest, AnOutboxPastTwoHundredAndSixtyCharacters) {
  fs::path deep = dir_.path();
  while (deep.string().size() < 300) deep /= "a-folder-of-the-player-s-profile";
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  const ProcessResult kept = report("http://" + closed + "/f", closed, deep);
  EXPECT_NE(kept.out.find("Report kept"), std::string::npos) << kept.out << kept.err;
  std::vector<std::string> names;
  for (fs::directory_iterator it(deep / outbox::kFolder), end; it != end; ++it) {
    if (outbox::is_entry_name(it->path().filename().string())) names.push_back(it->path().filename().string());
  }
  ASSERT_EQ(names.size(), 1u);
  HttpRecorder service("ok");
  outbox::Record r;
  ASSERT_TRUE(outbox::from_json(read_file(deep / outbox::kFolder / names[0] / "record.json"), r));
  r.api = service.url();
  r.ftp = ftp_->address();
  write_file(deep / outbox::kFolder / names[0] / "record.json", outbox::to_json(r));
  const ProcessResult delivered = run({"-deliver_pending"}, deep);
  EXPECT_NE(delivered.out.find("Pending report delivered"), std::string::npos) << delivered.out << delivered.err;
  EXPECT_FALSE(fs::exists(deep / outbox::kFolder / names[0]));
  EXPECT_EQ(service.requests().size(), 1u);
  EXPECT_TRUE(fs::exists(ftp_->user_root() / r.archive));
}

// SIGKILL right after each step that changes an entry (its record, its
// folder, its archive: each durable step, counted by the program itself),
// while a run keeps its report and while a delivery sends it, with the
// outbox on the working folder's file system and on a tmpfs of its own.
// After every kill, one delivery sends the report: all its posts under
// one key, the last with its archive's address once the record named the
// archive, and the server holding that archive whole.
void OutboxTest::kill_at_every_step(bool delivering) {
  HttpRecorder service("ok");
  std::vector<std::unique_ptr<fs::path, void (*)(fs::path*)>> mounts;
  // Under wine the tmpfs alone: another file system is where its copy and
  // its syncs differ most.
  for (const bool other_fs : {false, true}) {
    if (program().windows() && !other_fs) continue;
    const fs::path where = dir_.path() / (other_fs ? "tmpfs" : "same");
    fs::create_directories(where);
    if (other_fs) {
      if (geteuid() != 0) SNAGPOST_SKIP_OUTSIDE_CI("mounting a tmpfs needs root");
      ASSERT_EQ(mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64m"), 0);
      mounts.emplace_back(new fs::path(where), [](fs::path* p) {
        umount2(p->c_str(), MNT_DETACH);
        delete p;
      });
    }
    const fs::path box_here = where / outbox::kFolder;
    auto entries_here = [&] {
      std::vector<std::string> out;
      boost::system::error_code ec;
      for (fs::directory_iterator it(box_here, ec), end; !ec && it != end; it.increment(ec)) {
        if (outbox::is_entry_name(it->path().filename().string())) out.push_back(it->path().filename().string());
      }
      return out;
    };
    // What the service and the server got of the report titled title.
    auto check = [&](const std::string& title, bool with_archive, const std::string& how) {
      SCOPED_TRACE(how);
      std::vector<std::string> keys, urls;
      for (const RecordedRequest& q : service.requests()) {
        const nlohmann::json doc = nlohmann::json::parse(q.body);
        if (doc.at("title") != title) continue;
        keys.push_back(q.header("Idempotency-Key").at(0));
        urls.push_back(doc.at("logurl").get<std::string>());
      }
      ASSERT_FALSE(keys.empty()) << "no post of the report";
      for (const std::string& key : keys) EXPECT_EQ(key, keys[0]) << "one report, one key";
      EXPECT_TRUE(entries_here().empty());
      // Nor is anything of the report left in the working folder. On
      // another file system the original stays until its copy in the entry
      // is synced, so a kill before that leaves it (a copy, nothing lost).
      for (fs::directory_iterator it(work_.path()), end; it != end && !other_fs; ++it) {
        EXPECT_EQ(it->path().filename(), "Logs") << "left in the working folder";
      }
      if (!with_archive) return;
      const std::string url = urls.back();
      ASSERT_FALSE(url.empty()) << "the last post names the archive";
      const fs::path stored = ftp_->user_root() / "logs" / url.substr(url.rfind('/') + 1);
      ASSERT_TRUE(fs::exists(stored)) << url;
      EXPECT_EQ(run_process({"unzip", "-tq", stored.string()}).exit_code, 0) << "the archive whole";
      EXPECT_FALSE(fs::exists(stored.string() + ".part"));
    };
    // A run killed at each of its steps; service and log server both up.
    for (int k = 1; k < 60 && !delivering; ++k) {
      const std::string title = std::string(other_fs ? "tmpfs" : "same") + " keep " + std::to_string(k);
      const ProcessResult r = run(report_args(service.url(), ftp_->address() + "/logs", title), where,
                                  {{"SNAGPOST_TEST_KILL_AT_STEP", std::to_string(k)}});
      const bool whole_run = r.exit_code == 0 && r.out.find("Finish commit feedback") != std::string::npos;
      // Once packed, the archive is the report's whatever step the kill
      // cut: it is in the entry, or on the server already.
      const bool with_archive = r.out.find("Zip log folder finish, result[1].") != std::string::npos;
      const ProcessResult d = run({"-deliver_pending"}, where);
      if (!whole_run && r.out.find("Zip log folder finish") == std::string::npos && entries_here().empty() &&
          d.out.empty()) {
        continue;  // killed before it kept anything: nothing was begun
      }
      check(title, with_archive, "run killed at step " + std::to_string(k) + "\n" + r.out + d.out + d.err);
      if (whole_run) {
        std::printf("%s: a run killed after each of its %d durable steps\n", where.filename().c_str(), k - 1);
        break;
      }
    }
    // A delivery killed at each of its steps, after a run that found its
    // log server down (the report went, the archive waits); the entry then
    // points at the server, which holds no part of it (a part that must
    // hold still first is the other cases').
    const std::string down = "127.0.0.1:" + std::to_string(closed_port());
    for (int k = 1; k < 60 && delivering; ++k) {
      const std::string title = std::string(other_fs ? "tmpfs" : "same") + " deliver " + std::to_string(k);
      run(report_args(service.url(), down + "/logs", title), where);
      ASSERT_EQ(entries_here().size(), 1u);
      {
        const std::string e = entries_here()[0];
        outbox::Record r;
        ASSERT_TRUE(outbox::from_json(read_file(box_here / e / "record.json"), r));
        r.ftp = ftp_->address() + "/logs";
        write_file(box_here / e / "record.json", outbox::to_json(r));
      }
      const ProcessResult killed =
          run({"-deliver_pending"}, where, {{"SNAGPOST_TEST_KILL_AT_STEP", std::to_string(k)}});
      const bool whole = killed.out.find("Pending report delivered") != std::string::npos;
      if (!whole) {
        for (const std::string& e : entries_here()) {
          outbox::Record r;
          ASSERT_TRUE(outbox::from_json(read_file(box_here / e / "record.json"), r));
          r.next_try = 0;
          write_file(box_here / e / "record.json", outbox::to_json(r));
        }
      }
      const ProcessResult d = run({"-deliver_pending"}, where);
      check(title, true, "delivery killed at step " + std::to_string(k) + "\n" + killed.out + d.out + d.err);
      if (whole) {
        std::printf("%s: a delivery killed after each of its %d durable steps\n", where.filename().c_str(), k - 1);
        break;
      }
    }
  }
}

TEST_P(OutboxTest, KilledAtEveryStepOfKeepingTheReportIsStillDeliveredWhole) { kill_at_every_step(false); }
TEST_P(OutboxTest, KilledAtEveryStepOfDeliveringTheReportIsStillDeliveredWhole) { kill_at_every_step(true); }

}  // namespace
