// Keystone requests with the client's token, the app-made project rules, the project switch
// (with its active-project file) and the rows of the project management list.
#include "vqn-openstack/identity.hpp"

#include <algorithm>

#include "core/files.hpp"
#include "core/json.hpp"

namespace vqn::openstack {

using nalvo::core::fail;

namespace {

using nalvo::core::json_get;
using nalvo::core::json_text;

// A member that json_text finds no text in reads as the empty string, so callers need no null
// check.
std::string text_member(const json& v, const char* key) {
    const std::string* t = json_text(json_get(v, key));
    return t ? *t : std::string();
}

// The description prefix alone decides; the project's name plays no part. A project whose
// description no longer starts with the marker drops out of the switch targets and, unless it is
// the base project, out of the managed rows.
bool is_app_made(const json& project) {
    const std::string* d = json_text(json_get(project, "description"));
    return d && d->starts_with(kAppProjectMarker);
}

// The pointer leads into `listing`, so the caller must keep that document alive while using it.
// Null stands for a "projects" member that is not an array.
const json* projects_array(const json& listing) {
    const json& p = json_get(listing, "projects");
    return p.is_array() ? &p : nullptr;
}

}  // namespace

json ManagedProject::to_json() const {
    json o = json::object();
    o["active"] = active;
    o["base"] = base;
    o["description"] = description;
    o["enabled"] = enabled;
    o["id"] = id;
    o["nalvo"] = nalvo;
    o["name"] = name;
    return o;
}

// Every step that fails ends the call with its own error, and service mode is refused before a URL
// is built. The text and body parameters are taken by value so that they live in the coroutine's
// frame across its suspensions.
boost::asio::awaitable<Result<json>> identity_request(OpenStackClient& client, std::string method,
                                                      std::string path, std::optional<json> body) {
    if (client.is_service_mode()) co_return fail(kMsgVqnsNoKeystone);
    auto url = client.identity_url(path);
    if (!url) co_return std::unexpected(url.error());
    auto answer = co_await client.send_with_reauth(std::move(method), std::move(*url), std::move(body));
    if (!answer) co_return std::unexpected(answer.error());
    auto checked = check_response_status(std::move(*answer), kLabelKeystone);
    if (!checked) co_return std::unexpected(checked.error());
    auto parsed = response_json(*checked);
    // A good status with a body that cannot be parsed still counts as success and gives JSON null.
    // The listing callers then find no projects array and use their fallbacks.
    co_return parsed ? std::move(*parsed) : json(nullptr);
}

// Accepts null, which projects_array returns for an unusable listing. Names come in listing order
// with duplicates kept; list_project_names sorts and thins them.
std::vector<std::string> collect_project_names(const json* projects) {
    std::vector<std::string> names;
    if (!projects || !projects->is_array()) return names;
    for (const auto& p : *projects) {
        const std::string* name = json_text(json_get(p, "name"));
        if (is_app_made(p) && name) names.push_back(*name);
    }
    return names;
}

// Reports no error: a failed listing leaves just the base project, so client_switch_project can
// still go back to it.
boost::asio::awaitable<std::vector<std::string>> list_project_names(OpenStackClient& client) {
    if (client.is_service_mode()) co_return std::vector<std::string>{client.current_project_name()};
    std::string method = "GET", path = "/projects";
    auto listing = co_await identity_request(client, std::move(method), std::move(path));
    if (!listing) co_return std::vector<std::string>{client.base_project_name()};
    std::vector<std::string> names = collect_project_names(projects_array(*listing));
    // The base project is added whether or not the listing showed it. Sorting must come before
    // unique, which drops only neighbouring duplicates: "b", "a" plus base "a" becomes "a", "a",
    // "b" and then "a", "b".
    names.push_back(client.base_project_name());
    std::stable_sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    co_return names;
}

OsCredentials rescoped_credentials(const OpenStackClient& client, const std::string& name) {
    // Credentials and domain from one state, so they belong to the same sign-in.
    const std::shared_ptr<const AuthState> state = client.auth_state();
    OsCredentials scoped = clone_os_credentials(state->credentials);
    const std::string& domain_id = state->ids.project_domain_id;
    scoped.project_name = name;
    // keystone_auth_body prefers an id to a name, so an id left here would sign in to the old
    // project whatever name was set.
    scoped.project_id.reset();
    // The domain id from the sign-in replaces both domain fields. When it is empty, the domain
    // given in the original credentials stays in force.
    if (!domain_id.empty()) {
        scoped.project_domain_id = domain_id;
        scoped.project_domain_name.reset();
    }
    return scoped;
}

// Connects a second client with the rescoped credentials. The function itself does not check the
// name against list_project_names; that check belongs to client_switch_project.
boost::asio::awaitable<Result<std::shared_ptr<OpenStackClient>>> project_scoped_client(
    OpenStackClient& client, std::string name) {
    OsCredentials scoped = rescoped_credentials(client, name);
    nalvo::core::Runtime& runtime = client.runtime();
    auto made = co_await OpenStackClient::connect(std::move(scoped), runtime);
    co_return made;
}

boost::asio::awaitable<Result<void>> client_switch_project(OpenStackClient& client, std::string name) {
    if (client.is_service_mode()) co_return fail(kMsgVqnsNoSwitch);
    auto allowed = co_await list_project_names(client);
    // After a failed listing `allowed` holds the base project alone, so any other name is refused
    // here before the client is rescoped.
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
        co_return fail(nalvo::core::Code::Forbidden,
                       "không được chuyển sang project '" + name + "': chỉ project gốc ('" +
                           client.base_project_name() + "') và project do Nalvo tạo");
    }
    OsCredentials scoped = rescoped_credentials(client, name);
    auto switched = co_await client.rescope(std::move(scoped));
    if (!switched) co_return std::unexpected(switched.error());
    // Written only after the rescope succeeded, so a refused or failed switch does not put the new
    // name in the file.
    client.with_active_project_file([&name](const std::optional<std::filesystem::path>& file) {
        // The switch has happened; a file that cannot be written does not undo it.
        if (file) (void)nalvo::core::replace_file(*file, name);
    });
    co_return Result<void>{};
}

// Gives at least one row and no error: service mode yields its single project, and a listing
// without a usable row falls back to the base project.
boost::asio::awaitable<std::vector<ManagedProject>> managed_project_rows(OpenStackClient& client) {
    std::vector<ManagedProject> rows;
    if (client.is_service_mode()) {
        ManagedProject row;
        row.id = client.current_project_id();
        row.name = client.current_project_name();
        row.enabled = true;
        row.base = true;
        row.active = true;
        rows.push_back(std::move(row));
        co_return rows;
    }
    const std::string current = client.current_project_name();
    const std::string& base = client.base_project_name();
    std::string method = "GET", path = "/projects";
    auto listing = co_await identity_request(client, std::move(method), std::move(path));
    const json* projects = listing ? projects_array(*listing) : nullptr;
    if (projects) {
        for (const auto& p : *projects) {
            const std::string name = text_member(p, "name");
            const bool app_made = is_app_made(p);
            // The base project is kept by its name, since it need not carry the marker; other
            // projects need the marker.
            if (!app_made && name != base) continue;
            ManagedProject row;
            row.name = name;
            row.active = name == current;
            row.base = name == base;
            row.nalvo = app_made;
            row.description = text_member(p, "description");
            // Removes exactly the prefix that is_app_made has just matched, so the list shows the
            // description without the marker.
            if (app_made) row.description.erase(0, kAppProjectMarker.size());
            row.enabled = json_get(p, "enabled");
            row.id = json_get(p, "id");
            rows.push_back(std::move(row));
        }
    }
    if (rows.empty()) {
        ManagedProject row;
        row.id = client.current_project_id();
        row.name = base;
        row.enabled = true;
        row.base = true;
        row.active = base == current;
        rows.push_back(std::move(row));
    }
    // Rows with equal names stay in the order in which the listing gave them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ManagedProject& a, const ManagedProject& b) { return a.name < b.name; });
    co_return rows;
}

}  // namespace vqn::openstack
