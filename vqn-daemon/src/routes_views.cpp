// The pages' read-only views of the cloud and of the audit log: the overview of the current project
// and the other usable ones, the images and flavors, the architecture diagram and the newest audit
// records.
#include <algorithm>

#include "core/json.hpp"
#include "routes.hpp"
#include "vqn-openstack/identity.hpp"
#include "vqn-openstack/topology.hpp"

namespace vqn::daemon::routes {

namespace {

namespace sj = nalvo::core::strict_json;
namespace record = nalvo::core::json_record;
using nalvo::core::json_get;
using openstack::TopologySnapshot;

// Collects cloud data and audit records and reshapes them into the small JSON rows the pages need.
// A cloud handler takes the shared client from Projects, awaits its fetches one after another, and
// passes the results through the row helpers or the diagram builder. Failure of a fetch the whole
// answer depends on becomes a 502, whereas trouble with another project in the overview only
// leaves that project out. The audit handler needs no client and answers 500 when its log cannot
// be read. Query parameters are decoded through constexpr field tables, with defaults applied in
// the handlers.
inline constexpr std::size_t kDefaultAuditRecords = 200;
inline constexpr std::size_t kMaxAuditRecords = 2000;
inline constexpr std::string_view kDiagramTitlePrefix = "OpenStack · ";
inline constexpr std::string_view kDiagramOutput = "topology.html";

struct AuditQuery {
    std::optional<std::uint64_t> limit;
};

// Takes the full 64-bit range so that a huge limit is capped later in audit_records instead of
// being refused here. The value is wrapped because the table needs a reader that returns the
// member's own type, an optional.
Result<std::optional<std::uint64_t>> read_limit(const sj::Value& v) {
    auto n = route::read_query_unsigned(v, std::numeric_limits<std::uint64_t>::max());
    if (!n) return std::unexpected(std::move(n.error()));
    return std::optional<std::uint64_t>(*n);
}

constexpr std::array<record::Field<sj::Value, AuditQuery>, 1> kAuditQuery{
    record::optional_field<&AuditQuery::limit, &read_limit>("limit"),
};

struct DiagramQuery {
    std::optional<std::string> title;
};

// Wraps the string so that a given title can be told from an absent one: an empty title still
// counts as given, and diagram_ir then uses it instead of the default.
Result<std::optional<std::string>> read_title(const sj::Value& v) {
    auto t = sj::read_string(v);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
}

constexpr std::array<record::Field<sj::Value, DiagramQuery>, 1> kDiagramQuery{
    record::optional_field<&DiagramQuery::title, &read_title>("title"),
};

// ---- rows -----------------------------------------------------------------------------------------

json server_rows(const std::vector<openstack::Server>& servers) {
    json out = json::array();
    for (const auto& s : servers) {
        json addresses = json::object();
        for (const auto& [network, list] : s.addresses) {
            json addrs = json::array();
            for (const auto& a : list) addrs.push_back(json{{"addr", a.addr}});
            addresses[network] = std::move(addrs);
        }
        out.push_back(
            json{{"addresses", std::move(addresses)}, {"id", s.id}, {"name", s.name}, {"status", s.status}});
    }
    return out;
}

json network_rows(const std::vector<openstack::Network>& networks) {
    json out = json::array();
    // The key with the colon is the attribute name of the OpenStack networking API, kept as it is
    // for the pages.
    for (const auto& n : networks)
        out.push_back(json{{"id", n.id}, {"name", n.name}, {"router:external", n.external}});
    return out;
}

json subnet_rows(const std::vector<openstack::Subnet>& subnets) {
    json out = json::array();
    for (const auto& s : subnets)
        out.push_back(json{{"cidr", s.cidr}, {"id", s.id}, {"name", s.name}, {"network_id", s.network_id}});
    return out;
}

json router_rows(const std::vector<openstack::Router>& routers) {
    json out = json::array();
    for (const auto& r : routers) out.push_back(json{{"id", r.id}, {"name", r.name}});
    return out;
}

// Lists a service once, with the first public endpoint in catalog order. If it has public
// endpoints in two regions, the second is not shown, and a service with only internal or admin
// endpoints is left out.
json service_rows(const openstack::OpenStackClient& client) {
    json out = json::array();
    for (const auto& service : client.catalog_services()) {
        auto public_endpoint =
            std::find_if(service.endpoints.begin(), service.endpoints.end(),
                         [](const openstack::Endpoint& e) { return e.interface == "public"; });
        if (public_endpoint == service.endpoints.end()) continue;
        out.push_back(json{{"kind", service.type}, {"url", public_endpoint->url}});
    }
    return out;
}

// One object per element of the answer's `list` member with exactly `keys`, each copied or null.
json picked_rows(const json& answer, std::string_view list, std::initializer_list<const char*> keys) {
    json out = json::array();
    const json& items = json_get(answer, list);
    // An answer without the list, or with something else under its name, gives an empty array
    // rather than an error.
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        json row = json::object();
        // The key is written even when the item lacks it, so the rows of one list all have the
        // same columns.
        for (const char* key : keys) row[key] = json_get(item, key);
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace

// The current project is required, the others are best effort. They are signed in to and fetched
// one at a time, so the answer takes longer with each usable project. Projects is not const here
// because the clients of other projects are obtained from it and dropped again through it.
AnswerTask overview(route::Request, Projects& projects) {
    const std::shared_ptr<openstack::OpenStackClient> cloud = projects.client();
    if (!cloud) co_return no_cloud_answer();
    auto snapshot = co_await openstack::fetch_topology(*cloud);
    if (!snapshot) co_return error_502(snapshot.error());
    json services = service_rows(*cloud);
    const std::string project = cloud->current_project_name();
    const auto names = co_await openstack::list_project_names(*cloud);

    json others = json::array();
    for (const auto& name : names) {
        // The current project already fills the top-level members and would otherwise appear a
        // second time under `others`.
        if (name == project) continue;
        auto signing_in = projects.other_project_client(name);
        auto client = co_await std::move(signing_in);
        // A project that cannot be signed in to is skipped without forget_client, which is called
        // only when a client was obtained and its fetch failed.
        if (!client) continue;
        auto other = co_await openstack::fetch_topology(*client);
        if (!other) {
            // A client that failed is built afresh at the next overview.
            projects.forget_client(name);
            continue;
        }
        others.push_back(json{{"networks", network_rows(other->networks)},
                              {"project", name},
                              {"routers", router_rows(other->routers)},
                              {"servers", server_rows(other->servers)}});
    }

    // Stays null outside service mode. The backend is dereferenced only after is_service_mode()
    // holds, so keep that test in front of it.
    json vqns = nullptr;
    if (cloud->is_service_mode()) {
        const openstack::VqnsContext context = openstack::vqns_context_snapshot(*cloud->vqns());
        vqns = json{{"project", context.project_name}, {"region", context.region_name}};
    }
    co_return route::json_response(json{{"cloud", projects.cloud_label()},
                                        {"networks", network_rows(snapshot->networks)},
                                        {"others", std::move(others)},
                                        {"ports", snapshot->ports.size()},
                                        {"project", project},
                                        {"routers", router_rows(snapshot->routers)},
                                        {"servers", server_rows(snapshot->servers)},
                                        {"services", std::move(services)},
                                        {"subnets", subnet_rows(snapshot->subnets)},
                                        {"vqns", std::move(vqns)}});
}

AnswerTask resources(route::Request, const Projects& projects) {
    const std::shared_ptr<openstack::OpenStackClient> cloud = projects.client();
    if (!cloud) co_return no_cloud_answer();
    std::string image_service = "image", image_path = "/v2/images";
    auto images = co_await cloud->service_get(std::move(image_service), std::move(image_path));
    // There is no partial answer: if either list fails the whole request is a 502, and after a
    // failure here the flavors are not asked for.
    if (!images) co_return error_502(images.error());
    // The detail listing is needed because the plain `/flavors` one carries no vcpus, ram or disk,
    // and those columns would all be null.
    std::string flavor_service = "compute", flavor_path = "/flavors/detail";
    auto flavors = co_await cloud->service_get(std::move(flavor_service), std::move(flavor_path));
    if (!flavors) co_return error_502(flavors.error());
    co_return route::json_response(json{
        {"flavors", picked_rows(*flavors, "flavors", {"id", "name", "vcpus", "ram", "disk"})},
        {"images", picked_rows(*images, "images", {"id", "name", "status", "size", "min_disk", "min_ram"})}});
}

AnswerTask diagram_ir(route::Request request, const Projects& projects) {
    auto query = route::extract_query(request, kDiagramQuery);
    if (!query) co_return std::move(query.error());
    const std::shared_ptr<openstack::OpenStackClient> cloud = projects.client();
    if (!cloud) co_return no_cloud_answer();
    auto snapshot = co_await openstack::fetch_topology(*cloud);
    if (!snapshot) co_return error_502(snapshot.error());
    // Without a title the cloud's label completes the prefix: a label of `lab` gives "OpenStack ·
    // lab".
    std::string title =
        query->title ? *query->title : std::string(kDiagramTitlePrefix) + projects.cloud_label();
    // The output name only goes into the description of the diagram; the handler itself returns
    // JSON and writes no file.
    const auto ir = openstack::build_topology_ir(*snapshot, std::move(title), std::string(kDiagramOutput));
    co_return route::json_response(json{{"ir", openstack::architecture_ir_to_json(ir)}});
}

AnswerTask audit_records(route::Request request, const AuditTrail& audit) {
    auto query = route::extract_query(request, kAuditQuery);
    if (!query) co_return std::move(query.error());
    // No limit means 200, 50 stays 50, and 5000 becomes 2000. An explicit 0 is passed on as 0, not
    // replaced by the default. The minimum is taken in 64 bits before the cast, so a huge value
    // cannot wrap to a small one where size_t is narrower.
    const std::size_t limit =
        query->limit ? static_cast<std::size_t>(std::min<std::uint64_t>(*query->limit, kMaxAuditRecords))
                     : kDefaultAuditRecords;
    // The log text is read whole and the limit is applied to it afterwards, so a small limit
    // shortens the answer but not the read.
    auto reading = audit.read();
    auto text = co_await std::move(reading);
    if (!text) co_return error_answer(500, text.error());
    co_return route::json_response(json{{"records", AuditTrail::newest_records(*text, limit)}});
}

}  // namespace vqn::daemon::routes
