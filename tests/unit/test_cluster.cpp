// The pure pieces of the instances' meeting place: the REDIS_URL setting
// and the messages the instances exchange.
#include <gtest/gtest.h>

#include "cluster/message.hpp"
#include "cluster/redis_url.hpp"

using namespace tavrin::cluster;

// A missing port means 6379 and a missing database means 0; a lone trailing slash also means
// database 0. The brackets around an IPv6 address separate its colons from the port's and aren't
// part of the host.
TEST(RedisUrl, AcceptedForms) {
    struct Case {
        const char* url;
        const char* host;
        int port, db;
    } cases[] = {
        {"redis://127.0.0.1", "127.0.0.1", 6379, 0},
        {"redis://cache.school.lan:6380", "cache.school.lan", 6380, 0},
        {"redis://localhost:1/15", "localhost", 1, 15},
        {"redis://localhost:65535/0", "localhost", 65535, 0},
        {"redis://redis/3", "redis", 6379, 3},
        {"redis://redis:6379/", "redis", 6379, 0},
        {"redis://[::1]:7000/2", "::1", 7000, 2},
        {"redis://[fe80::1]", "fe80::1", 6379, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto e = parse_redis_url(c.url);
        ASSERT_TRUE(e) << e.error().message;
        EXPECT_EQ(e->host, c.host);
        EXPECT_EQ(e->port, c.port);
        EXPECT_EQ(e->db, c.db);
    }
    // describe puts the brackets back, since "::1:7000" could not be split into address and port
    // again.
    EXPECT_EQ(describe(*parse_redis_url("redis://[::1]:7000/2")), "[::1]:7000/2");
}

// Ports run from 1 to 65535 and databases from 0 to 15, so 0, 65536 and 16 are just outside. User
// info, query parts and the TLS scheme "rediss" are refused instead of ignored, so a setting can't
// look as if it took effect.
TEST(RedisUrl, RefusedForms) {
    for (const char* url : {
             "",
             "127.0.0.1:6379",
             "http://redis:6379",
             "rediss://redis",
             "redis://",
             "redis://:6379",
             "redis://redis:",
             "redis://redis:0",
             "redis://redis:65536",
             "redis://redis:-1",
             "redis://redis:63a9",
             "redis://redis/16",
             "redis://redis/-1",
             "redis://redis/x",
             "redis://redis/1/2",
             "redis://user:pw@redis",
             "redis://redis?db=1",
             "redis://red is",
             "redis://[::1",
             "redis://[]:6379",
             "redis://[::1]x",
             "redis://[::1]:",
             "redis://[zz::1]",
         }) {
        SCOPED_TRACE(url);
        auto e = parse_redis_url(url);
        ASSERT_FALSE(e);
        // The message has to name the setting, so that whoever reads it knows which variable to
        // correct.
        EXPECT_NE(e.error().message.find("REDIS_URL"), std::string::npos);
    }
}

TEST(ClusterMessage, RoundTripsEveryKind) {
    // Inside the raw literal, \n is a backslash and a letter, as JSON writes it; the real line
    // break is the separate "\n" at the end. Blanks and line breaks in a body must survive,
    // because the body follows the header line unsplit.
    const std::string frame = R"({"event":"teacher:screenshot-stream-frame","data":{"studentId":7,)"
                              R"("imageBuffer":"a b\nc"}})"
                              "\n";
    // The ids include a negative one and 9007199254740993, which is 2^53 + 1 and would change if
    // it went through a double. Key and body are empty in several rows, and those must come back
    // empty.
    Message cases[] = {
        {Kind::frame, "host:12-abc123", 7, "", frame},
        {Kind::subscribe, "h:1-a", 42, "h:1-a/10.0.0.5:51234", ""},
        {Kind::unsubscribe, "h:1-a", 42, "h:1-a/[::1]:9", ""},
        {Kind::stopped, "h:2-b", 42, "", ""},
        {Kind::owner, "h:2-b", 42, "", ""},
        {Kind::replaced, "h:2-b", 42, "", ""},
        {Kind::to_student, "h:2-b", -3, "", "{\"event\":\"chat:message\"}\n"},
        {Kind::to_staff, "h:2-b", 9007199254740993, "", "x"},
        {Kind::policy_changed, "h:2-b", 0, "", ""},
        {Kind::token_changed, "admin:77", 5, "", ""},
        {Kind::today_changed, "h:2-b", 0, "", "5801,5802"},
        {Kind::today_changed, "h:2-b", 581, "", ""},
    };
    for (auto& m : cases) {
        auto text = encode(m);
        // Traces the header line alone, which keeps bodies out of the failure output.
        SCOPED_TRACE(text.substr(0, text.find('\n')));
        auto back = decode(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->kind, m.kind);
        EXPECT_EQ(back->sender, m.sender);
        EXPECT_EQ(back->id, m.id);
        EXPECT_EQ(back->key, m.key);
        EXPECT_EQ(back->body, m.body);
    }
}

// The header is one line of blank-separated fields and must end in a line break even when no body
// follows. The sender can't be empty and the id must be a number. "sub" needs a key after the id,
// whereas "frame" takes none, so a missing or surplus field spoils the message. Kind names are
// case-sensitive.
TEST(ClusterMessage, MalformedTextIsIgnored) {
    for (const char* text : {
             "",
             "frame h:1 7",
             "nope h:1 7\n",
             "frame  7\n",
             "frame h:1\n",
             "frame h:1 x\n",
             "frame h:1 7 extra\n",
             "sub h:1 7\n",
             "sub h:1 7 k extra\n",
             "FRAME h:1 7\n",
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decode(text));
    }
}

// A key is the instance's name, a slash and the peer's address, and the name is what precedes the
// slash. An address without a slash names no instance and gives an empty text.
TEST(ClusterMessage, InstanceOfATeacherKey) {
    EXPECT_EQ(instance_of_key("lab-3:4242-0a1b2c/10.0.0.5:51234"), "lab-3:4242-0a1b2c");
    EXPECT_EQ(instance_of_key("10.0.0.5:51234"), "");
}
