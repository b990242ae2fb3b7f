// The project-scoped client, the audit record of the pages' actions and the error answers the
// project routes share.
#include "projects.hpp"

#include <algorithm>

#include "vqn-agent/audit.hpp"
#include "vqn-openstack/identity.hpp"
#include "vqn-openstack/keystone.hpp"

namespace vqn::daemon {

using nalvo::core::fail;

boost::asio::awaitable<Result<std::shared_ptr<openstack::OpenStackClient>>> project_scoped_client(
    openstack::OpenStackClient& client, std::string name) {
    if (client.is_service_mode())
        co_return fail(nalvo::core::Code::InvalidInput, std::string(kMsgVqnsNoManage));
    const auto usable = co_await openstack::list_project_names(client);
    if (std::find(usable.begin(), usable.end(), name) == usable.end()) {
        co_return fail(nalvo::core::Code::Forbidden,
                       std::string(kMsgNotUsablePrefix) + name + std::string(kMsgNotUsableMiddle) +
                           client.base_project_name() + std::string(kMsgNotUsableSuffix));
    }
    openstack::OsCredentials scoped = openstack::rescoped_credentials(client, name);
    openstack::OsCredentials for_sign_in = scoped;
    auto auth = co_await openstack::keystone_authenticate(client.web_client(), std::move(for_sign_in),
                                                          client.runtime());
    if (!auth) co_return std::unexpected(std::move(auth.error()));
    co_return openstack::OpenStackClient::from_auth(client.web_client(), std::move(scoped), std::move(*auth),
                                                    client.runtime(), client.own_timing());
}

void audit_ui_action(const DaemonState& state, std::string action, json params, agent::Risk risk, bool ok) {
    if (!state.audit) return;
    // new_audit_record redacts the params, so the stored line and its hash never hold a secret.
    agent::AuditRecord record =
        agent::new_audit_record(std::move(action), std::move(params), risk, agent::Decision::Approved, ok);
    record = agent::audit_record_with_origin(std::move(record), std::string(kUiActor), std::nullopt);
    (void)state.audit->append(std::move(record));
}

route::Answer error_answer(std::uint16_t status, const Error& error) {
    return route::api_error_response(route::ApiError{status, error.full()});
}

route::Answer error_answer(std::uint16_t status, std::string_view message) {
    return route::api_error_response(route::ApiError{status, std::string(message)});
}

route::Answer no_cloud_answer() {
    return error_answer(503, kMsgNoCloud);
}

}  // namespace vqn::daemon
