// Owners for libcurl's easy handle and header list, so every path out of a
// transfer releases them.
#ifndef SNAGPOST_COMMON_CURL_HANDLES_H_
#define SNAGPOST_COMMON_CURL_HANDLES_H_

#include <curl/curl.h>

#include <memory>

struct CurlEasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlSlistFree>;

#endif  // SNAGPOST_COMMON_CURL_HANDLES_H_
