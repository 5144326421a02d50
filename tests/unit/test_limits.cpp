// Limits that protect the server from its clients: fixed-window throttles,
// the body memory budget (and decoding that draws on it), the rule for
// tokens issued before a password change, and one waiting mail per address.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "accounts/access.hpp"
#include "core/memory_budget.hpp"
#include "core/rate_limit.hpp"
#include "http/json_body.hpp"
#include "mail/outbox.hpp"
#include "support/smtp_fake.hpp"

using namespace tavrin;
using namespace std::chrono_literals;

TEST(RateLimiter, CountsPerKeyInFixedWindows) {
    RateLimiter l(2, 10s);
    auto t0 = RateLimiter::Clock::time_point{} + 1000s;
    EXPECT_EQ(l.take("a", t0), 0s);
    EXPECT_EQ(l.take("a", t0 + 1s), 0s);
    // Third in the window: refused, uncounted, with the rest of the window.
    EXPECT_EQ(l.take("a", t0 + 4s), 6s);
    EXPECT_EQ(l.wait_for("a", t0 + 9s), 1s);
    EXPECT_EQ(l.take("b", t0 + 4s), 0s);  // keys are independent
    // The window ends at its start plus its length, not at the last event.
    EXPECT_EQ(l.take("a", t0 + 10s), 0s);
    l.add("a", t0 + 11s);
    EXPECT_GT(l.wait_for("a", t0 + 11s), 0s);
    l.forget("a");
    EXPECT_EQ(l.wait_for("a", t0 + 11s), 0s);
}

TEST(RateLimiter, ZeroLimitIsOffAndTheTableIsBounded) {
    RateLimiter off(0, 10s);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(off.take("a"), 0s);
    EXPECT_EQ(off.keys(), 0u);

    RateLimiter l(1, 60s, 3);
    auto t0 = RateLimiter::Clock::time_point{} + 1000s;
    for (auto k : {"a", "b", "c", "d"}) l.add(k, t0);
    EXPECT_EQ(l.keys(), 3u);
    // The oldest key went to make room.
    EXPECT_EQ(l.wait_for("a", t0), 0s);
    EXPECT_GT(l.wait_for("d", t0), 0s);
    EXPECT_EQ(retry_after_seconds(1500ms), 2);
    EXPECT_EQ(retry_after_seconds(0s), 1);
}

TEST(MemoryBudget, TakesWhatFitsAndWaitsForRoom) {
    MemoryBudget b(100);
    EXPECT_TRUE(b.try_take(60));
    EXPECT_FALSE(b.try_take(41));
    EXPECT_FALSE(b.take_until(101, std::chrono::steady_clock::now() + 10s));  // never fits
    {
        auto lease = b.lease(40);
        EXPECT_TRUE(lease);
        EXPECT_EQ(b.in_use(), 100u);
        EXPECT_FALSE(b.lease(1));
    }
    EXPECT_EQ(b.in_use(), 60u);
    EXPECT_FALSE(b.take_until(50, std::chrono::steady_clock::now() + 50ms));
    auto waiter = std::async(std::launch::async, [&] {
        return b.take_until(50, std::chrono::steady_clock::now() + 10s);
    });
    std::this_thread::sleep_for(50ms);
    b.give_back(60);
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(b.in_use(), 50u);
}

TEST(JsonBodyBudget, DecodingDrawsOnTheBudgetAndGivesItBack) {
    MemoryBudget b(8 << 20);
    std::string text = R"({"email":"a@b.c","list":[1,2,3]})";
    {
        auto body = http::JsonBody::parse_text(text, &b);
        ASSERT_TRUE(body);
        EXPECT_GT(b.in_use(), 0u);  // the decoded value holds its share
    }
    EXPECT_EQ(b.in_use(), 0u);
    // Decoding that would need more than the whole budget is an invalid body.
    std::string wide = "[" + std::string(1 << 20, '0');
    for (std::size_t i = 2; i < wide.size(); i += 2) wide[i] = ',';
    wide += "]";
    MemoryBudget small(1 << 20);
    EXPECT_FALSE(http::JsonBody::parse_text(wide, &small));
    EXPECT_EQ(small.in_use(), 0u);
}

TEST(JsonBodyBudget, AFullBudgetMakesDecodingWaitThenGiveUp) {
    MemoryBudget b(1 << 20);
    ASSERT_TRUE(b.try_take(1 << 20));
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(http::JsonBody::parse_text(R"({"a":1})", &b), http::BodyMemoryBusy);
    EXPECT_GE(std::chrono::steady_clock::now() - started, http::JsonBody::kBudgetWait);
    // Room given back during the wait lets it go on.
    auto later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(100ms);
        b.give_back(1 << 20);
    });
    EXPECT_TRUE(http::JsonBody::parse_text(R"({"a":1})", &b));
    later.get();
}

TEST(TokenPolicy, TokensFromBeforeTheLatestPasswordChangeAreRefused) {
    using accounts::TokenPolicy;
    struct Case {
        std::optional<TokenPolicy> account;
        std::optional<std::int64_t> iat;
        bool allowed;
    };
    const Case cases[] = {
        {std::nullopt, 100, false},                      // deleted
        {TokenPolicy{false, std::nullopt}, 100, false},  // locked
        {TokenPolicy{true, std::nullopt}, 100, true},    // never changed
        {TokenPolicy{true, std::nullopt}, std::nullopt, true},
        {TokenPolicy{true, 100}, 99, false},  // the second before
        {TokenPolicy{true, 100}, 100, true},  // the change's own token
        {TokenPolicy{true, 100}, 101, true},
        {TokenPolicy{true, 100}, std::nullopt, false},
        {TokenPolicy{false, 100}, 101, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(accounts::may_use_token(c.account, c.iat), c.allowed)
            << (c.account ? (c.account->active ? "active" : "locked") : "missing") << " iat "
            << c.iat.value_or(-1);
}

TEST(MailOutbox, OneAddressHoldsAtMostOneWaitingMail) {
    std::optional<std::string> refused;
    std::atomic<int> later_outcomes{0};
    auto smtp = std::make_unique<test::SmtpFake>();
    smtp->set_stall(true);
    mail::Config config;
    config.host = "127.0.0.1";
    config.port = std::to_string(smtp->port());
    config.user = "mailer@school.edu.vn";
    config.password = "smtp-pass";
    mail::Outbox outbox(config, 1, 100);
    // The only sending thread hangs in a dialogue with the stalled server.
    outbox.send("first@school.edu.vn", "s", "b", [&](Status) { ++later_outcomes; });
    ASSERT_TRUE(smtp->wait_for_connections(1, 5s));
    outbox.send("a@school.edu.vn", "s", "b", [&](Status) { ++later_outcomes; });
    // The same address again (in any case) is refused at once.
    outbox.send("A@School.edu.vn", "s", "b", [&](Status st) {
        if (!st) refused = st.error().message;
    });
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("already waiting"), std::string::npos) << *refused;
    // Other addresses still queue.
    outbox.send("b@school.edu.vn", "s", "b", [&](Status) { ++later_outcomes; });
    EXPECT_EQ(later_outcomes.load(), 0);
    // The server goes away: the stalled dialogue fails and the queue drains.
    smtp.reset();
}
