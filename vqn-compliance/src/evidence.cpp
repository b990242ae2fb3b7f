// The evidence of one assessment: the metrics, then the audit log and every listing of the cloud
// read together and turned into facts, each failed source recorded as a gap.
#include "vqn-compliance/evidence.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <span>
#include <utility>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "vqn-openstack/client.hpp"
#include "vqn-openstack/topology.hpp"
#include "vqn-openstack/vqns.hpp"

namespace vqn::compliance {
namespace {

namespace core = nalvo::core;
using nlohmann::json;
using openstack::OpenStackClient;

// A value that yields no text becomes an empty string, so a field filled through here cannot tell
// an absent value from an empty one.
std::string text_or_empty(const json& object, std::string_view key) {
    const std::string* text = core::json_text(core::json_get(object, key));
    return text ? *text : std::string();
}

// Keeps absence apart from empty text, for the fields where a fact must say that no value was
// given.
std::optional<std::string> text_if_string(const json& object, std::string_view key) {
    const std::string* text = core::json_text(core::json_get(object, key));
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The type is checked first because get<bool>() throws on a value that is not a boolean. The
// string "true" and the number 1 both read as false.
bool bool_or_false(const json& object, std::string_view key) {
    const json& v = core::json_get(object, key);
    return v.is_boolean() && v.get<bool>();
}

// A span owns nothing, so the document passed in must outlive every use of the result.
std::span<const json> array_member(const json& object, std::string_view key) {
    return openstack::json_array_field(object, key);
}

// The initialisers are positional and must follow the field order of RuleFact. Swapping two
// neighbours of the same type, such as direction and ethertype, would still compile.
RuleFact rule_fact(const json& rule) {
    return RuleFact{text_or_empty(rule, "direction"),
                    text_or_empty(rule, "ethertype"),
                    text_if_string(rule, "protocol"),
                    core::json_unsigned(core::json_get(rule, "port_range_min")),
                    core::json_unsigned(core::json_get(rule, "port_range_max")),
                    text_if_string(rule, "remote_ip_prefix"),
                    text_if_string(rule, "remote_group_id")};
}

SecurityGroupFact security_group_fact(const json& group) {
    SecurityGroupFact out{text_or_empty(group, "id"), text_or_empty(group, "name"), {}};
    for (const auto& rule : array_member(group, "security_group_rules")) out.rules.push_back(rule_fact(rule));
    return out;
}

// The three empty braces hold the places of the list members, which the loops below fill where the
// listing has entries.
ServerFact server_fact(const json& server) {
    ServerFact out{text_or_empty(server, "id"),
                   text_or_empty(server, "name"),
                   text_or_empty(server, "status"),
                   {},
                   {},
                   {}};
    // Groups are recorded by name here, while SecurityGroupFact carries both id and name, so the
    // name is what links the two.
    for (const auto& group : array_member(server, "security_groups"))
        out.security_groups.push_back(text_or_empty(group, "name"));
    // The object keeps its members in byte order, the order the facts list them in.
    const json& addresses = core::json_get(server, "addresses");
    if (addresses.is_object()) {
        for (const auto& [network, entries] : addresses.items()) {
            // The network is added before its entries are examined, so it is listed even when it
            // has no floating address or its value is not an array. A network with one fixed and
            // one floating entry adds one name to networks and one address to floating.
            out.networks.push_back(network);
            if (!entries.is_array()) continue;
            for (const auto& entry : entries) {
                if (const std::string* type = core::json_text(core::json_get(entry, "OS-EXT-IPS:type"));
                    type && *type == "floating")
                    out.floating.push_back(text_or_empty(entry, "addr"));
            }
        }
    }
    return out;
}

NetworkFact network_fact(const json& network) {
    return NetworkFact{text_or_empty(network, "id"), text_or_empty(network, "name"),
                       bool_or_false(network, "router:external")};
}

// The second member is true when port_id holds text. A null port_id, as on an unattached address,
// gives false.
FloatingIpFact floating_ip_fact(const json& fip) {
    return FloatingIpFact{text_or_empty(fip, "floating_ip_address"),
                          core::json_text(core::json_get(fip, "port_id")) != nullptr};
}

VolumeFact volume_fact(const json& volume) {
    // A volume counts as attached when this is an array with at least one entry; a missing or
    // empty list gives false.
    const json& attachments = core::json_get(volume, "attachments");
    return VolumeFact{text_or_empty(volume, "id"), text_or_empty(volume, "name"),
                      text_or_empty(volume, "status"), bool_or_false(volume, "encrypted"),
                      attachments.is_array() && !attachments.empty()};
}

ImageFact image_fact(const json& image) {
    // Only the presence of the img_signature key is tested. Its value is not read, so a null there
    // still gives true.
    return ImageFact{text_or_empty(image, "id"), text_or_empty(image, "name"),
                     text_or_empty(image, "visibility"),
                     image.is_object() && image.contains("img_signature")};
}

template <class Fact, class Read>
std::vector<Fact> facts_of(std::span<const json> items, Read read) {
    // Gives one fact per item, in the listing's order. Nothing is skipped: an item with missing
    // fields still yields a fact, with those fields empty, false or unset.
    std::vector<Fact> out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(read(item));
    return out;
}

void read_metrics(const EvidenceSources& sources, ComplianceEvidence& out) {
    // Without a metrics callback the metrics fields keep their initial values.
    if (!sources.metrics_json) return;
    // The document is held in a local because samples below is a reference into it.
    const json doc = sources.metrics_json();
    const json& samples = core::json_get(doc, "samples");
    if (samples.is_array()) {
        out.metrics_samples = samples.size();
        // Calling back() on an empty array is undefined, hence the check. The last element is
        // taken as the latest sample: with ts_ms values 1000, 2000 and 3000 the count is 3 and the
        // timestamp 3000.
        if (!samples.empty())
            out.last_sample_ts_ms = core::json_unsigned(core::json_get(samples.back(), "ts_ms"));
    }
    out.metrics_interval_s = core::json_unsigned(core::json_get(doc, "interval_s")).value_or(0);
    out.metrics_error = text_if_string(doc, "error");
}

// Each catalog service's first endpoint whose interface is exactly "public".
std::vector<PublicEndpoint> catalog_endpoints(const OpenStackClient& client) {
    std::vector<PublicEndpoint> out;
    for (const auto& service : client.catalog_services()) {
        for (const auto& endpoint : service.endpoints) {
            if (endpoint.interface != "public") continue;
            out.push_back(PublicEndpoint{service.type, endpoint.url});
            // Stops at the first match, so a service listing internal, public A and public B
            // contributes A alone. A service with no public endpoint contributes nothing.
            break;
        }
    }
    return out;
}

// In service mode the catalog names no address the traffic really goes to; the configured base
// URLs are where it goes.
std::vector<PublicEndpoint> service_endpoints(const ServiceBaseUrls& urls) {
    std::vector<PublicEndpoint> out;
    const std::pair<std::string_view, const std::string*> named[] = {
        {"iam", &urls.iam},           {"cloud", &urls.cloud},
        {"audit", &urls.audit},       {"migration", &urls.migration},
        {"business", &urls.business},
    };
    // Unset URLs are left out and the table's order is kept: with only iam and audit configured,
    // the result is iam, then audit.
    for (const auto& [type, url] : named)
        if (!url->empty()) out.push_back(PublicEndpoint{std::string(type), *url});
    return out;
}

TokenFacts token_facts(const OpenStackClient& client) {
    // With a vqns backend the user, roles and methods come from its transport's current principal
    // and the project name from the context snapshot. Otherwise all four come from the client's
    // token names.
    if (const auto& backend = client.vqns()) {
        openstack::Principal principal = backend->transport().current_principal();
        return TokenFacts{std::move(principal.user), openstack::vqns_context_snapshot(*backend).project_name,
                          std::move(principal.roles), std::move(principal.amr)};
    }
    openstack::TokenNames names = client.token_names();
    return TokenFacts{std::move(names.user_name), std::move(names.project_name), std::move(names.role_names),
                      std::move(names.methods)};
}

// In order of preference: the first type with an endpoint wins, so a catalog holding both volumev3
// and volume is read through volumev3.
constexpr std::string_view kVolumeServiceTypes[] = {"block-storage", "volumev3", "volume"};

// A listing of the volume service, or none when the catalog has no volume service.
boost::asio::awaitable<std::optional<core::Result<json>>> volume_listing(
    std::shared_ptr<OpenStackClient> client, std::optional<std::string> service, std::string path) {
    // The outer optional says whether there was a service to ask, the inner Result whether the
    // request succeeded. The caller reports the two cases differently. The parameters are taken by
    // value so that they live in the coroutine frame across the suspension.
    if (!service) co_return std::nullopt;
    co_return co_await client->service_get(std::move(*service), std::move(path));
}

}  // namespace

std::string gap_text(const core::Error& error) {
    // The text is made valid UTF-8 first because the counting and cutting below work on Unicode
    // scalars.
    std::string text = core::unicode::to_valid_utf8(error.full());
    if (core::unicode::scalar_count(text) <= kGapTextLimit) return text;
    // Cutting by scalars rather than bytes keeps a multi-byte character whole. The ellipsis comes
    // on top of the limit, so a shortened text is kGapTextLimit + 1 scalars long.
    std::string out(core::unicode::scalar_prefix(text, kGapTextLimit));
    out += "…";
    return out;
}

// The state is taken by reference, so it must outlive the returned awaitable until that completes.
boost::asio::awaitable<ComplianceEvidence> gather_compliance_evidence(const ComplianceState& state) {
    using namespace boost::asio::experimental::awaitable_operators;
    const EvidenceSources& sources = state.evidence;
    ComplianceEvidence out;
    // An asio awaitable runs its coroutine only once awaited, so this prepares the audit read. It
    // is awaited exactly once, either in the branch without a cloud or in the combined wait.
    auto audit_read =
        collect_audit_facts(state.runtime, state.audit_log_path, state.anchor_path, state.verify_chain);
    read_metrics(sources, out);
    out.cloud = sources.cloud_label;

    // This copy of the shared pointer keeps the client alive across the suspensions below.
    const std::shared_ptr<OpenStackClient> client = sources.cloud;
    // Without a cloud the metrics, label and audit facts are still returned, and a single
    // openstack gap stands for all the listings.
    if (!client) {
        out.audit = co_await std::move(audit_read);
        out.gaps.emplace("openstack", kGapNoCloud);
        co_return out;
    }
    out.public_endpoints =
        client->is_service_mode() ? service_endpoints(sources.service_base_urls) : catalog_endpoints(*client);
    out.token = token_facts(*client);

    // The volume service is found in the catalog, with no request.
    std::optional<std::string> volume_service;
    // If no type matches, volume_service stays empty and both volume listings complete without a
    // request.
    for (std::string_view type : kVolumeServiceTypes) {
        if (client->endpoint_url(type)) {
            volume_service = std::string(type);
            break;
        }
    }
    // No read waits for another: the audit files, the six listings and the volume service's two are
    // all started together and all awaited. A failure is a value here, so none cancels the others.
    auto groups_read = client->service_get("network", "/v2.0/security-groups");
    auto servers_read = client->service_get("compute", "/servers/detail");
    auto fips_read = client->service_get("network", "/v2.0/floatingips");
    auto networks_read = client->service_get("network", "/v2.0/networks");
    auto images_read = client->service_get("image", "/v2/images");
    auto topology_read = openstack::fetch_topology(*client);
    auto volumes_read = volume_listing(client, volume_service, "/volumes/detail");
    auto backups_read = volume_listing(client, volume_service, "/backups/detail");
    // The && operator runs the awaitables concurrently and returns their results in operand order,
    // so the names bound below must keep the same order. An exception, unlike a failed Result,
    // would cancel the other reads and leave this function.
    auto together = std::move(audit_read) && std::move(groups_read) && std::move(servers_read) &&
                    std::move(fips_read) && std::move(networks_read) && std::move(images_read) &&
                    std::move(topology_read) && std::move(volumes_read) && std::move(backups_read);
    auto [audit, groups, servers, fips, networks, images, topology, volumes, backups] =
        co_await std::move(together);

    out.audit = std::move(audit);

    // An empty listing gives an empty list and no gap, so the gaps are what separate "there are
    // none" from "could not be read". The same holds for the listings below.
    if (groups) {
        const auto kept = client->filter_project_items(array_member(*groups, "security_groups"), false);
        out.security_groups = facts_of<SecurityGroupFact>(kept, security_group_fact);
    } else {
        out.gaps.emplace("security_groups", gap_text(groups.error()));
    }
    if (servers) {
        out.servers = facts_of<ServerFact>(array_member(*servers, "servers"), server_fact);
    } else {
        out.gaps.emplace("servers", gap_text(servers.error()));
    }
    if (fips) {
        const auto kept = client->filter_project_items(array_member(*fips, "floatingips"), false);
        out.floating_ips = facts_of<FloatingIpFact>(kept, floating_ip_fact);
    } else {
        out.gaps.emplace("floating_ips", gap_text(fips.error()));
    }
    if (networks) {
        // The flag is true here, but false for security groups and floating IPs.
        const auto kept = client->filter_project_items(array_member(*networks, "networks"), true);
        out.networks = facts_of<NetworkFact>(kept, network_fact);
    } else {
        out.gaps.emplace("networks", gap_text(networks.error()));
    }
    if (images) {
        out.images = facts_of<ImageFact>(array_member(*images, "images"), image_fact);
    } else {
        out.gaps.emplace("images", gap_text(images.error()));
    }
    if (topology) {
        std::uint64_t down = 0;
        // The comparison adds 1 or 0, so ports ACTIVE, DOWN, DOWN give 2.
        for (const auto& port : topology->ports) down += port.status == "DOWN";
        out.ports_down = down;
        // The diagram is built from the topology already fetched, and only its number of
        // components is kept.
        out.diagram_components =
            openstack::build_topology_ir(*topology, "tcvn", "topology.html").components.size();
    } else {
        out.gaps.emplace("topology", gap_text(topology.error()));
    }

    // Both listings were given the same volume_service, so they are absent together and one
    // volumes gap covers both. The return must come before the dereferences below.
    if (!volumes || !backups) {
        out.gaps.emplace("volumes", kGapNoVolumeService);
        co_return out;
    }
    // One dereference reaches the Result, the second its JSON.
    if (*volumes) {
        out.volumes = facts_of<VolumeFact>(array_member(**volumes, "volumes"), volume_fact);
    } else {
        out.gaps.emplace("volumes", gap_text(volumes->error()));
    }
    if (*backups) {
        // Only the number of backups is kept. Their failure has a gap of its own, so volume facts
        // already read are not lost.
        out.backups = array_member(**backups, "backups").size();
    } else {
        out.gaps.emplace("backups", gap_text(backups->error()));
    }
    co_return out;
}

}  // namespace vqn::compliance
