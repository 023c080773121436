// The program's settings: the FTP login and the network time limits. They
// come from a settings file and the environment, never from the command
// line, and none of them is ever printed.
#ifndef SNAGPOST_APP_SETTINGS_H_
#define SNAGPOST_APP_SETTINGS_H_

#include <functional>
#include <ostream>
#include <string>

unsigned default_pack_threads();

struct Settings {
  std::string ftp_account = "logftp";
  std::string ftp_password;  // supplied by the deployment; no built-in value
  std::string ftp_tls = "off";  // off, try or require
  std::string ca_file;          // a studio's own certificate authority, for ftp_tls
  long ftp_timeout = 1800;   // seconds, the whole upload
  long ftp_connect_timeout = 30;  // seconds, each connection to the log server
  long http_timeout = 120;   // seconds, the whole report post
  long http_connect_timeout = 30;
  // Threads that pack the archive: the cores less one, at least one; 1
  // packs in the run's own thread.
  unsigned pack_threads = default_pack_threads();
  // Where reports that could not be sent wait to be sent again (empty: they
  // are not kept), and how much may wait; past that the oldest go first.
  std::string outbox_dir;
  long outbox_max_reports = 50;
  long outbox_max_days = 14;
  long outbox_max_mib = 1024;
  // The most one -deliver_pending may take, in seconds; what is left then
  // waits for the next.
  long deliver_timeout = 300;
};

// Reads "key = value" lines ('#' starts a comment) from the file that
// SNAGPOST_CONFIG names, or else from snagpost.conf in default_dir (a
// missing default file is no error), then applies the SNAGPOST_* environment
// overrides. Each bad line or value gets one line on errors naming where it
// is, never the value; the default then stands.
Settings load_settings(const std::string& default_dir,
                       const std::function<const char*(const char*)>& getenv, std::ostream& errors);

#endif  // SNAGPOST_APP_SETTINGS_H_
