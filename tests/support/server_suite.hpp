// A fixture that shares one server among the tests of a suite. A server that
// fails to start fails every test of the suite rather than skipping it.
// The suite supplies `static ServerOptions options()` and
// `static void prepare(ServerProcess&)` (accounts, tokens).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

namespace tavrin::test {

template <class Suite>
class ServerSuite : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!test_db()) return;
        try {
            server_ = std::make_unique<ServerProcess>(Suite::options());
            Suite::prepare(*server_);
        } catch (const std::exception& e) {
            startup_error_ = e.what();
        }
    }
    static void TearDownTestSuite() { server_.reset(); }
    void SetUp() override {
        TAVRIN_REQUIRE_DB();
        ASSERT_TRUE(server_ && startup_error_.empty()) << startup_error_;
    }

    // A client of the suite's server, sending `token` when one is given.
    static Client client(const std::string& token = {}) {
        Client c(server_->base_url());
        if (!token.empty()) c.set_token(token);
        return c;
    }

    static inline std::unique_ptr<ServerProcess> server_;
    static inline std::string startup_error_;
};

}  // namespace tavrin::test
