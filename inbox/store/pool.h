// A few connections of one kind, each used by one thread at a time: a
// query takes a free one, waiting only while all are in use, and gives it
// back when done.
#ifndef SNAGPOST_INBOX_STORE_POOL_H_
#define SNAGPOST_INBOX_STORE_POOL_H_

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace inbox {

template <class Connection>
class ConnectionPool {
 public:
  class Lease {
   public:
    Lease(ConnectionPool* pool, Connection* connection) : pool_(pool), connection_(connection) {}
    ~Lease() {
      if (pool_ != nullptr) pool_->give_back(connection_);
    }
    Lease(Lease&& other) noexcept : pool_(other.pool_), connection_(other.connection_) { other.pool_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_; }

   private:
    ConnectionPool* pool_;
    Connection* connection_;
  };

  void add(std::unique_ptr<Connection> connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(connection.get());
    all_.push_back(std::move(connection));
  }
  Lease take() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [this] { return !free_.empty(); });
    Connection* connection = free_.back();
    free_.pop_back();
    return Lease(this, connection);
  }
  std::size_t size() const { return all_.size(); }

 private:
  void give_back(Connection* connection) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(connection);
    }
    freed_.notify_one();
  }
  std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> all_;
  std::vector<Connection*> free_;
};

}  // namespace inbox

#endif  // SNAGPOST_INBOX_STORE_POOL_H_
