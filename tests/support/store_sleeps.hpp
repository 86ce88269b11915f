#pragma once
// Counts the waits of the store's connections, without timing them.

#include <sqlite3.h>

#include <atomic>
#include <stdexcept>

#include "db/store_vfs.hpp"

namespace zyr::testing {

// While it lives, every sleep that SQLite takes on a connection to the store
// (any connection made by db::connect) is counted. SQLite waits for a lock
// held by another connection (its busy handler, the busy timeout's included)
// by sleeping through the connection's file layer, so a count of zero says
// that no statement waited for another connection. One at a time, on a
// process whose connections sleep only on the test's own thread.
class StoreSleeps final {
 public:
  StoreSleeps() : vfs_(store_vfs()), real_(vfs_->xSleep) {
    real_sleep() = real_;
    counted() = 0;
    vfs_->xSleep = [](sqlite3_vfs* vfs, int microseconds) {
      counted().fetch_add(1);
      return real_sleep()(vfs, microseconds);
    };
  }
  ~StoreSleeps() { vfs_->xSleep = real_; }
  StoreSleeps(const StoreSleeps&) = delete;
  StoreSleeps& operator=(const StoreSleeps&) = delete;

  int count() const { return counted().load(); }

 private:
  using Sleep = int (*)(sqlite3_vfs*, int);

  static sqlite3_vfs* store_vfs() {
    auto name = db::store_vfs_name();
    if (!name) throw std::runtime_error(name.error().message);
    sqlite3_vfs* vfs = sqlite3_vfs_find(*name);
    if (vfs == nullptr) throw std::runtime_error("the store's file layer is not registered");
    return vfs;
  }
  static std::atomic<int>& counted() {
    static std::atomic<int> count{0};
    return count;
  }
  static Sleep& real_sleep() {
    static Sleep sleep = nullptr;
    return sleep;
  }

  sqlite3_vfs* vfs_;
  Sleep real_;
};

}  // namespace zyr::testing
