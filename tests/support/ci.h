// In CI (CI=true) every part of the suite must run: a part that cannot,
// because a component is missing, fails there; elsewhere it is skipped
// with its reason.
#ifndef SNAGPOST_TESTS_SUPPORT_CI_H_
#define SNAGPOST_TESTS_SUPPORT_CI_H_

#include <cstdlib>
#include <cstring>

namespace testsupport {

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace testsupport

#define SNAGPOST_SKIP_OUTSIDE_CI(reason)                                   \
  do {                                                                     \
    if (testsupport::in_ci()) GTEST_FAIL() << "cannot run in CI: " << reason; \
    GTEST_SKIP() << reason;                                                \
  } while (0)

#endif  // SNAGPOST_TESTS_SUPPORT_CI_H_
