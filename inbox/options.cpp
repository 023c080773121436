/*
 * Turns the command line, an optional config file and two webhook strings into a filled Config, or
 * into a message saying why not. Options are first collected in a variables map, then written to
 * their variables in one step, then checked against their ranges; values that need another form
 * pass through locals and are converted last. The webhooks are read by a separate call, which main
 * makes after parsing succeeds. After an error the Config may be partly filled, so it is of use
 * only when both calls succeed.
 */
#include "inbox/options.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/program_options.hpp>

#include <fstream>
#include <sstream>

namespace inbox {
namespace {

namespace po = boost::program_options;

// Splits at commas and keeps each item as it stands: "a, b" gives "a" and " b", and "a,,b" has an
// empty item in the middle. Splitting an empty text would give one empty item, so that case is
// kept out and an option not given yields an empty list.
std::vector<std::string> list_of(const std::string& text) {
  std::vector<std::string> items;
  if (!text.empty()) boost::algorithm::split(items, text, boost::algorithm::is_any_of(","));
  return items;
}

// Refuses a value below low, which itself is allowed. T is deduced from low and must be exactly
// the type the option was declared with, hence 1L, 1.0 and std::size_t{1} in the calls: as()
// throws a bad cast on any other type, and that is not a po::error, so parse_options would not
// catch it. An option that is absent and has no default passes.
template <class T>
void at_least(const po::variables_map& vm, const char* name, T low) {
  if (vm.count(name) && vm[name].as<T>() < low) {
    throw po::validation_error(po::validation_error::invalid_option_value, name, std::to_string(vm[name].as<T>()));
  }
}

}  // namespace

// Config's values on entry serve as the defaults of most options and are printed as such by
// --help, so a caller can change a default by filling config first. The post rate and the
// retention days are exceptions: their default is 0 whatever config held.
Parsed parse_options(int argc, const char* const* argv, Config& config, std::string& message) {
  po::options_description general("snagpost-inbox: receives snagpost's reports and serves the staff desk.\n\nOptions");
  std::string allowed_hosts, trusted_proxies, config_file;
  // Plain numbers of seconds, as the parser reads them; they become chrono durations at the end.
  // Their defaults are set here, so the deadlines config came with are always replaced on success.
  long request_timeout = 10, reply_timeout = 5;
  // The limits are parsed into locals that start from config's values and are copied back only
  // once every check has passed.
  std::size_t max_body = config.limits.max_body, body_budget = config.limits.body_budget;
  std::size_t max_connections = config.limits.max_connections;
  std::size_t per_client = config.limits.max_connections_per_client;
  int threads = config.limits.threads;
  int ipv6_prefix = config.limits.ipv6_prefix;
  // clang-format off
  general.add_options()
    ("help", "print this and exit")
    ("config", po::value(&config_file), "a file of name = value lines with any option below")
    ("listen", po::value(&config.listen)->default_value(config.listen), "address to listen on")
    ("port", po::value(&config.port)->default_value(config.port), "port to listen on; 0 takes a free one")
    ("path", po::value(&config.path)->default_value(config.path), "the path reports are posted to")
    ("db", po::value(&config.database)->default_value(config.database),
     "a SQLite file, or a PostgreSQL connection string (postgresql://...)")
    ("storage", po::value(&config.storage), "the FTP server's storage folder, to show the reports' archives")
    ("log-charset", po::value(&config.log_charset)->default_value(config.log_charset),
     "the players' ANSI code page, for logs that are not UTF-8")
    ("allowed-hosts", po::value(&allowed_hosts), "Host names the desk answers to besides loopback ones, comma-separated")
    ("trusted-proxies", po::value(&trusted_proxies),
     "IP addresses of proxies whose X-Forwarded-For is believed, comma-separated")
    ("max-body", po::value(&max_body)->default_value(max_body), "bytes a report's body may hold")
    ("body-budget", po::value(&body_budget)->default_value(body_budget), "bytes of all bodies in flight together")
    ("request-timeout", po::value(&request_timeout)->default_value(request_timeout),
     "seconds for a request's header and body to arrive")
    ("reply-timeout", po::value(&reply_timeout)->default_value(reply_timeout),
     "seconds for an answer; past them the client gets 503")
    ("max-connections", po::value(&max_connections)->default_value(max_connections), "connections open at once")
    ("max-connections-per-client", po::value(&per_client)->default_value(per_client),
     "connections open at once from one address (trusted proxies have no limit)")
    ("post-rate", po::value(&config.post_rate)->default_value(0), "reports a minute from one address; 0: no limit")
    ("ipv6-prefix", po::value(&ipv6_prefix)->default_value(ipv6_prefix),
     "bits of an IPv6 client's address that are one client for the limits above; 128: each address")
    ("threads", po::value(&threads)->default_value(threads), "threads of the event loop")
    ("pool-threads", po::value(&config.pool_threads)->default_value(config.pool_threads),
     "threads for the store's and archives' work")
    ("log-threads", po::value(&config.log_threads)->default_value(config.log_threads),
     "threads of the log lane, which reads logs out of archives apart from every other page")
    ("log-queue", po::value(&config.log_queue)->default_value(config.log_queue),
     "log reads waiting for the log lane, shared fairly between clients")
    ("log-index", po::value(&config.log_index),
     "a folder for the logs' line indexes, which make a big log's pages quick after its first open "
     "(default: the SQLite file's name with .log-index, or snagpost-log-index in the working folder with PostgreSQL)")
    ("no-log-index", po::bool_switch(&config.no_log_index), "keep no line indexes: each log action reads the whole log")
    ("log-index-mb", po::value(&config.log_index_mb)->default_value(config.log_index_mb),
     "MiB of disk the line indexes take in all; the least recently used go first")
    ("log-index-entry-mb", po::value(&config.log_index_entry_mb)->default_value(config.log_index_entry_mb),
     "MiB one entry's line index may take; an entry whose index would be larger is read whole each time")
    ("store-readers", po::value(&config.store_readers)->default_value(config.store_readers),
     "the store's connections for reading (pages, searches, grouping), each used by one query at a time")
    ("open-metrics", po::bool_switch(&config.open_metrics), "serve /metrics without a token")
    ("archive-wait", po::value(&config.archive_wait)->default_value(config.archive_wait),
     "seconds a report is grouped by its title alone while its archive is not in the storage folder")
    ("archive-retry", po::value(&config.archive_retry)->default_value(config.archive_retry),
     "seconds between looks for the archives that reports wait for")
    ("fill-in-days", po::value(&config.fill_in_days)->default_value(config.fill_in_days),
     "days after a report was received that its client may fill in its logurl (under its Idempotency-Key)")
    ("regroup", po::bool_switch(&config.regroup),
     "group every report anew (merges and split-out reports stay as staff left them)")
    ("upgrade-batch", po::value(&config.upgrade_batch)->default_value(config.upgrade_batch),
     "reports a batch of a schema upgrade's background work fills, each in a short transaction of its own")
    ("report-types", po::value(&config.report_types),
     "the report types' names, as 1:bug,2:freeze,3:crash; types without one are shown as numbers")
    ("retain-days", po::value(&config.retain_days)->default_value(0),
     "reports received more than this many days ago are purged, with their archives in the storage folder and "
     "their search words (groups keep their counts); 0: kept for ever")
    ("retain-check", po::value(&config.retain_check)->default_value(config.retain_check),
     "seconds between the retention's passes")
    ("desk-url", po::value(&config.desk_url), "the desk's address as staff reach it, for links in alerts")
    ("alert-new-reports", po::value(&config.alert_new_reports)->default_value(config.alert_new_reports),
     "a group first seen in the last 7 days is told of once it has this many reports")
    ("alert-spike-reports", po::value(&config.alert_spike_reports)->default_value(config.alert_spike_reports),
     "a group's spike: at least this many reports in the last hour...")
    ("alert-spike-factor", po::value(&config.alert_spike_factor)->default_value(config.alert_spike_factor),
     "...and this many times its usual hourly rate of the week before")
    ("alert-interval", po::value(&config.alert_interval)->default_value(config.alert_interval),
     "seconds between the alerts' looks")
    ("alert-retry", po::value(&config.alert_retry)->default_value(config.alert_retry),
     "seconds before a failed webhook call is first tried again; doubled each time, to an hour")
    ("quiet", "no access log on standard error");
  // clang-format on
  po::variables_map vm;
  // Each step in this block reports a bad option by throwing a po::error, so the first problem
  // found is the only one told.
  try {
    // Stored before the file because the first store to set an option wins. A default does not
    // count as set: with --port=8080 on the line, port = 9090 in the file is ignored, but without
    // it 9090 replaces the default.
    po::store(po::parse_command_line(argc, argv, general), vm);
    if (vm.count("config")) {
      // Taken from the map, as config_file stays empty until notify runs. A config line inside the
      // file is not followed, so one file at most is read.
      const std::string file = vm["config"].as<std::string>();
      std::ifstream in(file);
      if (!in) {
        message = "cannot read the config file " + file;
        return Parsed::Error;
      }
      // Names are checked against the same option list as the line's, so an unknown name in the
      // file is an error too.
      po::store(po::parse_config_file(in, general), vm);
    }
    // Comes before notify and the range checks, so --help works beside a value that is out of
    // range. An unreadable file or a value that does not parse has already ended in an error by
    // now.
    if (vm.count("help")) {
      std::ostringstream usage;
      usage << general << "\nThe staff tokens come from SNAGPOST_INBOX_TOKEN (\"token\", \"name:token\" or "
            << "\"name:token:role\", comma-separated; a role is viewer, triager or admin, triager when none is "
            << "given); without it an admin's token is made at start and printed with the desk's address.\n"
            << "The alerts' webhooks come from SNAGPOST_INBOX_WEBHOOKS (each gets a JSON document) and "
            << "SNAGPOST_INBOX_CHAT_WEBHOOKS (chat services' incoming webhooks, {\"text\": ...}), http(s) "
            << "addresses separated by spaces: a chat service's address holds its secret.\n";
      message = usage.str();
      return Parsed::Help;
    }
    // Writes the map's values into config and the locals; up to here they hold what they started
    // with. The checks on ipv6_prefix and config.port below read those variables and so must stay
    // after this call.
    po::notify(vm);
    // Zero is a valid value where it has a meaning of its own: a free port here, no limit for
    // post-rate, no purge for retain-days.
    at_least(vm, "port", 0);
    at_least(vm, "upgrade-batch", 1);
    at_least(vm, "max-body", std::size_t{1});
    at_least(vm, "body-budget", std::size_t{1});
    at_least(vm, "request-timeout", 1L);
    at_least(vm, "reply-timeout", 1L);
    at_least(vm, "max-connections", std::size_t{1});
    at_least(vm, "max-connections-per-client", std::size_t{1});
    at_least(vm, "post-rate", 0);
    at_least(vm, "threads", 1);
    at_least(vm, "ipv6-prefix", 1);
    // at_least sees only the lower end, so the upper one is checked by hand: 1 to 128 pass, the
    // last being a whole IPv6 address.
    if (ipv6_prefix > 128) throw po::validation_error(po::validation_error::invalid_option_value, "ipv6-prefix");
    at_least(vm, "pool-threads", 1);
    at_least(vm, "fill-in-days", 0);
    at_least(vm, "store-readers", 1);
    at_least(vm, "log-threads", 1);
    at_least(vm, "log-queue", std::size_t{1});
    at_least(vm, "log-index-mb", std::size_t{1});
    at_least(vm, "log-index-entry-mb", std::size_t{1});
    at_least(vm, "retain-days", 0);
    at_least(vm, "retain-check", 1);
    at_least(vm, "alert-new-reports", 1L);
    at_least(vm, "alert-spike-reports", 1L);
    at_least(vm, "alert-spike-factor", 1.0);
    // Fractions of a second are allowed for the two alert times, but zero and negative values are
    // not.
    at_least(vm, "alert-interval", 0.01);
    at_least(vm, "alert-retry", 0.01);
    if (config.port > 65535) throw po::validation_error(po::validation_error::invalid_option_value, "port");
  } catch (const po::error& e) {
    // Covers failures to parse, to convert and to stay in range. Those from the checks come after
    // notify, when config already holds the refused value.
    message = e.what();
    return Parsed::Error;
  }
  // From here on nothing is refused: the locals hold values that passed, and are only changed in
  // form.
  config.allowed_hosts = list_of(allowed_hosts);
  config.trusted_proxies = list_of(trusted_proxies);
  config.limits.max_body = max_body;
  config.limits.body_budget = body_budget;
  config.limits.request_deadline = std::chrono::seconds(request_timeout);
  config.limits.reply_deadline = std::chrono::seconds(reply_timeout);
  config.limits.max_connections = max_connections;
  config.limits.max_connections_per_client = per_client;
  config.limits.threads = threads;
  config.limits.ipv6_prefix = ipv6_prefix;
  // The option has no variable, so its presence is what counts. Declared as a bool_switch it would
  // have a default and be counted even when not given.
  config.access_log = vm.count("quiet") == 0;
  return Parsed::Run;
}

// Appends to config's lists and does not clear them, so a second call with the same texts would
// double every entry. On false the entries before the bad one are already in: with a bad second
// address, the first stays. A list that is null or holds only spaces adds nothing and is no error.
bool webhooks_from(const char* json, const char* chat, Config& config, std::string& message) {
  const struct {
    const char* text;
    const char* name;
    // A reference, so adding to it through the const array still changes config's own list.
    std::vector<std::string>& into;
  } lists[] = {{json, "SNAGPOST_INBOX_WEBHOOKS", config.webhooks},
               {chat, "SNAGPOST_INBOX_CHAT_WEBHOOKS", config.chat_webhooks}};
  for (const auto& list : lists) {
    if (list.text == nullptr) continue;
    std::istringstream words(list.text);
    // Starts again for each list and counts from 1, so the message can point to an address by its
    // place in the variable it names.
    int n = 0;
    // Any run of white space separates addresses, line breaks included, and leading or trailing
    // space gives no empty entry.
    for (std::string url; words >> url;) {
      ++n;
      // The address is not repeated: it is the hook's secret.
      if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        message = std::string(list.name) + ": address " + std::to_string(n) + " is not an http or https address";
        return false;
      }
      list.into.push_back(url);
    }
  }
  return true;
}

}  // namespace inbox
