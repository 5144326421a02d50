// multipart/form-data bodies for tests of the upload routes, with the one
// boundary that kMultipart announces.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::test {

inline const std::vector<std::pair<std::string, std::string>> kMultipart = {
    {"Content-Type", "multipart/form-data; boundary=b0undary"}};

// Text fields, then files given as {field, file name, content}.
std::string form(const std::vector<std::pair<std::string, std::string>>& values,
                 const std::vector<std::array<std::string, 3>>& files);

}  // namespace tavrin::test
