/*
 * Checks how addresses are normalized for comparison and how their domain is taken out. Both
 * functions trim the ends and lower ASCII letters, and an unusable address gives an empty domain
 * instead of an error.
 */
#include "auth/email.hpp"

#include <gtest/gtest.h>

namespace tavrin::auth {
namespace {

TEST(NormalizeEmail, TrimsSurroundingSpaceAndLowersAsciiLetters) {
    const std::pair<std::string, std::string> cases[] = {
        {"  GiaoVien@Truong.EDU.vn \t\r\n", "giaovien@truong.edu.vn"},
        {"\u00a0gv@truong.vn\u3000", "gv@truong.vn"},  // pasted non-breaking and ideographic spaces
        {"a b@c.d", "a b@c.d"},                        // inner space kept
        {"ÂN@TRƯỜNG.VN", "Ân@trƯỜng.vn"},              // only ASCII letters change case
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(normalizeEmail(in), want) << in;
}

TEST(EmailDomainPart, GivesTheLowercaseDomainOfAnAddressWithExactlyOneAt) {
    const std::pair<std::string, std::string> cases[] = {
        {"  Co.Giao@Truong.EDU.VN  ", "truong.edu.vn"},
        {"a@b@c.vn", ""},
        {"no-at-sign.vn", ""},
        {"ends-with-at@", ""},
        {"@truong.vn", "truong.vn"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(EmailDomainPart(in), want) << in;
}

}  // namespace
}  // namespace tavrin::auth
