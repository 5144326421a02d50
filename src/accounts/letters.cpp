/*
 * Builds the subject and HTML body of two Vietnamese account mails and returns them as values;
 * sending is left to the caller.
 */
#include "accounts/letters.hpp"

#include <fmt/format.h>

namespace tavrin::accounts {

Letter account_created_letter(std::string_view email, std::string_view temporary_password) {
    return {"Tavrin — Mật khẩu truy cập",
            fmt::format("<p>Xin chào,</p><p>Tài khoản Tavrin Management đã được tạo.</p>\n"
                        "<p><strong>Email:</strong> {}<br/><strong>Mật khẩu tạm:</strong> {}</p>\n"
                        "<p>Đăng nhập và đổi mật khẩu ngay lần đầu.</p>",
                        email, temporary_password)};
}

Letter reset_code_letter(std::string_view code) {
    // The two hours named in the body are literal text, so they must change together with
    // kResetCodeLifetime in staff_accounts.cpp.
    return {"Tavrin — Đặt lại mật khẩu",
            fmt::format("<p>Đặt lại mật khẩu Tavrin.</p>\n"
                        "<p>Mã đặt lại (hiệu lực 2 giờ): <strong>{}</strong></p>\n"
                        "<p>Nhập mã này trên màn hình đặt lại mật khẩu.</p>",
                        code)};
}

}  // namespace tavrin::accounts
