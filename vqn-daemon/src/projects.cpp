// The project-scoped client and the text rules the project routes and the terminal share.
#include "projects.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "vqn-openstack/identity.hpp"
#include "vqn-openstack/keystone.hpp"

namespace vqn::daemon {

using nalvo::core::fail;

// Signs in to one project with the parent client's credentials, and cleans or checks the names and
// texts that go to the cloud or a terminal. The sign-in goes ahead only outside service mode and
// for a project in the usable list, so a refused name never reaches Keystone. The text helpers
// keep no state.
boost::asio::awaitable<Result<std::shared_ptr<openstack::OpenStackClient>>> project_scoped_client(
    openstack::OpenStackClient& client, std::string name) {
    if (client.is_service_mode())
        co_return fail(nalvo::core::Code::InvalidInput, std::string(kMsgVqnsNoManage));
    // Asked anew on each call, so a project that has left the usable list is refused even if an
    // earlier call accepted it.
    const auto usable = co_await openstack::list_project_names(client);
    if (std::find(usable.begin(), usable.end(), name) == usable.end()) {
        co_return fail(nalvo::core::Code::Forbidden,
                       std::string(kMsgNotUsablePrefix) + name + std::string(kMsgNotUsableMiddle) +
                           client.base_project_name() + std::string(kMsgNotUsableSuffix));
    }
    openstack::OsCredentials scoped = openstack::rescoped_credentials(client, name);
    // Two copies are needed: one is consumed by the sign-in, the other is stored in the new
    // client.
    openstack::OsCredentials for_sign_in = scoped;
    auto auth = co_await openstack::keystone_authenticate(client.web_client(), std::move(for_sign_in),
                                                          client.runtime());
    if (!auth) co_return std::unexpected(std::move(auth.error()));
    co_return openstack::OpenStackClient::from_auth(client.web_client(), std::move(scoped), std::move(*auth),
                                                    client.runtime(), client.own_timing());
}

std::string without_controls(std::string_view text, std::size_t max_chars) {
    // Repaired first, so next_scalar steps over whole characters and the cut never splits one.
    const std::string valid = nalvo::core::unicode::to_valid_utf8(text);
    std::string out;
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < valid.size() && kept < max_chars) {
        const std::size_t start = pos;
        // A skipped control character doesn't count towards the limit. ESC, "[", "2", "J" with a
        // limit of 2 gives "[2": only the ESC goes, the rest stays as plain text.
        if (is_control(nalvo::core::unicode::next_scalar(valid, pos))) continue;
        out.append(valid, start, pos - start);
        ++kept;
    }
    return out;
}

bool is_project_name(std::string_view name) {
    // size() counts bytes, which equals characters here because any non-ASCII byte fails the test
    // that follows.
    return name.size() >= 3 && name.size() <= 48 && std::all_of(name.begin(), name.end(), [](char c) {
               return nalvo::core::text::is_ascii_alnum(c) || c == '-' || c == '_';
           });
}

}  // namespace vqn::daemon
