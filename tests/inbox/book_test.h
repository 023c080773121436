// A store of either backend and the groups' book over it, for the tests
// that place reports and read their groups without a service.
#ifndef SNAGPOST_TESTS_INBOX_BOOK_TEST_H_
#define SNAGPOST_TESTS_INBOX_BOOK_TEST_H_

#include <memory>

#include "inbox/store/group_book.h"
#include "inbox/store/store.h"
#include "tests/inbox/backend.h"

namespace testsupport {

class BookTest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped()) return;
    store_ = inbox::open_store(database());
    book_.reset(new inbox::GroupBook(*store_));
  }
  std::unique_ptr<inbox::Store> store_;
  std::unique_ptr<inbox::GroupBook> book_;
};

}  // namespace testsupport

#endif  // SNAGPOST_TESTS_INBOX_BOOK_TEST_H_
