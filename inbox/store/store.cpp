#include "inbox/store.h"

#include <iostream>

#include "inbox/postgres_store.h"
#include "inbox/sqlite_store.h"

namespace inbox {

const char* const kStates[3] = {"new", "in progress", "done"};

int64_t Store::add(const Report& report, const std::string& received, const std::string& sender) {
  const AddResult result = add_all({Incoming{report, received, sender}});
  if (!result.ids[0]) throw std::runtime_error(result.error);
  return *result.ids[0];
}

bool is_postgres(const std::string& database) {
  return database.compare(0, 13, "postgresql://") == 0 || database.compare(0, 11, "postgres://") == 0 ||
         database.find("dbname=") != std::string::npos || database.find("host=") != std::string::npos;
}

std::unique_ptr<Store> open_store(const std::string& database) {
  if (is_postgres(database)) return std::unique_ptr<Store>(new PostgresStore(database));
  return std::unique_ptr<Store>(new SqliteStore(database));
}

Committer::Committer(Store& store, std::size_t max_batch)
    : store_(store), max_batch_(max_batch), thread_([this] { run(); }) {}

Committer::~Committer() { stop(); }

void Committer::submit(Incoming incoming, Done done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stopping_) {
      queue_.emplace_back(std::move(incoming), std::move(done));
      wake_.notify_one();
      return;
    }
  }
  done(std::nullopt, true);
}

void Committer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void Committer::run() {
  for (;;) {
    std::vector<Incoming> batch;
    std::vector<Done> done;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      while (!queue_.empty() && batch.size() < max_batch_) {
        batch.push_back(std::move(queue_.front().first));
        done.push_back(std::move(queue_.front().second));
        queue_.pop_front();
      }
    }
    commit(batch, done);
  }
}

void Committer::commit(std::vector<Incoming>& batch, std::vector<Done>& done) {
  AddResult all = store_.add_all(batch);
  std::vector<AddResult> one_by_one;
  if (batch.size() > 1 && !all.ids[0] && !all.unavailable) {
    for (const Incoming& in : batch) one_by_one.push_back(store_.add_all({in}));
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const bool alone = !one_by_one.empty();
    const std::optional<int64_t> id = alone ? one_by_one[i].ids[0] : all.ids[i];
    const bool unavailable = alone ? one_by_one[i].unavailable : all.unavailable;
    if (!id) {
      std::cerr << "snagpost-inbox: a report from " << batch[i].sender << " was not stored: "
                << (alone ? one_by_one[i].error : all.error) << "\n";
    }
    done[i](id, unavailable);
  }
}

}  // namespace inbox
