// Task bodies of the kubeconfig and VPN profile commands.
#include "shell/commands/credential_files.hpp"

#include "shell/commands/k8s.hpp"
#include "shell/commands/vpn.hpp"
#include "shell/vqns/command_answer.hpp"

namespace nalvo::shell::commands {

namespace {

// Named job objects rather than lambdas made inside the co_await: g++ 12 mishandles those.
struct KubeconfigJob {
    CommandCall* call;
    CommandAnswer operator()() const {
        const Args& a = call->args;
        return vqns::vqns_result_to_invoke_result(k8s_kubeconfig_blocking(
            a.text("path"), a.text("user"), a.text("group"), a.text("idempotencyKey")));
    }
};

struct VpnPeerJob {
    CommandCall* call;
    CommandAnswer operator()() const {
        const Args& a = call->args;
        return vqns::vqns_result_to_invoke_result(
            vpn_peer_config_blocking(a.text("path"), a.text("deviceName"), a.text("idempotencyKey")));
    }
};

template <class Job>
boost::asio::awaitable<CommandAnswer> run_job(CommandCall& call) {
    core::Runtime& runtime = call.context.runtime ? *call.context.runtime : core::Runtime::global();
    Job job{&call};
    CommandAnswer answer = co_await runtime.run_blocking(std::move(job));
    co_return answer;
}

}  // namespace

void install_credential_file_bodies(Dispatcher& dispatcher) {
    dispatcher.set_body("k8s_kubeconfig", TaskBody(&run_job<KubeconfigJob>));
    dispatcher.set_body("vpn_peer_config", TaskBody(&run_job<VpnPeerJob>));
}

}  // namespace nalvo::shell::commands
