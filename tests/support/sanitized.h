// Whether this build runs under a sanitizer: a process's memory is then the
// sanitizer's (a quarantine of freed blocks, shadow memory), and its figures
// say nothing of the program.
#ifndef SNAGPOST_TESTS_SUPPORT_SANITIZED_H_
#define SNAGPOST_TESTS_SUPPORT_SANITIZED_H_

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_SUPPORT_SANITIZED_H_
