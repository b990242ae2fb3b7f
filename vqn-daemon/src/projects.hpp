// What the project routes and the overview share: a cloud client scoped to one usable project, the
// audit record of an action taken from the pages, and the error answers built from a failure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "vqn-agent/tool.hpp"
#include "vqn-daemon/daemon.hpp"
#include "vqn-daemon/router.hpp"

namespace vqn::daemon {

inline constexpr std::string_view kMsgNoCloud = "chưa kết nối OpenStack";
inline constexpr std::string_view kMsgVqnsNoManage = "chế độ VQNS không quản lý project của OpenStack";
// "không được thao tác trên project '{name}': chỉ project gốc ('{base}') và project do Nalvo tạo"
inline constexpr std::string_view kMsgNotUsablePrefix = "không được thao tác trên project '";
inline constexpr std::string_view kMsgNotUsableMiddle = "': chỉ project gốc ('";
inline constexpr std::string_view kMsgNotUsableSuffix = "') và project do Nalvo tạo";
inline constexpr std::string_view kUiActor = "user:ui";

// A new OpenStack-mode client for the usable project `name`: the parent's credentials re-scoped,
// one sign-in through the parent's HTTP client (its connection pool shared), the parent's timing for
// its waits. The parent is not changed. Refused in service mode and for a project outside the
// base project and the app-made ones.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<openstack::OpenStackClient>>>
project_scoped_client(openstack::OpenStackClient& client, std::string name);

// Appends an approved record of an action taken from the pages (actor "user:ui", no source); its
// params are redacted before the record is built. A failed append is ignored.
void audit_ui_action(const DaemonState& state, std::string action, json params, agent::Risk risk, bool ok);

// {"error": the failure's full text} with the given status.
[[nodiscard]] route::Answer error_answer(std::uint16_t status, const Error& error);
[[nodiscard]] route::Answer error_answer(std::uint16_t status, std::string_view message);
[[nodiscard]] inline route::Answer error_422(const Error& error) {
    return error_answer(422, error);
}
[[nodiscard]] inline route::Answer error_502(const Error& error) {
    return error_answer(502, error);
}
// 503 "chưa kết nối OpenStack".
[[nodiscard]] route::Answer no_cloud_answer();

}  // namespace vqn::daemon
