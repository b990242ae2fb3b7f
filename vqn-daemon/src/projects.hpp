// What the project routes, the overview and the terminal share: a cloud client scoped to one usable
// project, and the rules for the names, descriptions and texts that reach the cloud or a terminal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "vqn-openstack/client.hpp"

namespace vqn::daemon {

using nalvo::core::Result;

inline constexpr std::string_view kMsgNoCloud = "chưa kết nối OpenStack";
inline constexpr std::string_view kMsgVqnsNoManage = "chế độ VQNS không quản lý project của OpenStack";
// "không được thao tác trên project '{name}': chỉ project gốc ('{base}') và project do Nalvo tạo"
inline constexpr std::string_view kMsgNotUsablePrefix = "không được thao tác trên project '";
inline constexpr std::string_view kMsgNotUsableMiddle = "': chỉ project gốc ('";
inline constexpr std::string_view kMsgNotUsableSuffix = "') và project do Nalvo tạo";
// A project's description keeps at most this many characters.
inline constexpr std::size_t kMaxDescription = 200;

// A new OpenStack-mode client for the usable project `name`: the parent's credentials re-scoped,
// one sign-in through the parent's HTTP client (its connection pool shared), the parent's timing for
// its waits. The parent is not changed. Refused in service mode and for a project outside the
// base project and the app-made ones.
[[nodiscard]] boost::asio::awaitable<Result<std::shared_ptr<openstack::OpenStackClient>>>
project_scoped_client(openstack::OpenStackClient& client, std::string name);

// C0 and C1 control characters and DEL.
[[nodiscard]] constexpr bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}
// The text as UTF-8 without control characters, cut to its first `max_chars` characters: what the
// cloud hands back never moves a terminal's cursor, and a description sent to it holds none.
[[nodiscard]] std::string without_controls(std::string_view text,
                                           std::size_t max_chars = std::numeric_limits<std::size_t>::max());
// 3 to 48 ASCII letters, digits, "-" and "_".
[[nodiscard]] bool is_project_name(std::string_view name);

}  // namespace vqn::daemon
