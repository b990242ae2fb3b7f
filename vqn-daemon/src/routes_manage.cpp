// The project management routes: the usable projects with their resource counts, one project's
// resources, the edit and the (forced) deletion of an app-made project, and single resources made
// or removed inside a project, each through a client scoped to that project and audited.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "projects.hpp"
#include "routes.hpp"
#include "vqn-openstack/identity.hpp"
#include "vqn-openstack/project_resources.hpp"
#include "vqn-openstack/records.hpp"
#include "vqn-openstack/writes.hpp"

namespace vqn::daemon::routes {

namespace {

namespace sj = nalvo::core::strict_json;
namespace record = nalvo::core::json_record;
using nalvo::core::fail;
using nalvo::core::json_get;
using nalvo::core::json_text;
using openstack::OpenStackClient;

// The prefix ends in an open quote that the code using it closes: for "demo" the message ends in
// 'demo'.
inline constexpr std::string_view kMsgNoProjectPrefix = "không có project '";  // + name + "'"
inline constexpr std::string_view kMsgEditOnlyOurs = "chỉ sửa được project do Nalvo tạo";
inline constexpr std::string_view kMsgBadNewName = "tên project 3-48 ký tự: chữ, số, '-', '_'";
inline constexpr std::string_view kMsgNameTakenPrefix = "đã có project '";  // + name + "'"
inline constexpr std::string_view kMsgNothingToEdit = "không có gì để sửa";
inline constexpr std::string_view kMsgDeleteBase = "không xoá được project gốc";
inline constexpr std::string_view kMsgDeleteActive =
    "đang hoạt động ở project này: chuyển sang project khác trước khi xoá";
inline constexpr std::string_view kMsgDeleteOnlyOurs = "chỉ xoá được project do Nalvo tạo";
// "còn {n} tài nguyên chưa xoá được trong project; không xoá project (xem lỗi chi tiết ở từng tài nguyên)"
inline constexpr std::string_view kMsgLeftPrefix = "còn ";
// Joined by left_message with the number between the two parts, so the spaces at the inner ends
// belong to the text.
inline constexpr std::string_view kMsgLeftSuffix =
    " tài nguyên chưa xoá được trong project; không xoá project (xem lỗi chi tiết ở từng tài nguyên)";
// The wait for deleted servers to be gone: this many listings, this far apart.
inline constexpr int kServerGoneRounds = 30;
// With 30 rounds the pauses add up to at most 60 seconds; the time of the listings comes on top.
inline constexpr std::chrono::seconds kServerGonePause{2};

// ---- query and body -------------------------------------------------------------------------------

struct DeleteQuery {
    // Unset when the query has no `force`; the delete route then treats it as false.
    std::optional<bool> force;
};

// Only the exact lower-case words count, so "True" or "1" is refused with an error instead of
// being taken as false, and a mistyped flag never passes silently.
Result<std::optional<bool>> read_force(const sj::Value& v) {
    auto text = sj::read_string(v);
    if (!text) return std::unexpected(std::move(text.error()));
    if (*text == "true") return std::optional<bool>(true);
    if (*text == "false") return std::optional<bool>(false);
    return fail(nalvo::core::Code::InvalidInput,
                "invalid value: string \"" + *text + "\", expected `true` or `false`");
}

constexpr std::array<record::Field<sj::Value, DeleteQuery>, 1> kDeleteQuery{
    record::optional_field<&DeleteQuery::force, &read_force>("force"),
};

// An unset field means "leave as it is". The two fields differ when the text is empty: an empty
// name is ignored, while an empty description is still written.
struct UpdateBody {
    std::optional<std::string> name;
    std::optional<std::string> description;
};

constexpr std::array<record::Field<sj::Value, UpdateBody>, 2> kUpdateBody{
    record::optional_field<&UpdateBody::name, &sj::read_string_or_null>("name"),
    record::optional_field<&UpdateBody::description, &sj::read_string_or_null>("description"),
};

// ---- helpers --------------------------------------------------------------------------------------

std::string text_or_empty(const json& value) {
    // Anything that isn't text, such as a null id, becomes an empty string instead of an error.
    const std::string* t = json_text(value);
    return t ? *t : std::string();
}

bool is_system(const json& item) {
    return nalvo::core::json_true(json_get(item, "system"));
}

std::size_t count_of(const json& resources, std::string_view key) {
    return openstack::json_array_field(resources, key).size();
}

// Groups flagged as system are left out: with three groups, one of them system, the count is 2.
// The forced deletion skips the same groups, so they can't keep its final count above zero.
std::size_t user_groups(const json& resources) {
    const auto groups = openstack::json_array_field(resources, "security_groups");
    return static_cast<std::size_t>(
        std::count_if(groups.begin(), groups.end(), [](const json& g) { return !is_system(g); }));
}

// Servers, networks, subnets and routers, and the groups the user made.
std::size_t remaining_count(const json& resources) {
    // This sum decides whether a deletion is blocked and whether a forced one has finished. Two
    // servers, one network, one subnet, one router, one system group and one user group give 6. A
    // kind added here must also be deleted in empty_project, or a forced deletion would end with
    // it still counted.
    return count_of(resources, "servers") + count_of(resources, "networks") + count_of(resources, "subnets") +
           count_of(resources, "routers") + user_groups(resources);
}

json counts_json(const json& resources, bool with_errors) {
    json counts = {{"networks", count_of(resources, "networks")},
                   {"routers", count_of(resources, "routers")},
                   {"security_groups", user_groups(resources)},
                   {"servers", count_of(resources, "servers")},
                   {"subnets", count_of(resources, "subnets")}};
    // Servers in ERROR are counted again under their own key and stay part of "servers": three
    // servers with one in ERROR give servers 3 and servers_error 1. A server without a text status
    // isn't counted as an error.
    if (with_errors) {
        const auto servers = openstack::json_array_field(resources, "servers");
        counts["servers_error"] = std::count_if(servers.begin(), servers.end(), [](const json& s) {
            const std::string* status = json_text(json_get(s, "status"));
            return status && *status == "ERROR";
        });
    }
    return counts;
}

std::string left_message(std::size_t n) {
    return std::string(kMsgLeftPrefix) + std::to_string(n) + std::string(kMsgLeftSuffix);
}

// The result points into the vector, so the caller must keep rows alive and unchanged while using
// it. Names are compared exactly, case included; with duplicate names the first row wins, and no
// match gives null.
const openstack::ManagedProject* find_row(const std::vector<openstack::ManagedProject>& rows,
                                          const std::string& name) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == name; });
    return it == rows.end() ? nullptr : &*it;
}

Error no_such_project(const std::string& name) {
    return Error{std::string(kMsgNoProjectPrefix) + name + "'", {}, nalvo::core::Code::NotFound};
}

// The counts of one row, or null when neither of two attempts could read them.
boost::asio::awaitable<json> project_summary(std::shared_ptr<OpenStackClient> cloud, std::string name) {
    // Each attempt starts over with a new call for the scoped client, and a failure in either step
    // uses up one attempt. The errors are dropped, since the list shows a project without counts
    // instead of failing as a whole. The client and the name are taken by value because this
    // coroutine is spawned and must own what it uses.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto scoped = co_await daemon::project_scoped_client(*cloud, name);
        if (!scoped) continue;
        auto resources = co_await openstack::collect_project_resources(**scoped);
        if (resources) co_return counts_json(*resources, true);
    }
    co_return json(nullptr);
}

// ---- the forced deletion --------------------------------------------------------------------------

// Deletes what the project holds, servers first (then waits for them to go), then routers,
// subnets, networks, the user's groups and the project's floating IPs; the count still left after.
boost::asio::awaitable<Result<std::size_t>> empty_project(OpenStackClient& scoped, const json& resources) {
    // The first refused deletion ends the whole run with its error. What was deleted before it
    // stays deleted, and the caller then keeps the project.
    for (const auto& server : openstack::json_array_field(resources, "servers")) {
        std::string kind = "server";
        auto deleted = co_await openstack::delete_resource_in_project(scoped, std::move(kind),
                                                                      text_or_empty(json_get(server, "id")));
        if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    }
    // The wait is needed only when there were servers to delete.
    if (!openstack::json_array_field(resources, "servers").empty()) {
        // Neutron refuses to delete a network whose server ports are still there.
        for (int round = 0; round < kServerGoneRounds; ++round) {
            auto servers = co_await openstack::list_servers(scoped);
            if (!servers) co_return std::unexpected(std::move(servers.error()));
            // Tested before the pause, so servers that are already gone cost no waiting. When the
            // rounds run out the loop simply ends, and the deletions below are still tried.
            if (servers->empty()) break;
            (void)co_await scoped.timing().sleep(kServerGonePause);
        }
    }
    // Each pair holds the field name in the resources and the kind name for the deletion. The
    // order matters: Neutron refuses to delete a subnet that a router is still attached to, and a
    // security group that a port still uses, so the groups come after the servers and the routers
    // before the subnets.
    const std::pair<const char*, const char*> kinds[] = {{"routers", "router"},
                                                         {"subnets", "subnet"},
                                                         {"networks", "network"},
                                                         {"security_groups", "security-group"}};
    for (const auto& [list, kind] : kinds) {
        for (const auto& item : openstack::json_array_field(resources, list)) {
            // Neutron's default group, for one, can't be removed by an ordinary project user, so
            // trying a system item could end the run with an error.
            if (is_system(item)) continue;
            std::string kind_name = kind;
            std::string item_id = text_or_empty(json_get(item, "id"));
            auto deleted = co_await openstack::delete_resource_in_project(scoped, std::move(kind_name),
                                                                          std::move(item_id));
            if (!deleted) co_return std::unexpected(std::move(deleted.error()));
        }
    }
    std::string network = "network", floating_path = "/v2.0/floatingips";
    // The floating IPs are listed afresh here, not taken from the resources the caller passed in.
    auto floating = co_await scoped.service_get(network, std::move(floating_path));
    if (!floating) co_return std::unexpected(std::move(floating.error()));
    // With an admin role Neutron can list the addresses of other projects too, so the listing is
    // filtered before anything is deleted.
    for (const auto& ip :
         scoped.filter_project_items(openstack::json_array_field(*floating, "floatingips"), false)) {
        // The id goes into the path as one checked segment.
        auto id = openstack::validate_resource_id(text_or_empty(json_get(ip, "id")));
        if (!id) co_return std::unexpected(std::move(id.error()));
        std::string ip_path = "/v2.0/floatingips/" + *id;
        auto deleted = co_await openstack::service_delete(scoped, network, std::move(ip_path));
        if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    }
    // An accepted deletion doesn't prove that the item is gone, so the project is read again and
    // the caller decides by what is really left.
    auto again = co_await openstack::collect_project_resources(scoped);
    if (!again) co_return std::unexpected(std::move(again.error()));
    co_return remaining_count(*again);
}

// The deletion of steps after the cloud check: a blocked answer, the deleted answer or the refusal.
boost::asio::awaitable<Result<json>> delete_project(OpenStackClient& cloud, const std::string& name,
                                                    bool force) {
    // The base and the active project are refused by name alone, before the rows are fetched.
    if (name == cloud.base_project_name())
        co_return fail(nalvo::core::Code::Forbidden, std::string(kMsgDeleteBase));
    if (name == cloud.current_project_name())
        co_return fail(nalvo::core::Code::Conflict, std::string(kMsgDeleteActive));
    // row points into this vector, so rows has to stay in scope for as long as row is used.
    const auto rows = co_await openstack::managed_project_rows(cloud);
    const openstack::ManagedProject* row = find_row(rows, name);
    if (!row) co_return std::unexpected(no_such_project(name));
    if (!row->nalvo) co_return fail(nalvo::core::Code::Forbidden, std::string(kMsgDeleteOnlyOurs));
    const std::string id = text_or_empty(row->id);

    // Resources are read and removed through this scoped client, while the project itself is
    // deleted further down through the outer one.
    auto scoped = co_await daemon::project_scoped_client(cloud, name);
    if (!scoped) co_return std::unexpected(std::move(scoped.error()));
    auto resources = co_await openstack::collect_project_resources(**scoped);
    if (!resources) co_return std::unexpected(std::move(resources.error()));
    const std::size_t remaining = remaining_count(*resources);
    // A blocked deletion is a normal value, not an error, so that the pages get the counts. Two
    // servers and one network without force give blocked true, deleted false and remaining 3, and
    // nothing is touched.
    if (remaining > 0 && !force) {
        co_return json{{"blocked", true},
                       {"counts", counts_json(*resources, false)},
                       {"deleted", false},
                       {"remaining", remaining}};
    }
    if (remaining > 0) {
        auto left = co_await empty_project(**scoped, *resources);
        if (!left) co_return std::unexpected(std::move(left.error()));
        // Anything left keeps the project: deleting it in Keystone would not remove its resources,
        // which would stay behind without a project.
        if (*left > 0) co_return fail(nalvo::core::Code::Conflict, left_message(*left));
    }
    std::string method = "DELETE";
    // Encoded as one path segment, so a character such as a slash in the id can't change which
    // path is called.
    std::string path = "/projects/" + nalvo::core::codec::percent_encode_path_segment(id);
    auto deleted = co_await openstack::identity_request(cloud, std::move(method), std::move(path));
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    // removed_resources is the count taken before the emptying: 5 for a forced deletion of five
    // counted resources, 0 for a project in which none were counted.
    co_return json{{"deleted", true}, {"name", name}, {"removed_resources", remaining}};
}

// The edit up to the Keystone request: {id, name} of the edited row, and the new name when it changes.
struct Edited {
    json answer;
    // Set only when the name really changes; the update route uses it to decide whether the active
    // client has to switch.
    std::optional<std::string> new_name;
};

boost::asio::awaitable<Result<Edited>> edit_project(OpenStackClient& cloud, const std::string& name,
                                                    const UpdateBody& body) {
    // The same rows serve to find the project and to check that a new name is free.
    const auto rows = co_await openstack::managed_project_rows(cloud);
    const openstack::ManagedProject* row = find_row(rows, name);
    if (!row) co_return std::unexpected(no_such_project(name));
    if (!row->nalvo) co_return fail(nalvo::core::Code::Forbidden, std::string(kMsgEditOnlyOurs));

    json changes = json::object();
    std::optional<std::string> new_name;
    if (body.name) {
        const std::string trimmed(nalvo::core::unicode::trim(*body.name));
        // A blank or unchanged name isn't an error but no change. For project "web", a body with
        // only the name " web " trims to "web", leaves changes empty and ends in the
        // nothing-to-edit refusal below.
        if (!trimmed.empty() && trimmed != name) {
            if (!is_project_name(trimmed))
                co_return fail(nalvo::core::Code::InvalidInput, std::string(kMsgBadNewName));
            // Compared after trimming, so added spaces can't get a name past the duplicate check.
            if (find_row(rows, trimmed))
                co_return fail(nalvo::core::Code::Conflict, std::string(kMsgNameTakenPrefix) + trimmed + "'");
            new_name = trimmed;
            changes["name"] = trimmed;
        }
    }
    // The new text replaces the whole description, so the marker is put in front again each time;
    // without this an edit would drop it. An empty description still counts as a change and leaves
    // the marker alone.
    if (body.description)
        changes["description"] =
            std::string(openstack::kAppProjectMarker) + without_controls(*body.description, kMaxDescription);
    if (changes.empty()) co_return fail(nalvo::core::Code::InvalidInput, std::string(kMsgNothingToEdit));

    const std::string id = text_or_empty(row->id);
    std::string method = "PATCH";
    // Keystone expects the changed fields inside a "project" object; fields that aren't sent keep
    // their values.
    std::optional<json> patch = json{{"project", std::move(changes)}};
    std::string path = "/projects/" + nalvo::core::codec::percent_encode_path_segment(id);
    auto patched =
        co_await openstack::identity_request(cloud, std::move(method), std::move(path), std::move(patch));
    if (!patched) co_return std::unexpected(std::move(patched.error()));
    co_return Edited{json{{"id", id}, {"name", new_name ? *new_name : name}}, new_name};
}

}  // namespace

AnswerTask manage_projects_list(route::Request, const Projects& projects) {
    // Held for the whole route, and copied into each summary, so the client outlives the awaits.
    const std::shared_ptr<OpenStackClient> cloud = projects.client();
    if (!cloud) co_return no_cloud_answer();
    const std::string active = cloud->current_project_name();
    const auto rows = co_await openstack::managed_project_rows(*cloud);
    json listed = json::array();
    for (const auto& row : rows) listed.push_back(row.to_json());

    // Every row's counts at once, awaited together; a cancelled list cancels them all.
    std::vector<json> counts(rows.size(), json(nullptr));
    // In service mode, or with no rows, no summary is started and the counts keep their initial
    // null.
    if (!cloud->is_service_mode() && !rows.empty()) {
        // The call inside decltype is never run; it only names the type of the deferred operation,
        // which the vector needs.
        auto ex = co_await boost::asio::this_coro::executor;
        using Summary =
            decltype(boost::asio::co_spawn(ex, project_summary(cloud, std::string()), boost::asio::deferred));
        // Deferred operations don't start when they are created; they start together when the
        // group is awaited.
        std::vector<Summary> summaries;
        for (const auto& row : rows)
            summaries.push_back(
                boost::asio::co_spawn(ex, project_summary(cloud, row.name), boost::asio::deferred));
        // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
        auto group = boost::asio::experimental::make_parallel_group(std::move(summaries));
        // wait_for_all lets one failed summary leave the others running. The results come back in
        // the order in which the operations were added, so index i still belongs to row i; order
        // tells which finished first and isn't used.
        auto [order, failures, results] =
            co_await group.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
        for (std::size_t i = 0; i < results.size() && i < counts.size(); ++i) {
            // A summary that ended in an exception leaves its row's counts at null.
            if (!failures[i]) counts[i] = std::move(results[i]);
        }
    }
    for (std::size_t i = 0; i < rows.size(); ++i) listed[i]["counts"] = std::move(counts[i]);
    co_return route::json_response(
        json{{"active", active}, {"base", cloud->base_project_name()}, {"projects", std::move(listed)}});
}

AnswerTask manage_project_resources(route::Request request, const Projects& projects) {
    const std::shared_ptr<OpenStackClient> cloud = projects.client();
    if (!cloud) co_return no_cloud_answer();
    auto scoped = co_await daemon::project_scoped_client(*cloud, request.params["name"]);
    // Failing to enter the project is answered with 422, and failing to read its resources with
    // 502.
    if (!scoped) co_return error_422(scoped.error());
    auto resources = co_await openstack::collect_project_resources(**scoped);
    if (!resources) co_return error_502(resources.error());
    co_return route::json_response(*resources);
}

AnswerTask manage_project_update(route::Request request, const Projects& projects, const AuditTrail& audit) {
    // The body is checked before the cloud, so a malformed one is refused even when no cloud is
    // connected.
    auto body = route::extract_json_body(request, "struct UpdateBody", kUpdateBody);
    if (!body) co_return std::move(body.error());
    const std::shared_ptr<OpenStackClient> cloud = projects.client();
    if (!cloud) co_return no_cloud_answer();
    const std::string name = request.params["name"];
    // Read before the edit, so that the comparison below uses the name from before the rename.
    const std::string active = cloud->current_project_name();
    auto edited = co_await edit_project(*cloud, name, *body);
    // Recorded before the error return, so a failed edit is audited too, with its outcome as the
    // last argument. An unset field is logged as null, which keeps it apart from an empty text.
    audit.record_ui_action("project_update",
                           json{{"description", body->description ? json(*body->description) : json(nullptr)},
                                {"name", body->name ? json(*body->name) : json(nullptr)},
                                {"project", name}},
                           agent::Risk::Medium, edited.has_value());
    if (!edited) co_return error_422(edited.error());
    // If "web" is active and becomes "shop", the client switches to "shop"; renaming another
    // project leaves the client alone.
    if (edited->new_name && name == active) {
        // The active project keeps working under its new name.
        auto switched = co_await openstack::client_switch_project(*cloud, *edited->new_name);
        if (!switched) co_return error_422(switched.error());
    }
    co_return route::json_response(edited->answer);
}

AnswerTask manage_project_delete(route::Request request, const Projects& projects, const AuditTrail& audit) {
    auto query = route::extract_query(request, kDeleteQuery);
    if (!query) co_return std::move(query.error());
    const std::shared_ptr<OpenStackClient> cloud = projects.client();
    if (!cloud) co_return no_cloud_answer();
    const std::string name = request.params["name"];
    const bool force = query->force.value_or(false);
    auto outcome = co_await delete_project(*cloud, name, force);
    // An outcome alone isn't enough: a blocked deletion also has a value, but its deleted is
    // false, so the audit doesn't record it as done.
    const bool deleted = outcome && nalvo::core::json_true(json_get(*outcome, "deleted"));
    audit.record_ui_action("project_delete", json{{"force", force}, {"project", name}}, agent::Risk::High,
                           deleted);
    if (!outcome) co_return error_422(outcome.error());
    // The blocked answer goes out here as well, as ordinary JSON; the pages tell it apart by its
    // blocked and deleted fields.
    co_return route::json_response(*outcome);
}

AnswerTask manage_resource_create(route::Request request, const Projects& projects, const AuditTrail& audit) {
    auto document = route::json_body_document(request);
    if (!document) co_return std::move(document.error());
    json params = generic_value(*document);
    const std::shared_ptr<OpenStackClient> cloud = projects.client();
    if (!cloud) co_return no_cloud_answer();
    const std::string name = request.params["name"];
    const std::string kind = request.params["kind"];
    // A failure here returns before the audit call, so the trail holds only creations that were
    // really tried.
    auto scoped = co_await daemon::project_scoped_client(*cloud, name);
    if (!scoped) co_return error_422(scoped.error());
    auto made = co_await openstack::create_resource_in_project(**scoped, kind, params);
    // params is moved into the audit record, so this has to stay after the creation that uses it.
    // The action name comes from the path: kind "network" gives "network_create".
    audit.record_ui_action(kind + "_create", json{{"params", std::move(params)}, {"project", name}},
                           agent::Risk::Medium, made.has_value());
    if (!made) co_return error_422(made.error());
    co_return route::json_response(*made);
}

AnswerTask manage_resource_delete(route::Request request, const Projects& projects, const AuditTrail& audit) {
    const std::shared_ptr<OpenStackClient> cloud = projects.client();
    if (!cloud) co_return no_cloud_answer();
    const std::string name = request.params["name"];
    const std::string kind = request.params["kind"];
    const std::string id = request.params["id"];
    auto scoped = co_await daemon::project_scoped_client(*cloud, name);
    if (!scoped) co_return error_422(scoped.error());
    // Goes through the same function as the forced deletion, but for one item and without its
    // ordering or waiting.
    auto deleted = co_await openstack::delete_resource_in_project(**scoped, kind, id);
    // Audited whether or not the deletion worked, at high risk, where a creation is recorded as
    // medium.
    audit.record_ui_action(kind + "_delete", json{{"id", id}, {"project", name}}, agent::Risk::High,
                           deleted.has_value());
    if (!deleted) co_return error_422(deleted.error());
    co_return route::json_response(*deleted);
}

}  // namespace vqn::daemon::routes
