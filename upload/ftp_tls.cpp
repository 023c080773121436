#include "upload/ftp_tls.h"

namespace upload {

TlsOptions tls_options(const FtpLogin& login) {
  TlsOptions options;
  if (login.tls == FtpLogin::Tls::Off) return options;
  options.use_ssl = login.tls == FtpLogin::Tls::Require ? CURLUSESSL_ALL : CURLUSESSL_TRY;
  options.ftp_ssl_auth = CURLFTPAUTH_TLS;
  // A studio's own authority seldom publishes where its revocations are:
  // Windows' check would then fail every upload. A certificate known to be
  // revoked is still refused (Schannel only; other back ends ignore it).
  options.ssl_options = CURLSSLOPT_REVOKE_BEST_EFFORT;
  options.ca_file = login.ca_file;
  return options;
}

void set_tls_options(CURL* curl, const TlsOptions& options) {
  if (options.use_ssl == CURLUSESSL_NONE) return;
  curl_easy_setopt(curl, CURLOPT_USE_SSL, options.use_ssl);
  curl_easy_setopt(curl, CURLOPT_FTPSSLAUTH, options.ftp_ssl_auth);
  // libcurl's defaults, said here so that no change turns them off unseen.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, options.verify_peer);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, options.verify_host);
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, options.ssl_options);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
}

}  // namespace upload
