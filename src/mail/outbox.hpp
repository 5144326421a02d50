// Mail leaves from a few threads of its own: a stalled SMTP server then
// holds those threads, never a request worker, and the thread count bounds
// how many SMTP dialogues run at once.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/result.hpp"
#include "core/task_pool.hpp"
#include "mail/mail.hpp"

namespace tavrin::mail {

class Outbox {
  public:
    Outbox(const Config& config, std::size_t concurrent = 4, std::size_t max_queued = 1000);

    const Config& config() const { return config_; }

    // Sends on an outbox thread and then calls `done` there with the outcome
    // (Config::Send's). A full queue calls `done` at once with an error, and
    // so does a second mail to an address whose earlier mail still waits:
    // one address can never fill the queue and crowd out everyone else's.
    void send(std::string to, std::string subject, std::string html_body,
              std::function<void(Status)> done = {});

  private:
    const Config& config_;
    std::mutex mu_;
    std::unordered_set<std::string> waiting_;  // addresses with a mail in the queue
    TaskPool pool_;
};

}  // namespace tavrin::mail
