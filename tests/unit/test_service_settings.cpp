// Settings a packaged service depends on: the JWT_SECRET credential that
// systemd hands over in $CREDENTIALS_DIRECTORY, and the landing page's place.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "support/test_env.hpp"
#include "unit/fixtures/scoped_env.hpp"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

// The optionals keep "not set" apart from "set but empty", for the variable as well as for the
// file.
struct CredentialCase {
    const char* what;
    std::optional<std::string> env_secret;  // JWT_SECRET before start-up
    std::optional<std::string> file;        // the credential's contents; none: no file
    bool with_directory;                    // CREDENTIALS_DIRECTORY set
    std::string expected;                   // JWT_SECRET afterwards
};

}  // namespace

TEST(ServiceSettings, JwtSecretComesFromTheCredentialOnlyWhenUnset) {
    const CredentialCase cases[] = {
        {"credential fills an unset secret", std::nullopt, "s3cret\n", true, "s3cret"},
        {"an empty variable counts as unset", "", "s3cret", true, "s3cret"},
        {"trailing line breaks are not part of the key", std::nullopt, "k e y\r\n\n", true,
         "k e y"},
        {"inner bytes are kept", std::nullopt, "a\nb", true, "a\nb"},
        {"the environment wins", "from-env", "s3cret", true, "from-env"},
        {"no credential file", std::nullopt, std::nullopt, true, ""},
        {"no credentials directory", std::nullopt, "s3cret", false, ""},
        {"an empty credential leaves it unset", std::nullopt, "\n", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each row, so that one row's credential cannot be found by the next.
        auto dir = test::make_temp_dir("creds");
        // Binary mode keeps the line breaks as written, and the temporary stream closes at the end
        // of the statement, before the credential is read.
        if (c.file) std::ofstream(fs::path(dir) / "jwt_secret", std::ios::binary) << *c.file;
        test::ScopedEnv secret("JWT_SECRET", c.env_secret);
        test::ScopedEnv creds("CREDENTIALS_DIRECTORY",
                              c.with_directory ? std::optional<std::string>(dir) : std::nullopt);
        // A missing file or directory is no error; the secret just stays empty.
        EXPECT_TRUE(settings::load_credentials().ok());
        EXPECT_EQ(settings::jwt_secret(), c.expected);
        fs::remove_all(dir);
    }
}

TEST(ServiceSettings, AnUnreadableCredentialStopsStartUp) {
    auto dir = test::make_temp_dir("creds");
    fs::create_directory(fs::path(dir) / "jwt_secret");  // exists, but is no file to read
    test::ScopedEnv secret("JWT_SECRET", std::nullopt);
    test::ScopedEnv creds("CREDENTIALS_DIRECTORY", dir);
    auto st = settings::load_credentials();
    // A credential that exists but cannot be read is reported, unlike a missing one, so that a
    // service does not start without the key it was given.
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(settings::jwt_secret(), "");
    fs::remove_all(dir);
}

TEST(ServiceSettings, LandingDirDefaultsToTheCheckoutLayout) {
    {
        // The inner block ends this override before the next one begins, so the two do not
        // overlap.
        test::ScopedEnv unset("LANDING_DIR", std::nullopt);
        EXPECT_EQ(settings::landing_dir(), "../landing_page");
    }
    test::ScopedEnv set("LANDING_DIR", "/usr/share/tavrin-server");
    EXPECT_EQ(settings::landing_dir(), "/usr/share/tavrin-server");
}
