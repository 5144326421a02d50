// The two mails staff accounts send: the temporary password of a new
// account and a password-reset code.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::accounts {

struct Letter {
    std::string subject;
    std::string html_body;
};

Letter account_created_letter(std::string_view email, std::string_view temporary_password);
Letter reset_code_letter(std::string_view code);

}  // namespace tavrin::accounts
