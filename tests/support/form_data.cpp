/*
 * Writes each text field, then each file, as a part opened by the boundary line, and ends with the
 * closing delimiter.
 */
#include "support/form_data.hpp"

namespace tavrin::test {

// Names and contents go in unescaped, so they must not contain the boundary line.
std::string form(const std::vector<std::pair<std::string, std::string>>& values,
                 const std::vector<std::array<std::string, 3>>& files) {
    std::string out;
    for (auto& [k, v] : values)
        out +=
            "--b0undary\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    for (auto& [field, name, content] : files)
        out += "--b0undary\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
               name + "\"\r\n\r\n" + content + "\r\n";
    return out + "--b0undary--\r\n";
}

}  // namespace tavrin::test
