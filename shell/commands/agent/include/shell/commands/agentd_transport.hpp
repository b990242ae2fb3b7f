// The way the local agent daemon's cloud client reaches the service API: back through the shell's
// gate with the signed-in session, so its requests meet the same rules as the pages' requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/runtime.hpp"
#include "shell/vqns/service_session.hpp"
#include "vqn-openstack/vqns.hpp"

namespace nalvo::shell {

class ShellTransport final : public vqn::openstack::VqnsTransport {
public:
    // Both outlive the transport: the session is the program's, the runtime the one it runs on.
    ShellTransport(vqns::ServiceSession& session, core::Runtime& runtime)
        : session_(session), runtime_(runtime) {}

    // One gate call with no target (the cloud base URL) as one job on the blocking pool. A caller
    // that is stopped (a cancelled turn) leaves at once: the job owns what it sends and runs on to
    // its end with its answer dropped, so a request already on its way may still take effect. The
    // gate's refusals and failures come back in the gate's own text.
    [[nodiscard]] boost::asio::awaitable<core::Result<vqn::openstack::TransportReply>> request(
        std::string method, std::string url, std::optional<std::string> body,
        std::optional<std::string> idempotency_key) override;

    // From the current session's access token: the first non-blank of email, preferred_username,
    // name and sub; the roles of "roles" and then "org_roles"; "amr". All empty when signed out.
    [[nodiscard]] vqn::openstack::Principal current_principal() override;

private:
    vqns::ServiceSession& session_;
    core::Runtime& runtime_;
};

}  // namespace nalvo::shell
