#include "media/pieces.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::media {
namespace {

// Helper threads started on first use, at most one fewer than the cores and at most three.
// Never destroyed: a capture job still running on another pool while the process exits may
// still ask for them; the threads end with the process.
class PieceHelpers {
 public:
  static PieceHelpers& get() {
    static PieceHelpers* helpers = new PieceHelpers;
    return *helpers;
  }
  PieceHelpers(const PieceHelpers&) = delete;
  PieceHelpers& operator=(const PieceHelpers&) = delete;

  // Runs piece(0) .. piece(n - 1), each once, and returns when all have ended.
  void run(std::size_t n, const std::function<void(std::size_t)>& piece) {
    if (n == 0) return;
    auto job = std::make_shared<Job>();
    job->n = n;
    job->piece = &piece;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t k = 1; k < std::min(n, threads_.size() + 1); ++k) queue_.push_back(job);
    }
    wake_.notify_all();
    job->work();
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done == job->n; });
  }

 private:
  struct Job {
    std::size_t n = 0;
    const std::function<void(std::size_t)>* piece = nullptr;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;  // under mutex

    // A helper that comes late finds every piece taken and never touches `piece`, which lives
    // only as long as run().
    void work() {
      for (std::size_t k; (k = next.fetch_add(1)) < n;) {
        (*piece)(k);
        std::lock_guard lock(mutex);
        if (++done == n) finished.notify_all();
      }
    }
  };

  PieceHelpers() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const unsigned count = std::min(3u, cores - 1);
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
  }

  void loop() {
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->work();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace

void run_in_pieces(std::size_t n, const std::function<void(std::size_t)>& piece) {
  if (n == 1) return piece(0);
  PieceHelpers::get().run(n, piece);
}

}  // namespace tarnwick::media
