// Puts the built command bodies into the dispatcher: the application, evidence and sign-in
// families. Commands of work not yet built keep the dispatcher's "not available" answer.
#pragma once

#include "platform/web_view_ops.hpp"
#include "shell/commands/app.hpp"
#include "shell/dispatcher.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell {

void install_command_bodies(Dispatcher& dispatcher, platform::WebViewOps& web_views,
                            vqns::ServiceSession& session);

}  // namespace nalvo::shell
