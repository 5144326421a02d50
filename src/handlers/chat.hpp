// Chat endpoints: four for staff behind the guard, three for the student
// agent. Rules and storage live in chat/; a sent message is pushed live.
#pragma once

#include "app/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler SearchChatStudentsHandler(app::Services& s);
http::Handler ListChatConversationsHandler(app::Services& s);
http::Handler ListChatMessagesHandler(app::Services& s);
http::Handler SendChatMessageHandler(app::Services& s);
http::Handler StudentListChatHandler(app::Services& s);
http::Handler StudentSendChatHandler(app::Services& s);
http::Handler StudentListChatConversationsHandler(app::Services& s);

}  // namespace tavrin::handlers
