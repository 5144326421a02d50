#include <gtest/gtest.h>

#include "accounts/staff_accounts.hpp"

namespace tavrin::accounts {
namespace {

TEST(AccountAddresses, ProvisionAcceptsAnyTextWithAnAtWhileTheCommandWantsOneAddress) {
    struct Case {
        const char* email;  // already normalised
        bool provision, command;
    };
    const Case cases[] = {
        {"gv@truong.edu.vn", true, true},
        {"trần@trường.vn", true, true},  // letters outside ASCII are fine
        {"", false, false},
        {"no-at-sign", false, false},
        {"@truong.vn", true, false},      // no mailbox
        {"gv@", true, false},             // no domain
        {"a@b@truong.vn", true, false},   // two "@"
        {"a b@truong.vn", true, false},   // a blank inside
        {"a\tb@truong.vn", true, false},  // a control character inside
        {"@", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_accepted_address(c.email), c.provision) << c.email;
        EXPECT_EQ(is_well_formed_address(c.email), c.command) << c.email;
    }
}

}  // namespace
}  // namespace tavrin::accounts
