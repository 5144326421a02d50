// Leases between holders on the throwaway database: contention, hand-over
// at expiry, releases by the wrong holder, a crowd racing for one name, and
// the held lease that extends itself while its work runs.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "app/ticker.hpp"
#include "db/value.hpp"
#include "lease/lease.hpp"
#include "support/test_database.hpp"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

class Leases : public ::testing::Test {
  protected:
    void SetUp() override {
        TAVRIN_REQUIRE_DB();
        db_ = fresh_database();
    }

    bool acquire(const std::string& name, const std::string& holder,
                 std::chrono::milliseconds ttl = 60s) {
        auto r = lease::try_acquire(*db_, name, holder, ttl);
        EXPECT_TRUE(r) << r.error().message;
        return r && *r;
    }
    bool release(const std::string& name, const std::string& holder) {
        auto r = lease::release(*db_, name, holder);
        EXPECT_TRUE(r) << r.error().message;
        return r && *r;
    }
    std::string holder_of(const std::string& name) {
        auto r = db_->query("SELECT holder FROM leases WHERE name = ?", {name});
        EXPECT_TRUE(r);
        return r && !r->empty() ? db::as_string(r->rows[0][0]) : "";
    }

    std::unique_ptr<db::Database> db_;
};

TEST_F(Leases, OneHolderAtATimeUntilReleaseOrExpiry) {
    EXPECT_TRUE(acquire("ticker", "a"));
    EXPECT_FALSE(acquire("ticker", "b"));
    EXPECT_TRUE(acquire("ticker", "a")) << "the holder renews";
    EXPECT_TRUE(acquire("other", "b")) << "names are independent";

    // Someone else's release does nothing.
    EXPECT_FALSE(release("ticker", "b"));
    EXPECT_EQ(holder_of("ticker"), "a");
    EXPECT_FALSE(acquire("ticker", "b"));

    // The holder's release hands over at once.
    EXPECT_TRUE(release("ticker", "a"));
    EXPECT_TRUE(acquire("ticker", "b"));
    EXPECT_FALSE(release("ticker", "a"));

    // A lease that is not renewed ends; the former holder cannot renew it
    // once another holder took it.
    EXPECT_TRUE(acquire("short", "a", 300ms));
    EXPECT_FALSE(acquire("short", "b", 300ms));
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(acquire("short", "b", 60s));
    EXPECT_FALSE(acquire("short", "a"));
    EXPECT_EQ(holder_of("short"), "b");
    // A renewal moves the expiry later, never earlier than the last one.
    EXPECT_TRUE(acquire("short", "b", 60s));
}

TEST_F(Leases, ExpiryIsJudgedByTheDatabaseClock) {
    // An expiry far in the past or future, whatever this host's clock says.
    ASSERT_TRUE(
        db_->exec("INSERT INTO leases VALUES ('past', 'a', NOW(6) - INTERVAL 1 SECOND), "
                  "('future', 'a', NOW(6) + INTERVAL 1 HOUR)"));
    EXPECT_TRUE(acquire("past", "b"));
    EXPECT_FALSE(acquire("future", "b"));
    auto left = db_->query(
        "SELECT TIMESTAMPDIFF(SECOND, NOW(6), expires_at) FROM leases WHERE name = 'past'");
    ASSERT_TRUE(left);
    EXPECT_NEAR(static_cast<double>(db::as_int(left->rows[0][0])), 60.0, 2.0);
}

TEST_F(Leases, TakingOverAnExpiredLeaseHoldsInEveryAssignmentMode) {
    // Whether the server applies an update's assignments left to right or
    // all at once must not change who holds the lease, nor until when.
    for (const char* mode : {"", ",SIMULTANEOUS_ASSIGNMENT"}) {
        auto lease = db_->acquire();
        ASSERT_TRUE(lease);
        db::Connection& c = **lease;
        ASSERT_TRUE(
            c.exec_text(std::string("SET SESSION sql_mode = CONCAT(@@sql_mode, '") + mode + "')"));
        ASSERT_TRUE(c.exec("DELETE FROM leases"));
        ASSERT_TRUE(c.exec("INSERT INTO leases VALUES ('t', 'old', NOW(6) - INTERVAL 1 SECOND)"));
        auto took = lease::try_acquire(c, "t", "new", 60s);
        ASSERT_TRUE(took) << mode;
        EXPECT_TRUE(*took) << mode;
        auto row = c.query(
            "SELECT holder, TIMESTAMPDIFF(SECOND, NOW(6), expires_at) FROM leases WHERE name = "
            "'t'");
        ASSERT_TRUE(row);
        EXPECT_EQ(db::as_string(row->rows.at(0).at(0)), "new") << mode;
        EXPECT_GE(db::as_int(row->rows.at(0).at(1)), 58) << mode;
        auto other = lease::try_acquire(c, "t", "old", 60s);
        ASSERT_TRUE(other);
        EXPECT_FALSE(*other) << mode;
        ASSERT_TRUE(c.exec_text("SET SESSION sql_mode = DEFAULT"));
    }
}

TEST_F(Leases, ACrowdRacingForOneNameGivesExactlyOneHolder) {
    constexpr int kThreads = 12;
    constexpr int kRounds = 15;
    db::Options o = db_->options();
    o.max_open = kThreads;
    db::Database pool(o);
    for (int round = 0; round < kRounds; ++round) {
        const std::string name = "race" + std::to_string(round);
        // Odd rounds race for a lease that has just expired, even rounds
        // for a name never taken.
        if (round % 2 == 1) {
            ASSERT_TRUE(db_->exec("INSERT INTO leases VALUES (?, 'gone', NOW(6))", {name}));
        }
        std::atomic<int> winners{0}, errors{0};
        std::barrier start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                auto r = lease::try_acquire(pool, name, "h" + std::to_string(t), 60s);
                if (!r) {
                    ++errors;  // a deadlock victim takes nothing
                } else if (*r) {
                    ++winners;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(winners.load(), 1) << name << " (" << errors.load() << " errors)";
        auto holder = holder_of(name);
        EXPECT_EQ(holder.rfind('h', 0), 0u) << holder;
    }
}

TEST_F(Leases, AHeldLeaseOutlivesItsTimeToLiveAndEndsWithItsOwner) {
    auto taken = lease::Held::take(*db_, "publish:room:1", "a", 300ms);
    ASSERT_TRUE(taken);
    ASSERT_TRUE(*taken);
    auto busy = lease::Held::take(*db_, "publish:room:1", "b", 300ms);
    ASSERT_TRUE(busy);
    EXPECT_FALSE(*busy);

    // Three times its time to live later, still held: it was extended.
    std::this_thread::sleep_for(900ms);
    EXPECT_FALSE(acquire("publish:room:1", "b", 300ms));
    EXPECT_FALSE((*taken)->lost());

    taken->reset();
    EXPECT_EQ(holder_of("publish:room:1"), "") << "the owner's end gives it up";
    EXPECT_TRUE(acquire("publish:room:1", "b", 300ms));
}

TEST_F(Leases, AHeldLeaseTakenOverAfterExpiryIsLostAndNotReleased) {
    auto taken = lease::Held::take(*db_, "sync:classes", "a", 600ms);
    ASSERT_TRUE(taken && *taken);
    // As if the database had been out of reach: the row expires under it.
    ASSERT_TRUE(db_->exec("UPDATE leases SET expires_at = NOW(6) - INTERVAL 1 SECOND"));
    EXPECT_TRUE(acquire("sync:classes", "b"));
    for (int i = 0; i < 50 && !(*taken)->lost(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE((*taken)->lost());
    taken->reset();
    EXPECT_EQ(holder_of("sync:classes"), "b");
}

TEST_F(Leases, TickedWorkRunsOnTheHolderOnlyAndSkipsWhenTheLeaseCannotBeAsked) {
    int ran_a = 0, ran_b = 0;
    app::LeasedWork a(*db_, "ticker", "a", 60s, [&] { ++ran_a; });
    app::LeasedWork b(*db_, "ticker", "b", 60s, [&] { ++ran_b; });
    EXPECT_TRUE(a.tick());
    EXPECT_FALSE(b.tick());
    EXPECT_TRUE(a.tick());
    EXPECT_EQ(ran_a, 2);
    EXPECT_EQ(ran_b, 0);
    EXPECT_TRUE(a.holding());
    EXPECT_FALSE(b.holding());

    // Given up at shutdown: the other takes over at its next tick.
    a.release();
    EXPECT_FALSE(a.holding());
    EXPECT_TRUE(b.tick());
    EXPECT_EQ(ran_b, 1);

    // A database out of reach: no work, and not holding.
    db::Options gone = db_->options();
    gone.port = 1;
    gone.io_timeout = 1s;
    db::Database unreachable(gone);
    int ran_c = 0;
    app::LeasedWork c(unreachable, "ticker", "b", 60s, [&] { ++ran_c; });
    EXPECT_FALSE(c.tick());
    EXPECT_EQ(ran_c, 0);
    EXPECT_FALSE(c.holding());
}

// A run longer than the lease's time to live keeps the lease: another
// instance ticking meanwhile does not start the same work beside it, and
// the holder keeps it after the run for its next tick.
TEST_F(Leases, TickedWorkLongerThanTheLeaseKeepsIt) {
    std::atomic<int> running{0}, overlapped{0};
    auto work = [&] {
        if (running.fetch_add(1) > 0) ++overlapped;
        std::this_thread::sleep_for(1s);
        running.fetch_sub(1);
    };
    app::LeasedWork a(*db_, "ticker", "a", 300ms, work);
    app::LeasedWork b(*db_, "ticker", "b", 300ms, work);
    std::jthread long_run([&] { EXPECT_TRUE(a.tick()); });
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(b.tick()) << "tick " << i << " during the holder's run";
        std::this_thread::sleep_for(200ms);
    }
    long_run.join();
    EXPECT_EQ(overlapped.load(), 0);
    EXPECT_EQ(holder_of("ticker"), "a") << "kept for the holder's next tick";
    EXPECT_FALSE(b.tick());
}

TEST(LeaseHolders, ClaimsOfOneProcessDifferAndFitTheColumn) {
    EXPECT_NE(lease::claim_holder(), lease::claim_holder());
    EXPECT_EQ(lease::claim_holder().rfind(lease::process_holder() + "#", 0), 0u);
    EXPECT_LE(lease::process_holder().size(), 52u);
}

}  // namespace
