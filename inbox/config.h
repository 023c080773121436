// What the service is told at start: its options, as parse_options fills
// them in and Server takes them.
#ifndef SNAGPOST_INBOX_CONFIG_H_
#define SNAGPOST_INBOX_CONFIG_H_

#include <cstddef>
#include <string>
#include <vector>

#include "inbox/http/server.h"

namespace inbox {

struct Config {
  std::string listen = "127.0.0.1";
  int port = 8080;  // 0: any free port
  std::string path = "/feedback";
  std::string database = "snagpost-inbox.db";
  std::string storage;  // the FTP server's storage folder; empty: archives not shown
  std::string token;    // staff tokens, "token" or "name:token" comma-separated; empty: one is made at start
  std::vector<std::string> allowed_hosts;    // Host names the desk answers besides loopback ones
  std::vector<std::string> trusted_proxies;  // peers whose X-Forwarded-For is believed, as IP addresses
  std::string log_charset = "WINDOWS-1252";  // the players' ANSI code page, for logs that are not UTF-8
  int pool_threads = 4;                      // for the store's and archives' work
  std::size_t pool_queue = 256;              // pooled requests waiting, shared fairly between clients
  int log_threads = 2;                       // the log lane's, for reading logs out of archives
  std::size_t log_queue = 32;                // log reads waiting, shared fairly between clients
  std::string log_index;                     // the folder of the logs' line indexes; empty: beside the SQLite file
  bool no_log_index = false;                 // no line indexes: every log action reads the whole log
  std::size_t log_index_mb = 1024;           // the line indexes' disk in all, least recently used evicted
  std::size_t log_index_entry_mb = 32;       // one entry's index at most; a larger one is not kept
  int store_readers = 4;                     // the store's reading connections
  int post_rate = 0;                         // posts a minute from one client address; 0: no limit
  bool open_metrics = false;                 // /metrics without a token
  bool access_log = true;                    // a line a request on standard error
  int archive_wait = 600;                    // seconds a report's grouping waits for its archive
  int archive_retry = 30;                    // seconds between looks for awaited archives
  int fill_in_days = 30;                     // how long a report's logurl may be filled in under its key
  bool regroup = false;                      // at start: every report not split out is grouped anew
  std::string report_types;                  // "1:bug,2:freeze": the types' names on the desk
  int upgrade_batch = 1000;                  // reports a batch of the schema's later work fills
  int retain_days = 0;                       // reports older than this are purged; 0: kept for ever
  int retain_check = 3600;                   // seconds between the retention's passes
  // Alerts as JSON, and as chat messages ({"text": ...}), to each of these
  // http(s) addresses; from the environment, as the tokens are.
  std::vector<std::string> webhooks, chat_webhooks;
  std::string desk_url;                      // the desk's address as staff reach it, for the alerts' links
  long alert_new_reports = 10;               // a new group is told of at this many reports
  long alert_spike_reports = 20;             // a spike: at least this many in the last hour,
  double alert_spike_factor = 5;             // and this many times the group's usual hourly rate
  double alert_interval = 30;                // seconds between the alerts' looks
  double alert_retry = 30;                   // seconds before a failed call is first tried again
  HttpLimits limits;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_CONFIG_H_
