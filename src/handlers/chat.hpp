// Chat endpoints: four for staff behind the guard, three for the student
// agent. Rules and storage live in chat/; a sent message is pushed live.
#pragma once

#include "handlers/services.hpp"
#include "http/router.hpp"

namespace tavrin::handlers {

http::Handler SearchChatStudentsHandler(Services& s);
http::Handler ListChatConversationsHandler(Services& s);
http::Handler ListChatMessagesHandler(Services& s);
http::Handler SendChatMessageHandler(Services& s);
http::Handler StudentListChatHandler(Services& s);
http::Handler StudentSendChatHandler(Services& s);
http::Handler StudentListChatConversationsHandler(Services& s);

}  // namespace tavrin::handlers
