#include "mail/outbox.hpp"

#include "core/log.hpp"

namespace tavrin::mail {

Outbox::Outbox(const Config& config, std::size_t concurrent, std::size_t max_queued)
    : config_(config), pool_("mail", concurrent, max_queued) {}

void Outbox::send(std::string to, std::string subject, std::string html_body,
                  std::function<void(Status)> done) {
    bool queued = pool_.post([this, to = std::move(to), subject = std::move(subject),
                              body = std::move(html_body), done]() {
        Status st = config_.Send(to, subject, body);
        if (done) done(std::move(st));
    });
    if (!queued) {
        log::warn("mail: too many messages waiting; one was not sent");
        if (done) done(make_error("mail queue is full"));
    }
}

}  // namespace tavrin::mail
