// Holder names: the process id and the random suffix survive any host name,
// and room is left for a claim's number within the 64-character column.
#include <gtest/gtest.h>

#include <string>

#include "lease/lease.hpp"

TEST(LeaseHolder, HostIsCutNeverThePidOrTheSuffix) {
    const std::string long_host(100, 'h');
    struct Case {
        std::string host;
        long pid;
        std::string want;
    } cases[] = {
        {"lab-1", 4242, "lab-1:4242/0badcafe"},
        {"", 1, ":1/0badcafe"},
        {long_host, 1, std::string(41, 'h') + ":1/0badcafe"},
        {long_host, 4194304, std::string(35, 'h') + ":4194304/0badcafe"},
    };
    for (const auto& c : cases) {
        auto got = tavrin::lease::compose_holder(c.host, c.pid, "0badcafe");
        EXPECT_EQ(got, c.want) << c.host.size() << " " << c.pid;
        EXPECT_LE(got.size() + std::string("#99999999999").size(), 64u);
    }
}
