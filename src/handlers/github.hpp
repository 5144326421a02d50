// GitHub connection, repository registry and publishing. Every call to
// GitHub runs on the outbound pool and answers through http::later, so no
// request worker waits on GitHub.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler GitHubOAuthCallbackHandler(Services& s);
http::Handler GitHubAuthorizeURLHandler(Services& s);
http::Handler GitHubStatusHandler(Services& s);
http::Handler GitHubListReposHandler(Services& s);
http::Handler GitHubBulkDeleteReposHandler(Services& s);
http::Handler GitHubDisconnectHandler(Services& s);
http::Handler PublishExamSubmissionsGitHandler(Services& s);
http::Handler PublishExamSubmissionsGitPerStudentHandler(Services& s);
http::Handler UpdateExamRoomGitSettingsHandler(Services& s);

}  // namespace tavrin::handlers
