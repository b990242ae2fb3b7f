// Task bodies of the kubeconfig and VPN profile commands.
#include "shell/commands/credential_files.hpp"

#include "shell/commands/k8s.hpp"
#include "shell/commands/vpn.hpp"
#include "shell/vqns/command_answer.hpp"

namespace nalvo::shell::commands {

namespace {

// Both bodies run a blocking service call on the runtime's pool and turn its result into a command
// answer, so the coroutine is suspended meanwhile and holds no runtime thread. The installer binds
// them to the dispatcher by name, and both work on one session held by reference.
boost::asio::awaitable<CommandAnswer> kubeconfig(vqns::ServiceSession& session, CommandCall& call) {
    const Args& a = call.args;
    co_return co_await core::blocking(*call.context.runtime, [&] {
        return vqns::vqns_result_to_invoke_result(k8s_kubeconfig_blocking(
            session, a.text("path"), a.text("user"), a.text("group"), a.text("idempotencyKey")));
    });
}

boost::asio::awaitable<CommandAnswer> vpn_peer_config(vqns::ServiceSession& session, CommandCall& call) {
    const Args& a = call.args;
    co_return co_await core::blocking(*call.context.runtime, [&] {
        return vqns::vqns_result_to_invoke_result(vpn_peer_config_blocking(
            session, a.text("path"), a.text("deviceName"), a.text("idempotencyKey")));
    });
}

}  // namespace

// The lambdas hold a reference to the session, so it must outlive the dispatcher and any task
// still running.
void install_credential_file_bodies(Dispatcher& dispatcher, vqns::ServiceSession& session) {
    dispatcher.install("k8s_kubeconfig",
                       TaskBody([&session](CommandCall& call) { return kubeconfig(session, call); }));
    dispatcher.install("vpn_peer_config",
                       TaskBody([&session](CommandCall& call) { return vpn_peer_config(session, call); }));
}

}  // namespace nalvo::shell::commands
