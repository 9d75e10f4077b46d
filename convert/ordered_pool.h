// Worker threads that run jobs and hand them back in the order they were
// given. One thread submits and takes; the workers only run `work`.
#ifndef KVO3_H5CONVERT_ORDERED_POOL_H
#define KVO3_H5CONVERT_ORDERED_POOL_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace h5c {

template <class Job>
class ordered_pool {
 public:
  // `work` runs each job once, on a worker or (for a job submitted to run
  // here, or with no workers) on the submitting thread; what it throws is
  // kept with the job and thrown again by take().
  ordered_pool(unsigned threads, std::function<void(Job&)> work) : work_(std::move(work)) {
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
  }
  // Jobs not yet taken are dropped: those not started are not run.
  ~ordered_pool() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
      todo_.clear();
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ordered_pool(const ordered_pool&) = delete;
  ordered_pool& operator=(const ordered_pool&) = delete;

  bool has_workers() const { return !threads_.empty(); }
  // Jobs submitted and not yet taken.
  size_t in_flight() const { return queue_.size(); }

  void submit(std::unique_ptr<Job> job, bool here = false) {
    auto s = std::make_unique<slot>();
    s->job = std::move(job);
    here = here || threads_.empty();
    if (here) {
      perform(*s);
      s->done = true;
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      if (!here) todo_.push_back(s.get());
      queue_.push_back(std::move(s));
    }
    if (!here) work_cv_.notify_one();
  }

  // Whether the oldest job is done (take() would not wait).
  bool front_done() {
    std::lock_guard<std::mutex> lock(m_);
    return !queue_.empty() && queue_.front()->done;
  }

  // The oldest job once it is done. Throws what its work threw.
  std::unique_ptr<Job> take() {
    std::unique_ptr<slot> s;
    {
      std::unique_lock<std::mutex> lock(m_);
      done_cv_.wait(lock, [this] { return queue_.front()->done; });
      s = std::move(queue_.front());
      queue_.pop_front();
    }
    if (s->error) std::rethrow_exception(s->error);
    return std::move(s->job);
  }

 private:
  struct slot {
    std::unique_ptr<Job> job;
    bool done = false;
    std::exception_ptr error;
  };

  void perform(slot& s) {
    try {
      work_(*s.job);
    } catch (...) {
      s.error = std::current_exception();
    }
  }

  void run() {
    for (;;) {
      slot* s = nullptr;
      {
        std::unique_lock<std::mutex> lock(m_);
        work_cv_.wait(lock, [this] { return stop_ || !todo_.empty(); });
        if (stop_) return;
        s = todo_.front();
        todo_.pop_front();
      }
      perform(*s);
      {
        std::lock_guard<std::mutex> lock(m_);
        s->done = true;
      }
      done_cv_.notify_all();
    }
  }

  std::function<void(Job&)> work_;
  std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::unique_ptr<slot>> queue_;  // submission order
  std::deque<slot*> todo_;  // not yet taken by a worker
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace h5c

#endif
