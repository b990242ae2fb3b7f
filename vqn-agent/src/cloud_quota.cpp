// The quota pre-check: reads what already exists (so a name that is there adds nothing), estimates
// what the call needs per quota key, reads the project's usage (Nova and Neutron, or the service's
// own) and tells whether the call fits.
#include "vqn-agent/cloud_quota.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <map>
#include <set>
#include <utility>

#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "vqn-openstack/records.hpp"
#include "vqn-openstack/vqns_reads.hpp"

namespace vqn::agent {

using nalvo::core::json_get;
using nalvo::core::json_text;
using openstack::OpenStackClient;
using openstack::QuotaUsageRow;

namespace {

// The gate of the whole check: a tool that is not listed gets QuotaNotApplicable before any
// request is sent. A new entry also needs a branch in estimate, and a listing in read_existing if
// its name is to be compared.
constexpr std::string_view kCheckedTools[] = {
    "server_create", "network_create",        "subnet_create",
    "router_create", "security_group_create", "security_group_rule_create",
    "deploy_plan",
};

// The keys are the ones estimate puts into Needs and the usage rows carry. The second half is
// shown to the user in the shortfall text.
constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
    {"instances", "Máy ảo"},
    {"cores", "vCPU"},
    {"ram", "RAM (MiB)"},
    {"port", "Port"},
    {"network", "Network"},
    {"subnet", "Subnet"},
    {"router", "Router"},
    {"security_group", "Security group"},
    {"security_group_rule", "Quy tắc security group"},
};

// The lists of existing things a name is compared with, one per kind.
struct Existing {
    // Filled only when the call or plan creates a server; estimate looks up vCPU and RAM here.
    std::vector<json> flavors;
    // The transparent std::less<> lets has() search by string_view without building a string for
    // the kind.
    std::map<std::string, std::set<std::string>, std::less<>> names;  // kind → names

    // Says whether the requested name is already taken, in which case the creation adds no need.
    // The name is trimmed as resource_name_param does it, so " web " matches an existing "web".
    // Without a usable name the answer is false, so the item counts as new.
    bool has(std::string_view kind, const json& params) const {
        const std::string* name = json_text(json_get(params, "name"));
        if (!name) return false;
        const std::string_view trimmed = nalvo::core::unicode::trim(*name);
        if (trimmed.empty()) return false;
        auto it = names.find(kind);
        return it != names.end() && it->second.contains(std::string(trimmed));
    }
};

using Needs = std::map<std::string, std::int64_t>;

// True when the call is the wanted tool itself or a deploy_plan with at least one such step. It
// lets read_existing fetch just the listings the call can need.
bool involves(std::string_view tool, const json& arguments, std::string_view wanted) {
    if (tool == wanted) return true;
    if (tool != "deploy_plan") return false;
    for (const auto& step : openstack::json_array_field(arguments, "steps")) {
        const std::string* step_tool = json_text(json_get(step, "tool"));
        if (step_tool && *step_tool == wanted) return true;
    }
    return false;
}

std::int64_t unsigned_or_zero(const json& value) {
    const auto n = nalvo::core::json_unsigned(value);
    // A count past the signed range is no real flavor; it saturates instead of wrapping.
    if (!n) return 0;
    // The comparison is made in unsigned arithmetic, before the cast: INT64_MAX + 1 would turn
    // negative if cast first and would then lower the need.
    return *n > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(*n);
}

// A key seen for the first time starts at 0, because operator[] creates it. Sums stop at
// INT64_MAX, so a very large need stays large rather than turning negative and being skipped as
// "nothing needed".
void add(Needs& needs, const char* key, std::int64_t n) {
    std::int64_t& slot = needs[key];
    if (__builtin_add_overflow(slot, n, &slot)) slot = INT64_MAX;
}

// Adds the needs of one creation to the running totals, so calling it once per plan step sums the
// plan. Two new servers of a flavor with 2 vCPU and 4096 MiB give instances 2, port 2, cores 4 and
// ram 8192. An unknown tool adds nothing.
void estimate(std::string_view tool, const json& params, const Existing& existing, Needs& needs) {
    if (tool == "server_create") {
        if (existing.has("server", params)) return;
        add(needs, "instances", 1);
        add(needs, "port", 1);
        const std::string* given = json_text(json_get(params, "flavor"));
        // An absent, non-text or empty flavor falls back to the default one, so cores and RAM can
        // still be estimated.
        const std::string reference = given && !given->empty() ? *given : std::string(kDefaultFlavor);
        for (const auto& f : existing.flavors) {
            const std::string* id = json_text(json_get(f, "id"));
            const std::string* name = json_text(json_get(f, "name"));
            // The reference may be an id or a name, and the first flavor that matches either wins.
            // If none matches, cores and ram get no need, while the instance and the port are
            // still checked.
            if ((id && *id == reference) || (name && *name == reference)) {
                add(needs, "cores", unsigned_or_zero(json_get(f, "vcpus")));
                add(needs, "ram", unsigned_or_zero(json_get(f, "ram")));
                break;
            }
        }
    } else if (tool == "network_create") {
        if (!existing.has("network", params)) add(needs, "network", 1);
    } else if (tool == "subnet_create") {
        if (!existing.has("subnet", params)) add(needs, "subnet", 1);
    } else if (tool == "router_create") {
        if (!existing.has("router", params)) add(needs, "router", 1);
    } else if (tool == "security_group_create") {
        if (!existing.has("security_group", params)) {
            add(needs, "security_group", 1);
            // Neutron gives a new security group two default egress rules, one for IPv4 and one
            // for IPv6, and they count against the rule quota.
            add(needs, "security_group_rule", 2);
        }
    } else if (tool == "security_group_rule_create") {
        // Rules are not compared with existing ones, so each such call or step counts as one more.
        add(needs, "security_group_rule", 1);
    }
}

std::string unknown_text(std::string_view prefix, const Error& error) {
    return std::string(prefix) + error.full();
}

// The names of the project's own items of one network listing.
boost::asio::awaitable<Result<std::set<std::string>>> network_names(OpenStackClient& client, const char* path,
                                                                    const char* key) {
    std::string service = "network";
    std::string get_path = path;
    auto answer = co_await client.service_get(std::move(service), std::move(get_path));
    if (!answer) co_return nalvo::core::pass_error(std::move(answer));
    std::set<std::string> names;
    for (const auto& item : client.filter_project_items(openstack::json_array_field(*answer, key), false)) {
        // Items without a text name are left out, as has() could not match them. The set also
        // folds duplicate names, which is enough for a yes-or-no look-up.
        if (const std::string* name = json_text(json_get(item, "name"))) names.insert(*name);
    }
    co_return names;
}

// Reads the listings the call involves, one after another, and gives up at the first failure: with
// a list missing, an existing item would be counted as new. The tool and arguments are references
// that must outlive the coroutine; check() holds both in its frame.
boost::asio::awaitable<Result<Existing>> read_existing(OpenStackClient& client, std::string_view tool,
                                                       const json& arguments) {
    Existing existing;
    if (involves(tool, arguments, "server_create")) {
        std::string service = "compute";
        std::string path = "/flavors/detail";
        auto flavors = co_await client.service_get(std::move(service), std::move(path));
        if (!flavors) co_return nalvo::core::pass_error(std::move(flavors));
        auto listed = openstack::json_array_field(*flavors, "flavors");
        // The elements are copied because the answer they come from ends with this block, while
        // estimate needs them later.
        existing.flavors.assign(listed.begin(), listed.end());
        auto servers = co_await openstack::list_servers(client);
        if (!servers) co_return nalvo::core::pass_error(std::move(servers));
        auto& names = existing.names["server"];
        for (const auto& s : *servers) names.insert(s.name);
    }
    // Ties each creating tool to its listing path, the array key in the answer and the kind the
    // names are stored under. The kind must be spelled as estimate passes it to has(); otherwise
    // the look-up misses and existing items count as new.
    constexpr struct {
        const char* tool;
        const char* path;
        const char* key;
        const char* kind;
    } kLists[] = {
        {"network_create", "/v2.0/networks", "networks", "network"},
        {"subnet_create", "/v2.0/subnets", "subnets", "subnet"},
        {"router_create", "/v2.0/routers", "routers", "router"},
        {"security_group_create", "/v2.0/security-groups", "security_groups", "security_group"},
    };
    for (const auto& list : kLists) {
        if (!involves(tool, arguments, list.tool)) continue;
        auto names = co_await network_names(client, list.path, list.key);
        if (!names) co_return nalvo::core::pass_error(std::move(names));
        existing.names[list.kind] = std::move(*names);
    }
    co_return existing;
}

// A JSON integer within the signed 64-bit range; nothing for any other value.
std::optional<std::int64_t> integer_of(const json& value) {
    // The unsigned case goes first because is_number_integer() is also true for unsigned values,
    // and reading a large one as signed would change it. Negative numbers pass through the second
    // test, which matters for limits such as -1, meaning unlimited.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

// Nova's absolute limits, then Neutron's detailed quotas (whose failure leaves Nova's alone).
boost::asio::awaitable<Result<std::vector<QuotaUsageRow>>> openstack_usage(OpenStackClient& client) {
    std::string compute = "compute";
    std::string limits_path = "/limits";
    auto limits = co_await client.service_get(std::move(compute), std::move(limits_path));
    if (!limits) co_return nalvo::core::pass_error(std::move(limits));
    std::vector<QuotaUsageRow> rows;
    const json& absolute = json_get(json_get(*limits, "limits"), "absolute");
    // Each entry holds the quota key used in Needs, then Nova's field for the limit, then its
    // field for the usage.
    constexpr std::array<std::array<const char*, 3>, 3> kCompute = {{
        {"instances", "maxTotalInstances", "totalInstancesUsed"},
        {"cores", "maxTotalCores", "totalCoresUsed"},
        {"ram", "maxTotalRAMSize", "totalRAMUsed"},
    }};
    for (const auto& [key, limit, used] : kCompute) {
        const json& l = json_get(absolute, limit);
        const json& u = json_get(absolute, used);
        auto li = integer_of(l);
        auto ui = integer_of(u);
        // A row is made only when both figures are integers; a missing one is not taken as 0. The
        // row takes usage before limit, the reverse of the table's order.
        if (li && ui) rows.push_back(QuotaUsageRow{"compute", key, *ui, *li});
    }

    std::string network = "network";
    // The project id is encoded as one path segment, so a reserved character in it cannot change
    // the shape of the path.
    std::string quotas_path = "/v2.0/quotas/" +
                              nalvo::core::codec::percent_encode_path_segment(client.current_project_id()) +
                              "/details";
    auto quotas = co_await client.service_get(std::move(network), std::move(quotas_path));
    // A failed answer is dropped on purpose: the compute rows are still returned, and run() leaves
    // out the network keys that have no row.
    if (quotas) {
        const json& quota = json_get(*quotas, "quota");
        if (quota.is_object()) {
            for (const auto& [key, value] : quota.items()) {
                const json& l = json_get(value, "limit");
                const json& u = json_get(value, "used");
                const json& r = json_get(value, "reserved");
                auto li = integer_of(l);
                auto ui = integer_of(u);
                if (!li || !ui) continue;
                auto ri = integer_of(r);
                std::int64_t used = *ui;
                // Reserved amounts are already promised to requests in progress, so they count as
                // used: 8 used and 1 reserved give 9. A missing reserved figure counts as 0, and
                // an overflowing sum saturates.
                if (__builtin_add_overflow(used, ri.value_or(0), &used)) used = INT64_MAX;
                rows.push_back(QuotaUsageRow{"network", key, used, *li});
            }
        }
    }
    co_return rows;
}

// A negative limit means unlimited and is never exceeded. Reaching the limit is allowed: with 8
// used of 10, a need of 2 gives 10 and fits, while 3 gives 11 and is over.
bool is_over(std::int64_t used, std::int64_t limit, std::int64_t need) {
    if (limit < 0) return false;
    std::int64_t total = 0;
    // An overflow with a positive need means the true total lies above INT64_MAX and so above any
    // limit. With a negative need it lies below the range, which is not over.
    if (__builtin_add_overflow(used, need, &total)) return need > 0;
    return total > limit;
}

// What is left for the message, never below 0: a limit of 10 with 12 used gives 0, not -2. run()
// asks only for rows that are over, so an unlimited quota does not reach this point.
std::int64_t available(std::int64_t used, std::int64_t limit) {
    std::int64_t left = 0;
    // The difference overflows upwards only when used is negative, hence the largest value;
    // otherwise it fell below the range and nothing is left.
    if (__builtin_sub_overflow(limit, used, &left)) return used < 0 ? INT64_MAX : 0;
    return left > 0 ? left : 0;
}

class CloudQuotaGuard final : public QuotaGuard {
public:
    explicit CloudQuotaGuard(std::shared_ptr<OpenStackClient> client) : client_(std::move(client)) {}

    boost::asio::awaitable<QuotaOutcome> check(std::string_view tool, const json& arguments) const override {
        // Copied before the first suspension: the caller's view and the guard may go meanwhile.
        std::shared_ptr<OpenStackClient> client = client_;
        const std::string name(tool);
        const json args = arguments;
        // run() takes references, so the copies above must stay in this frame until it completes;
        // awaiting it here ensures that.
        co_return co_await run(*client, name, args);
    }

private:
    static boost::asio::awaitable<QuotaOutcome> run(OpenStackClient& client, const std::string& tool,
                                                    const json& arguments) {
        if (std::find(std::begin(kCheckedTools), std::end(kCheckedTools), tool) == std::end(kCheckedTools))
            co_return QuotaNotApplicable{};
        auto existing = co_await read_existing(client, tool, arguments);
        // A failed read gives QuotaUnknown with the error text, so callers can tell "could not
        // check" from "does not fit".
        if (!existing) co_return QuotaUnknown{unknown_text(kQuotaNoInfrastructure, existing.error())};

        Needs needs;
        if (tool == "deploy_plan") {
            // Stands in for step params that are not an object. Being static, it can be bound by
            // reference, and a server_create step without params is still counted, with the
            // default flavor.
            static const json kNoParams = json::object();
            for (const auto& step : openstack::json_array_field(arguments, "steps")) {
                const std::string* step_tool = json_text(json_get(step, "tool"));
                const json& params = json_get(step, "params");
                // A step without a tool name is passed as an empty string, which matches no branch
                // of estimate and adds nothing.
                estimate(step_tool ? *step_tool : std::string(), params.is_object() ? params : kNoParams,
                         *existing, needs);
            }
        } else {
            estimate(tool, arguments, *existing, needs);
        }
        // When everything to be created already exists, as with a network_create for a known name,
        // the check ends here and no usage is requested.
        if (std::none_of(needs.begin(), needs.end(), [](const auto& n) { return n.second > 0; }))
            co_return QuotaNotApplicable{};

        Result<std::vector<QuotaUsageRow>> usage;
        if (client.is_service_mode())
            usage = co_await openstack::vqns_quota_usage(*client.vqns());
        else
            usage = co_await openstack_usage(client);
        if (!usage) co_return QuotaUnknown{unknown_text(kQuotaUnread, usage.error())};
        // Here an empty list means that neither service gave a readable figure, so the outcome is
        // unknown; going on would find no row over and report a fit.
        if (!client.is_service_mode() && usage->empty())
            co_return QuotaUnknown{std::string(kQuotaUnread) + std::string(kQuotaNoFigures)};

        std::vector<QuotaRow> rows;
        std::string texts;
        // The needs are a sorted map, so rows and message parts come out in key order, whatever
        // the order of the plan's steps.
        for (const auto& [key, need] : needs) {
            if (need <= 0) continue;
            auto found = std::find_if(usage->begin(), usage->end(),
                                      [&](const QuotaUsageRow& u) { return u.key == key; });
            // A key without a usage row cannot be judged and is left out of the result; it does
            // not count as a shortfall.
            if (found == usage->end()) continue;
            QuotaRow row{key,  std::string(quota_label(key)),           found->used, found->limit,
                         need, is_over(found->used, found->limit, need)};
            // With 8 used of 10 and a need of 3, the text reads "cần 3, còn 2 (đã dùng 8/10)".
            // Rows that fit add no text but are still returned, so the caller sees all figures
            // that were compared.
            if (row.over) {
                if (!texts.empty()) texts += "; ";
                texts += row.label + " cần " + std::to_string(need) + ", còn " +
                         std::to_string(available(row.used, row.limit)) + " (đã dùng " +
                         std::to_string(row.used) + "/" + std::to_string(row.limit) + ")";
            }
            rows.push_back(std::move(row));
        }
        // Text is added only for rows that are over, so an empty text means that each compared row
        // fits.
        if (texts.empty()) co_return QuotaFits{std::move(rows)};
        const std::string project = client.current_project_name();
        std::string reason = std::string(kQuotaOverPrefix) + (project.empty() ? "" : " " + project) + ": " +
                             texts + std::string(kQuotaOverSuffix);
        co_return QuotaShortfall{std::move(rows), std::move(reason)};
    }

    std::shared_ptr<OpenStackClient> client_;
};

}  // namespace

// An unlisted key is returned as it came, so the result may point into the caller's own text and
// must not outlive it; run() copies it into a string at once.
std::string_view quota_label(std::string_view key) {
    for (const auto& [k, label] : kLabels) {
        if (k == key) return label;
    }
    return key;
}

// The guard shares ownership of the client, and check() takes a further share for each running
// call.
std::shared_ptr<const QuotaGuard> cloud_quota_guard(std::shared_ptr<OpenStackClient> client) {
    return std::make_shared<const CloudQuotaGuard>(std::move(client));
}

}  // namespace vqn::agent
