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
  // Worth trying again later: no answer at all, or the service saying it
  // could not take the report now (5xx, 429). Any other answer is final.
  bool retry_later() const { return code != 0 || status >= 500 || status == 429; }
};

// POSTs body (UTF-8 JSON) to api on transfer, prints each piece of the
// reply, then releases the handle, and says how it went; what is printed
// does not depend on it.
PostOutcome post_document(CurlEasy transfer, const std::string& api, const std::string& body,
                          const HttpLimits& limits);

}  // namespace feedback

#endif  // SNAGPOST_FEEDBACK_SUBMIT_H_
