// A small fixed pool of threads with a queue: outbound work (SMTP, the
// portal, GitHub) waits here instead of on a request worker, and the thread
// count bounds how many such dialogues run at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {

class TaskPool {
  public:
    // `max_queued` bounds the tasks waiting for a thread; post() refuses more.
    TaskPool(std::string name, std::size_t threads, std::size_t max_queued = 10000);
    ~TaskPool();  // runs what is queued, then joins
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // False when the queue is full; the task is then not run.
    bool post(std::function<void()> task);
    std::size_t queued() const;

  private:
    void run();

    std::string name_;
    std::size_t max_queued_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tavrin
