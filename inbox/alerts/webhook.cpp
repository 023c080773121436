/*
 * Makes one POST with libcurl and sorts its outcome for the alerts' queue: delivered, permanently
 * refused, or neither, which means try again later. call_webhook() sets up the transfer and
 * perform() drives it, so that a stop can break in. The small deleter types let smart pointers
 * free the libcurl handles on early returns too.
 */
#include "inbox/alerts/webhook.h"

#include <curl/curl.h>

#include <memory>

namespace inbox {
namespace {

constexpr std::size_t kAnswerCap = 64 * 1024;

struct Easy {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct List {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t keep_answer(char* data, std::size_t size, std::size_t n, void* user) {
  auto* answer = static_cast<std::string*>(user);
  const std::size_t bytes = size * n;
  // Returning less than was offered makes libcurl end the transfer with CURLE_WRITE_ERROR, which
  // call_webhook() looks for. Exactly 64 KiB still passes.
  if (answer->size() + bytes > kAnswerCap) return 0;  // a receiver that sends without end is cut off
  answer->append(data, bytes);
  return bytes;
}

struct Multi {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The transfer, run by a multi handle that looks at stop every few
// milliseconds: a receiver that never answers must not hold up the stop.
CURLcode perform(CURL* c, const std::atomic<bool>& stop) {
  std::unique_ptr<CURLM, Multi> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_FAILED_INIT;
  // Stays the result if stop ends the loop before the transfer is done, so a broken-off call is
  // not taken for a success.
  CURLcode code = CURLE_ABORTED_BY_CALLBACK;
  for (int running = 1; running > 0 && !stop.load();) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    // Read after each step, including the one that brings running to 0, since the transfer's own
    // result comes only through these messages.
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
      if (m->msg == CURLMSG_DONE) code = m->data.result;
    }
    // Waits for traffic, but 20 ms at most, so stop is noticed soon even when the receiver is
    // silent.
    if (running > 0) curl_multi_poll(multi.get(), nullptr, 0, 20, nullptr);
  }
  curl_multi_remove_handle(multi.get(), c);
  return code;
}

}  // namespace

CallResult call_webhook(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                        const std::atomic<bool>& stop) {
  CallResult result;
  std::unique_ptr<CURL, Easy> curl(curl_easy_init());
  if (!curl) {
    result.error = "libcurl could not start a transfer";
    return result;
  }
  std::unique_ptr<curl_slist, List> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // An empty value removes the header: libcurl could otherwise announce a larger body and wait for
  // the receiver's go-ahead.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  std::string answer;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps the pointer and makes no copy, so body must live until perform() returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "snagpost-inbox");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_answer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  const CURLcode code = perform(c, stop);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  // A write error with a status known means only that the answer was too long: the status still
  // decides, so a 200 with an endless body counts as delivered.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && result.status != 0)) {
    result.error = curl_easy_strerror(code);
    if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) result.permanent = true;
    return result;
  }
  result.delivered = result.status >= 200 && result.status < 300;
  // 404 is permanent; 302, 429 and 503 are neither delivered nor permanent, so the caller tries
  // them again.
  result.permanent = result.status >= 400 && result.status < 500 && result.status != 408 && result.status != 429;
  if (!result.delivered) result.error = "the receiver answered " + std::to_string(result.status);
  return result;
}

std::string webhook_host(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "(not a URL)";
  // An address may have a query or fragment right after the host, so "/" alone would not do as the
  // end.
  const std::size_t end = url.find_first_of("/?#", scheme + 3);
  std::string host = url.substr(0, end);
  // A user and password before the host are the hook's secret too.
  const std::size_t at = host.rfind('@');
  if (at != std::string::npos) host = host.substr(0, scheme + 3) + host.substr(at + 1);
  return host;
}

}  // namespace inbox
