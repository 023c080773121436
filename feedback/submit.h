// Sending the finished report document to the feedback service by HTTP
// POST and printing the service's reply. It never looks at the reply's
// status or text: whatever arrives is printed, and the run goes on.
#ifndef SNAGPOST_FEEDBACK_SUBMIT_H_
#define SNAGPOST_FEEDBACK_SUBMIT_H_

#include <cstddef>
#include <string>

#include "common/curl_handles.h"

namespace feedback {

// Limits for a run that nobody watches, in seconds.
struct HttpLimits {
  long connect_timeout = 30;
  long timeout = 120;
};

// The transfer's write callback: prints the piece as one
// "Submit feedback result[...]" line and accepts it whole.
std::size_t print_submit_result(char* piece, std::size_t size, std::size_t count, void* user);

// How a post went: libcurl's result and the HTTP status (0 without one).
struct PostOutcome {
  int code = -1;
  long status = 0;
  // The service took the report: a 2xx answer, and nothing else.
  bool delivered() const { return code == 0 && status >= 200 && status < 300; }
  // Worth trying again later: no answer at all, a redirect (which is never
  // followed), or the service saying it could not take the report now
  // (408, 429, 5xx).
  bool retry_later() const { return !delivered() && !refused(); }
  // Refused for what it is: any other 4xx, or an address that can never
  // be posted to (none, or not http or https: libcurl's 1 and 3).
  // Sending it again would get the same answer.
  bool refused() const {
    if (code == 1 || code == 3) return true;
    return code == 0 && status >= 400 && status < 500 && status != 408 && status != 429;
  }
};

// The request header that names one report across all its posts: the
// run's own, its retries and the outbox's delivery carry the same key, so
// the service takes them as one report.
std::string idempotency_header(const std::string& key);

// POSTs body (UTF-8 JSON) to api on transfer, with the report's key when
// one is given, prints each piece of the reply, then releases the handle,
// and says how it went; what is printed does not depend on it.
PostOutcome post_document(CurlEasy transfer, const std::string& api, const std::string& body, const HttpLimits& limits,
                          const std::string& key = std::string());

}  // namespace feedback

#endif  // SNAGPOST_FEEDBACK_SUBMIT_H_
