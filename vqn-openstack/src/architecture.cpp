// The architecture diagram of a topology snapshot, and the model's JSON form. Layout: external
// networks at x 40, routers at 260, other networks at 480, servers at 700; rows 100 apart from 90.
#include <algorithm>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "vqn-openstack/topology.hpp"

namespace vqn::openstack {

namespace {

// The numbers share one unit. Columns start 220 apart and boxes are 160 wide, which leaves 60
// between columns for the links; rows are 100 apart and boxes 60 high, which leaves 40. A wider or
// higher box needs a larger step too, or neighbours overlap.
constexpr double kBoxWidth = 160;
constexpr double kBoxHeight = 60;
constexpr double kExternalColumn = 40;
constexpr double kRouterColumn = 260;
constexpr double kNetworkColumn = 480;
constexpr double kServerColumn = 700;
constexpr double kFirstRow = 90;
constexpr double kRowStep = 100;
constexpr std::size_t kShortIdLength = 8;
// The three label numbers belong together: a head of 13, one ellipsis and a tail of 10 make
// exactly 24, so a shortened label is as long as the longest one kept whole.
constexpr std::size_t kLabelLength = 24;
constexpr std::size_t kLabelHead = 13;
constexpr std::size_t kLabelTail = 10;
constexpr const char* kEllipsis = "\u2026";
constexpr const char* kRouterOwnerPrefix = "network:router_";
constexpr const char* kGatewaySuffix = "gateway";

// Rows count from zero: row(0) is 90 and row(2) is 290.
double row(std::size_t k) {
    return kFirstRow + kRowStep * static_cast<double>(k);
}

// The first eight ASCII letters and digits of an id, case kept.
std::string short_id(std::string_view id) {
    std::string out;
    // Other characters are skipped without being counted, so "a1-b2-c3d4e5" gives "a1b2c3d4". An
    // id with fewer than eight usable characters gives a shorter text.
    for (char c : id) {
        if (out.size() == kShortIdLength) break;
        if (nalvo::core::text::is_ascii_alnum(c)) out += c;
    }
    return out;
}

// Whole up to 24 scalar values; else the first 13, an ellipsis and the last 10.
std::string display_label(std::string_view name) {
    const std::size_t n = nalvo::core::unicode::scalar_count(name);
    if (n <= kLabelLength) return std::string(name);
    const std::string_view head = nalvo::core::unicode::scalar_prefix(name, kLabelHead);
    // The tail is found by measuring everything before it, so the cut falls between scalar values
    // and never inside a UTF-8 sequence. With 30 scalar values, the first 20 are measured and the
    // last 10 kept.
    const std::string_view skipped = nalvo::core::unicode::scalar_prefix(name, n - kLabelTail);
    std::string out(head);
    out += kEllipsis;
    out += name.substr(skipped.size());
    return out;
}

// None, the one text, or the first text followed by " +" and how many more there are.
std::optional<std::string> summary(const std::vector<std::string>& texts) {
    if (texts.empty()) return std::nullopt;
    if (texts.size() == 1) return texts.front();
    return texts.front() + " +" + std::to_string(texts.size() - 1);
}

// Sublabel and tag are left for the caller to fill. The id is stored as given, so its "net-",
// "rtr-" or "srv-" prefix must already be there.
ArchitectureComponent box(std::string id, ComponentType type, std::string_view name, double x, double y) {
    ArchitectureComponent c;
    c.id = std::move(id);
    c.type = type;
    c.label = display_label(name);
    c.pos = std::pair{x, y};
    c.size = std::pair{kBoxWidth, kBoxHeight};
    return c;
}

// A server's networks in name order: the record's map keeps none of its own.
std::vector<const std::pair<const std::string, std::vector<Address>>*> networks_by_name(const Server& s) {
    // The pointers lead into the server's own map: they hold only while that server lives and its
    // addresses stay unchanged.
    std::vector<const std::pair<const std::string, std::vector<Address>>*> out;
    for (const auto& entry : s.addresses) out.push_back(&entry);
    std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    return out;
}

// There is no default branch, so a compiler with switch warnings on can point out a newly added
// type. The return after the switch serves only values outside the enumeration.
const char* type_word(ComponentType type) {
    switch (type) {
        case ComponentType::Frontend:
            return "frontend";
        case ComponentType::Backend:
            return "backend";
        case ComponentType::Database:
            return "database";
        case ComponentType::Cloud:
            return "cloud";
        case ComponentType::Security:
            return "security";
        case ComponentType::MessageBus:
            return "messagebus";
        case ComponentType::External:
            return "external";
    }
    return "backend";
}

// An absent value leaves its key out altogether instead of writing null.
void put_optional(json& out, const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
}

void put_pair(json& out, const char* key, const std::optional<std::pair<double, double>>& value) {
    if (value) out[key] = json::array({value->first, value->second});
}

}  // namespace

// Components come out as networks, routers, then servers, and links as router links, then server
// links, each in snapshot order. The same snapshot therefore gives the same diagram. No boundaries
// are added here.
ArchitectureIr build_topology_ir(const TopologySnapshot& snapshot, std::string title, std::string output) {
    ArchitectureIr ir;
    ir.meta.title = std::move(title);
    ir.meta.output = std::move(output);
    ir.meta.locale = "vi";
    ir.meta.quality_profile = "showcase";
    ir.meta.visual_preset = "signal-flow";

    // Each network column has its own counter, and only the chosen branch below advances one.
    // External, internal, external gives external rows at 90 and 190 and an internal row at 90,
    // without gaps.
    std::size_t external_rows = 0;
    std::size_t network_rows = 0;
    for (const auto& n : snapshot.networks) {
        const std::string id = "net-" + short_id(n.id);
        ArchitectureComponent c =
            n.external ? box(id, ComponentType::External, n.name, kExternalColumn, row(external_rows++))
                       : box(id, ComponentType::Cloud, n.name, kNetworkColumn, row(network_rows++));
        if (n.external) c.tag = "external";
        std::vector<std::string> cidrs;
        for (const auto& s : snapshot.subnets) {
            // Snapshot order decides which CIDR is shown in full; further ones appear only in the
            // "+n" count.
            if (s.network_id == n.id) cidrs.push_back(s.cidr);
        }
        c.sublabel = summary(cidrs);
        ir.components.push_back(std::move(c));
    }

    for (std::size_t i = 0; i < snapshot.routers.size(); ++i) {
        const Router& r = snapshot.routers[i];
        ArchitectureComponent c =
            box("rtr-" + short_id(r.id), ComponentType::Security, r.name, kRouterColumn, row(i));
        c.sublabel = "router";
        c.tag = "Router";
        // Copied first, because the next statement moves the component away and the links still
        // need its id.
        const std::string from = c.id;
        ir.components.push_back(std::move(c));
        for (const auto& p : snapshot.ports) {
            // A router's links are read from its ports. Both tests are needed: the port must sit
            // on this router and its owner must be a router role, as in
            // "network:router_interface".
            if (p.device_id != r.id || !p.device_owner.starts_with(kRouterOwnerPrefix)) continue;
            ArchitectureConnection link;
            link.from = from;
            // Built exactly as the network boxes build their ids; a change to one without the
            // other would leave links pointing at nothing.
            link.to = "net-" + short_id(p.network_id);
            // "network:router_gateway" passes both the prefix and this suffix and becomes a
            // labelled, emphasised link; "network:router_interface" passes only the prefix and
            // stays plain.
            if (p.device_owner.ends_with(kGatewaySuffix)) {
                link.label = "gateway";
                link.variant = "emphasis";
            }
            ir.connections.push_back(std::move(link));
        }
    }

    for (std::size_t i = 0; i < snapshot.servers.size(); ++i) {
        const Server& s = snapshot.servers[i];
        ArchitectureComponent c =
            box("srv-" + short_id(s.id), ComponentType::Backend, s.name, kServerColumn, row(i));
        c.tag = s.status;
        const auto networks = networks_by_name(s);
        std::vector<std::string> addresses;
        for (const auto* entry : networks) {
            for (const auto& a : entry->second) addresses.push_back(a.addr);
        }
        c.sublabel = summary(addresses);
        const std::string from = c.id;
        ir.components.push_back(std::move(c));
        for (const auto* entry : networks) {
            // A server's addresses are keyed by network name, not id, so the id is looked up by
            // name and the first match is taken. A name absent from the snapshot gives no link,
            // though its addresses already count in the sublabel.
            auto n = std::find_if(snapshot.networks.begin(), snapshot.networks.end(),
                                  [&](const Network& net) { return net.name == entry->first; });
            if (n == snapshot.networks.end()) continue;
            ArchitectureConnection link;
            link.from = from;
            link.to = "net-" + short_id(n->id);
            ir.connections.push_back(std::move(link));
        }
    }
    return ir;
}

json architecture_ir_to_json(const ArchitectureIr& ir) {
    json meta = json::object();
    meta["title"] = ir.meta.title;
    meta["output"] = ir.meta.output;
    put_optional(meta, "subtitle", ir.meta.subtitle);
    put_optional(meta, "locale", ir.meta.locale);
    put_optional(meta, "quality_profile", ir.meta.quality_profile);
    put_optional(meta, "visual_preset", ir.meta.visual_preset);

    // Started as an explicit array so that a model without components is written as [] and not as
    // null; the other two lists do the same.
    json components = json::array();
    for (const auto& c : ir.components) {
        json out = json::object();
        out["id"] = c.id;
        out["type"] = type_word(c.type);
        out["label"] = c.label;
        put_optional(out, "sublabel", c.sublabel);
        put_optional(out, "tag", c.tag);
        put_pair(out, "pos", c.pos);
        put_pair(out, "size", c.size);
        components.push_back(std::move(out));
    }
    json boundaries = json::array();
    for (const auto& b : ir.boundaries) {
        // A brace list made up of pairs that begin with a text is read by the JSON library as an
        // object, not as an array of arrays.
        boundaries.push_back(json{{"id", b.id}, {"kind", b.kind}, {"label", b.label}, {"wraps", b.wraps}});
    }
    json connections = json::array();
    for (const auto& l : ir.connections) {
        json out = json::object();
        out["from"] = l.from;
        out["to"] = l.to;
        put_optional(out, "id", l.id);
        put_optional(out, "label", l.label);
        put_optional(out, "variant", l.variant);
        connections.push_back(std::move(out));
    }
    return json{{"schema_version", ir.schema_version},
                {"diagram_type", ir.diagram_type},
                {"meta", std::move(meta)},
                {"components", std::move(components)},
                {"boundaries", std::move(boundaries)},
                {"connections", std::move(connections)}};
}

}  // namespace vqn::openstack
