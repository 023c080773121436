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

// POSTs body (UTF-8 JSON) to api on transfer, prints each piece of the
// reply, then releases the handle. The outcome of the exchange itself is
// not reported.
void post_document(CurlEasy transfer, const std::string& api, const std::string& body, const HttpLimits& limits);

}  // namespace feedback

#endif  // SNAGPOST_FEEDBACK_SUBMIT_H_
