// The loopback stand-in for outside HTTP services answers scripted routes and
// records what it was sent; later suites rely on both.
#include <gtest/gtest.h>

#include "support/fake_http.hpp"
#include "support/http_client.hpp"

using namespace tavrin::test;

TEST(FakeHttp, AnswersScriptedRoutesAndRecordsRequests) {
    FakeHttp peer;
    // The route is matched by path alone, so the call with "?x=1" reaches it, while the record
    // keeps the query in target.
    peer.on("POST", "/api/login", [](const RecordedRequest& r) {
        Reply reply;
        reply.status = r.header("Authorization") == "Bearer t" ? 200 : 401;
        reply.body = R"({"seen":)" + std::to_string(r.body.size()) + "}";
        return reply;
    });
    Client c(peer.base_url());
    c.set_token("t");
    auto ok = c.post_json("/api/login?x=1", R"({"a":1})");
    EXPECT_EQ(ok.status, 200);
    // The body {"a":1} is seven bytes long.
    EXPECT_EQ(ok.body, R"({"seen":7})");
    // A path without a script gets 404 and is still recorded, which makes it the second request
    // below.
    EXPECT_EQ(Client(peer.base_url()).get("/other").status, 404);

    auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/login?x=1");
    EXPECT_EQ(seen[0].path, "/api/login");
    EXPECT_EQ(seen[0].body, R"({"a":1})");
    // Header names are looked up without regard to case.
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[1].path, "/other");
}
