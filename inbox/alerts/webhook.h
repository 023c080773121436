// One call of a webhook: a JSON body posted to a studio's receiver (its
// own tracker, a chat service's incoming webhook). Never on a request's
// path: the alerts' thread makes it.
#ifndef SNAGPOST_INBOX_ALERTS_WEBHOOK_H_
#define SNAGPOST_INBOX_ALERTS_WEBHOOK_H_

#include <atomic>
#include <chrono>
#include <string>

namespace inbox {

struct CallResult {
  bool delivered = false;  // the receiver answered 2xx
  bool permanent = false;  // it never will take this body (4xx but 408 and 429)
  long status = 0;         // 0: no answer
  std::string error;       // for the log, without the address
};

// Posts body to url (http or https only, certificates checked, no
// redirects followed, the answer's body read to 64 KiB at most), within
// timeout; ends early once stop is set.
CallResult call_webhook(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                        const std::atomic<bool>& stop);

// What a log line may say of a webhook: its scheme and host, never the
// path or query, where chat services keep the hook's secret.
std::string webhook_host(const std::string& url);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_ALERTS_WEBHOOK_H_
