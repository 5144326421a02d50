/*
 * Queues mail onto a small thread pool and lets each address have at most one message waiting. An
 * address is entered in the waiting set before its task is posted and leaves when the task starts
 * or the pool refuses it.
 */
#include "mail/outbox.hpp"

#include "core/log.hpp"
#include "core/text.hpp"

namespace tavrin::mail {

// `config` is kept by reference and must outlive the outbox.
Outbox::Outbox(const Config& config, std::size_t concurrent, std::size_t max_queued)
    : config_(config), pool_("mail", concurrent, max_queued) {}

void Outbox::send(std::string to, std::string subject, std::string html_body,
                  std::function<void(Status)> done) {
    std::string key = to_lower_ascii(to);
    {
        std::lock_guard lk(mu_);
        if (!waiting_.insert(key).second) {
            log::warn(
                "mail: a message to the same address is still waiting; this one was not sent");
            if (done) done(make_error("a message to this address is already waiting to be sent"));
            return;
        }
    }
    bool queued = pool_.post([this, key, to = std::move(to), subject = std::move(subject),
                              body = std::move(html_body), done]() {
        {
            // Sending now: the address may queue its next mail.
            std::lock_guard lk(mu_);
            waiting_.erase(key);
        }
        Status st = config_.Send(to, subject, body);
        if (done) done(std::move(st));
    });
    if (!queued) {
        {
            // The task will never run to erase the key, so without this the address would be
            // refused from now on.
            std::lock_guard lk(mu_);
            waiting_.erase(key);
        }
        log::warn("mail: too many messages waiting; one was not sent");
        if (done) done(make_error("mail queue is full"));
    }
}

}  // namespace tavrin::mail
