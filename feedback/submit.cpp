#include "feedback/submit.h"

#include <cstdio>


namespace feedback {

std::size_t print_submit_result(char* piece, std::size_t size, std::size_t count, void* /*user*/) {
  const std::size_t length = size * count;
  // The piece is not zero-terminated, and the reply is the service's own
  // text: print exactly its bytes.
  std::fputs("Submit feedback result[", stdout);
  std::fwrite(piece, 1, length, stdout);
  std::fputs("].\n", stdout);
  return length;
}

std::string idempotency_header(const std::string& key) { return "Idempotency-Key: " + key; }

PostOutcome post_document(CurlEasy curl, const std::string& api, const std::string& body, const HttpLimits& limits,
                          const std::string& key) {
  CurlHeaders headers;
  curl_slist* list = curl_slist_append(nullptr, "Accept: Application/json");
  if (list != nullptr) {
    headers.reset(list);
    list = curl_slist_append(list, "Content-Type: Application/json");
    if (list != nullptr && !key.empty()) list = curl_slist_append(list, idempotency_header(key).c_str());
  }
  curl_easy_setopt(curl.get(), CURLOPT_URL, api.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, print_submit_result);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  // The address comes from the command line: it may name a web service and
  // nothing else, so a file: or other address cannot make the tool read or
  // send anything but this report.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, limits.connect_timeout);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, limits.timeout);
  PostOutcome outcome;
  outcome.code = curl_easy_perform(curl.get());
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &outcome.status);
  // The handle goes before the header list it points at.
  curl.reset();
  return outcome;
}

}  // namespace feedback
