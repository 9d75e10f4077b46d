// The one thread that makes every HDF5 call of a conversion (the library
// is not thread-safe): it owns the output file from its creation, writes
// early chunks while the table is still being read, and then the rest of
// the file. Tasks run one after the other, in the order they were given.
#ifndef KVO3_H5CONVERT_FILE_THREAD_H
#define KVO3_H5CONVERT_FILE_THREAD_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace h5c {

class file_thread {
 public:
  file_thread() : thread_([this] { run(); }) {}
  // Runs the tasks still queued that must run (see call_always), then ends.
  ~file_thread() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  file_thread(const file_thread&) = delete;
  file_thread& operator=(const file_thread&) = delete;

  // Queues a task. After a task failed the later ones are dropped, and this
  // throws what the first one threw, so that the caller stops too.
  void post(std::function<void()> task) {
    check();
    {
      std::lock_guard<std::mutex> lock(m_);
      queue_.push_back({std::move(task), false, nullptr});
    }
    cv_.notify_all();
  }
  // Throws what a task threw, if one did.
  void check() {
    if (!failed_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(m_);
    std::rethrow_exception(error_);
  }
  // Runs a task after the queued ones and waits for it; throws what it, or
  // an earlier task, threw.
  void call(std::function<void()> task) { wait_for(std::move(task), false); }
  // Runs a task after the queued ones and waits for it, also after a
  // failure (to close what is open); what it throws is dropped.
  void call_always(std::function<void()> task) noexcept {
    try {
      wait_for(std::move(task), true);
    } catch (...) {
    }
  }

 private:
  struct item {
    std::function<void()> task;
    bool always;
    bool* done;  // set when it ran (or was dropped), for a waiting caller
  };

  void wait_for(std::function<void()> task, bool always) {
    bool done = false;
    {
      std::lock_guard<std::mutex> lock(m_);
      queue_.push_back({std::move(task), always, &done});
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> lock(m_);
    done_cv_.wait(lock, [&] { return done; });
    if (!always && error_) std::rethrow_exception(error_);
  }

  void run() {
    for (;;) {
      item it;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        it = std::move(queue_.front());
        queue_.pop_front();
      }
      if (it.always || !failed_.load(std::memory_order_relaxed)) {
        try {
          it.task();
        } catch (...) {
          std::lock_guard<std::mutex> lock(m_);
          if (!error_) error_ = std::current_exception();
          failed_.store(true, std::memory_order_release);
        }
      }
      it.task = nullptr;  // what it holds goes on this thread
      if (it.done != nullptr) {
        {
          std::lock_guard<std::mutex> lock(m_);
          *it.done = true;
        }
        done_cv_.notify_all();
      }
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<item> queue_;
  bool stop_ = false;
  std::atomic<bool> failed_{false};
  std::exception_ptr error_;
  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace h5c

#endif
