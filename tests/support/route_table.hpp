// The server's real route table, registered into an App that never serves,
// for checks of the table itself (which routes exist, which need a token).
// The services are real objects that are never used: building a handler
// only keeps a reference.
#pragma once

#include <memory>

#include "http/app.hpp"

namespace tavrin::test {

class RouteTable {
  public:
    RouteTable();
    ~RouteTable();
    RouteTable(const RouteTable&) = delete;
    RouteTable& operator=(const RouteTable&) = delete;

    const http::App& app() const;

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace tavrin::test
