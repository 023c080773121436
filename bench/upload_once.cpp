// Runs only the upload stage on an existing archive (a copy of it, since
// the stage deletes what it sent), so it can be timed beside curl -T.
// Usage: upload_once ARCHIVE FTP_ADDRESS ACCOUNT PASSWORD
#include <curl/curl.h>

#include <boost/filesystem.hpp>

#include <string>

#include "upload/ftp_upload.h"

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  curl_global_init(CURL_GLOBAL_ALL);
  std::string url;
  upload::upload_log_file(argv[1], argv[2], upload::FtpLogin{argv[3], argv[4]}, "", url, upload::TransferLimits());
  curl_global_cleanup();
  return url.empty() ? 1 : 0;
}
