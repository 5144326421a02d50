// A refusal is a value: the status and text the caller answers with.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace tavrin::exams {

struct Refusal {
    int status = 400;
    std::string message;
    std::vector<std::string> issues;  // publish checks that failed
};

template <class T>
using Outcome = std::variant<T, Refusal>;

inline Refusal refuse(int status, std::string message) {
    return Refusal{status, std::move(message), {}};
}

}  // namespace tavrin::exams
