// The two commands that write a credential file into the Downloads folder: the kubeconfig and the
// VPN peer profile.
#pragma once

#include "shell/dispatcher.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell::commands {

// Sets the task bodies of `k8s_kubeconfig` and `vpn_peer_config`; each runs its whole work on the
// blocking pool and answers the VqnsResponse record or the error text.
void install_credential_file_bodies(Dispatcher& dispatcher, vqns::ServiceSession& session);

}  // namespace nalvo::shell::commands
