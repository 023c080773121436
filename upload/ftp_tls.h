// How a transfer to the log server is secured: what libcurl is told for
// the settings ftp_tls and ca_file, as a value, so that what each setting
// asks for can be checked where a server cannot show it (under wine,
// Schannel checks no certificate of its own accord).
#ifndef SNAGPOST_UPLOAD_FTP_TLS_H_
#define SNAGPOST_UPLOAD_FTP_TLS_H_

#include <curl/curl.h>

#include <string>

#include "upload/ftp_upload.h"

namespace upload {

struct TlsOptions {
  long use_ssl = CURLUSESSL_NONE;   // CURLOPT_USE_SSL: none, try, or all
  long ftp_ssl_auth = CURLFTPAUTH_DEFAULT;  // CURLOPT_FTPSSLAUTH
  long verify_peer = 1;             // CURLOPT_SSL_VERIFYPEER
  long verify_host = 2;             // CURLOPT_SSL_VERIFYHOST
  long ssl_options = 0;             // CURLOPT_SSL_OPTIONS
  std::string ca_file;              // CURLOPT_CAINFO when not empty
};

// What the login's TLS setting asks of a transfer: off, nothing; try and
// require, AUTH TLS first, for the control connection and the data, the
// server's certificate and its name always checked, against ca_file when
// one is named, else the system's store.
TlsOptions tls_options(const FtpLogin& login);

// Tells the transfer.
void set_tls_options(CURL* curl, const TlsOptions& options);

}  // namespace upload

#endif  // SNAGPOST_UPLOAD_FTP_TLS_H_
