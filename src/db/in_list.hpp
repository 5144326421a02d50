// Reads of many keys in one statement. A list of keys is padded to the next
// power of two, so that a handful of prepared statements serve every batch
// size; the padding repeats the last key, which selects nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "db/database.hpp"
#include "db/value.hpp"

namespace tavrin::db {

class InListStatements {
  public:
    // `make(n)` writes the statement for n keys; lists up to `max_keys`
    // keys (rounded up to a power of two) are served.
    InListStatements(std::size_t max_keys, const std::function<std::string(std::size_t)>& make);

    std::size_t max_keys() const { return std::size_t{1} << (sql_.size() - 1); }
    // The statement for `keys` keys (1..max_keys) and how many it takes:
    // key i of the padded list is key min(i, keys - 1).
    struct Pick {
        const std::string& sql;
        std::size_t slots;
    };
    Pick pick(std::size_t keys) const;

    // Runs the statement for `keys` (padded) and groups its rows by their
    // first column, the key, which is taken off each row.
    using Grouped = std::unordered_map<std::int64_t, std::vector<std::vector<Value>>>;
    Result<Grouped> read_grouped(Database& db, const std::vector<std::int64_t>& keys) const;

  private:
    std::vector<std::string> sql_;  // for 1, 2, 4, ... keys
};

// The keys padded to `slots` (a Pick's), after what `params` holds.
void append_padded(Params& params, const std::vector<std::int64_t>& keys, std::size_t slots);

// `n` copies of `item` joined by ", ": "(?, ?), (?, ?)".
std::string repeated(std::string_view item, std::size_t n);

}  // namespace tavrin::db
