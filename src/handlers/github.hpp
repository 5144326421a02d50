// GitHub connection, repository registry and publishing. Every call to
// GitHub runs on the outbound pool and answers through http::later, so no
// request worker waits on GitHub.
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler GitHubOAuthCallbackHandler(app::Services& s);
http::Handler GitHubAuthorizeURLHandler(app::Services& s);
http::Handler GitHubStatusHandler(app::Services& s);
http::Handler GitHubListReposHandler(app::Services& s);
http::Handler GitHubBulkDeleteReposHandler(app::Services& s);
http::Handler GitHubDisconnectHandler(app::Services& s);
http::Handler PublishExamSubmissionsGitHandler(app::Services& s);
http::Handler PublishExamSubmissionsGitPerStudentHandler(app::Services& s);
http::Handler UpdateExamRoomGitSettingsHandler(app::Services& s);

}  // namespace tavrin::handlers
