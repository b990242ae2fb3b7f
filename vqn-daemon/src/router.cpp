// The route table, the access-key check and the matching of a request to its route.
#include "vqn-daemon/router.hpp"

#include "core/codec.hpp"
#include "core/text.hpp"
#include "routes.hpp"
#include "vqn-compliance/lookup.hpp"
#include "vqn-compliance/report.hpp"
#include "vqn-compliance/settings.hpp"

namespace vqn::daemon {

namespace {

using nalvo::core::codec::constant_time_equal;

// Declares the daemon's routes and decides which one a request may reach. The table is built and
// checked once, then match_route strips the API prefix, tests the path against each pattern, and
// only then looks at the access key and the method. host_allowed and origin_allowed are separate
// checks on the request's headers, which match_route doesn't call. The results point into the
// table, so it must not change after it is built.
std::vector<Route> make_table() {
    using namespace routes;
    std::vector<Route> t = {
        {"GET", "/health", serve<&health>},
        {"GET", "/overview", serve<&overview>},
        {"GET", "/diagram/ir", serve<&diagram_ir>},
        {"GET", "/resources", serve<&resources>},
        {"GET", "/audit", serve<&audit_records>},
        {"GET", "/metrics", serve<&get_metrics>},
        {"POST", "/metrics/sample", serve<&sample_metrics_now>},
        {"GET", "/prefs", serve<&prefs_get>},
        {"PUT", "/prefs", serve<&prefs_put>},
        {"GET", "/manage/projects", serve<&manage_projects_list>},
        {"PATCH", "/manage/projects/{name}", serve<&manage_project_update>},
        {"DELETE", "/manage/projects/{name}", serve<&manage_project_delete>},
        {"GET", "/manage/projects/{name}/resources", serve<&manage_project_resources>},
        {"POST", "/manage/projects/{name}/resources/{kind}", serve<&manage_resource_create>},
        {"DELETE", "/manage/projects/{name}/resources/{kind}/{id}", serve<&manage_resource_delete>},
        {"GET", "/addons", serve<&get_addons>},
        {"GET", "/projects", serve<&projects_get>},
        {"POST", "/projects", serve<&projects_post>},
        {"PUT", "/project", serve<&project_put>},
        {"GET", "/llm", serve<&get_llm>},
        {"PUT", "/llm", serve<&put_llm>},
        {"POST", "/llm/models", serve<&llm_models>},
        {"GET", "/compliance", serve<&compliance::compliance_report>},
        {"GET", "/compliance/report.md", serve<&compliance::compliance_report_md>},
        {"GET", "/compliance/anchor", serve<&compliance::compliance_anchor>},
        {"GET", "/compliance/standard", serve<&compliance::compliance_standard>},
        {"GET", "/compliance/level", serve<&compliance::compliance_level_get>},
        {"PUT", "/compliance/level", serve<&compliance::compliance_level_put>},
        {"POST", "/compliance/attest", serve<&compliance::compliance_attest>},
        {"GET", "/context", serve<&context_get>},
        {"PUT", "/context", serve<&context_put>},
        {"GET", "/ws", nullptr, true},
    };
    // Checked once: every entry is complete, so the dispatcher never meets a half-declared route.
    for (const auto& r : t) {
        // A websocket entry may lack a handler, as /ws does; for any other entry that stops the
        // process at the first use of the table.
        if (r.method.empty() || r.path.empty() || r.path.front() != '/' || (!r.websocket && !r.handler)) {
            std::abort();
        }
    }
    return t;
}

bool visible_or_tab(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

// The parameters of `path` when it matches `pattern` ("{x}" takes one non-empty segment, decoded,
// as parameter "x").
std::optional<std::map<std::string, std::string>> match_pattern(std::string_view pattern,
                                                                std::string_view path) {
    // Walks both strings one segment at a time. For "/manage/projects/{name}" and
    // "/manage/projects/web%2Ddev" the first two segments match literally and the third yields
    // name = "web-dev".
    std::map<std::string, std::string> params;
    for (;;) {
        // Both must run out in the same round. "/prefs/" doesn't match "/prefs": after one segment
        // the pattern is empty while the path still holds "/".
        if (pattern.empty() || path.empty()) {
            if (pattern.empty() && path.empty()) return params;
            return std::nullopt;
        }
        if (pattern.front() != '/' || path.front() != '/') return std::nullopt;
        pattern.remove_prefix(1);
        path.remove_prefix(1);
        auto pe = pattern.find('/');
        auto se = path.find('/');
        std::string_view p = pattern.substr(0, pe);
        std::string_view s = path.substr(0, se);
        if (p.size() > 1 && p.front() == '{' && p.back() == '}') {
            if (s.empty()) return std::nullopt;
            // Decoded only after the split, so an encoded slash stays within its parameter:
            // "a%2Fb" is one segment with the value "a/b". Literal segments are compared
            // undecoded.
            params.insert_or_assign(std::string(p.substr(1, p.size() - 2)),
                                    nalvo::core::codec::percent_decode(s));
        } else if (p != s) {
            return std::nullopt;
        }
        // The remainder keeps its leading slash, which the next round expects; without a further
        // slash it becomes empty and ends the walk.
        pattern = pe == std::string_view::npos ? std::string_view{} : pattern.substr(pe);
        path = se == std::string_view::npos ? std::string_view{} : path.substr(se);
    }
}

}  // namespace

const std::vector<Route>& route_table() {
    // A function-local static is initialised once even when several threads arrive together, and
    // lives until the program ends, so Route pointers stay valid.
    static const std::vector<Route> table = make_table();
    return table;
}

// The header takes precedence: once it holds a usable value the query isn't read, even if that
// value is wrong. A header with other bytes than visible ASCII, space or tab counts as absent, and
// the query is tried.
bool daemon_key_matches(const ApiRequest& request, std::string_view key) {
    std::optional<std::string_view> candidate;
    if (auto header = request.header(kKeyHeader); header && visible_or_tab(*header)) candidate = *header;
    if (!candidate) {
        std::string_view rest = request.query();
        while (!rest.empty()) {
            auto amp = rest.find('&');
            std::string_view piece = rest.substr(0, amp);
            if (piece.starts_with("key=")) {
                // The first "key=" piece decides and is compared as sent, without
                // percent-decoding: "a=1&key=abc&key=x" gives "abc".
                candidate = piece.substr(4);
                break;
            }
            rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        }
    }
    // An empty configured key matches nothing, not even an empty candidate. The constant-time
    // comparison doesn't reveal through its duration how much of a guess was right.
    return candidate && !key.empty() && constant_time_equal(*candidate, key);
}

bool host_allowed(const ApiRequest& request, std::uint16_t port) {
    // Exactly one Host header is required, which also makes the dereference below valid.
    if (request.header_count("host") != 1) return false;
    std::string_view host = *request.header("host");
    // The colon belongs to the suffix, so for port 8080 "localhost:8080" leaves "localhost", while
    // "localhost:18080" and a bare "localhost" are refused.
    const std::string suffix = ":" + std::to_string(port);
    if (!host.ends_with(suffix)) return false;
    host.remove_suffix(suffix.size());
    return host == "127.0.0.1" || host == "[::1]" || nalvo::core::text::ascii_iequal(host, "localhost");
}

bool origin_allowed(const ApiRequest& request) {
    const std::size_t n = request.header_count("origin");
    // Clients other than browsers usually send no Origin, so its absence is accepted; a single one
    // must equal the app's origin exactly.
    if (n == 0) return true;
    return n == 1 && *request.header("origin") == kAppOrigin;
}

// The order decides the answer: an unknown path returns the default result whatever the key, a
// wrong key on a known path gives BadKey, and only a caller with the right key learns that the
// method is wrong.
RouteMatch match_route(const ApiRequest& request, std::string_view key) {
    RouteMatch out;
    std::string_view path = request.path();
    if (!path.starts_with(kApiPrefix)) return out;
    path.remove_prefix(kApiPrefix.size());
    const Route* found = nullptr;
    for (const auto& route : route_table()) {
        auto params = match_pattern(route.path, path);
        if (!params) continue;
        // The loop goes on after a hit so that `allow` lists every method of the path: a POST to
        // /prefs ends with "GET, PUT" and MethodNotAllowed.
        if (!out.allow.empty()) out.allow += ", ";
        out.allow += route.method;
        // The first entry in table order wins, and only its parameters are kept.
        if (!found && route.method == request.method) {
            found = &route;
            out.params = std::move(*params);
        }
    }
    if (out.allow.empty()) return out;
    if (!daemon_key_matches(request, key)) {
        out.kind = RouteMatch::Kind::BadKey;
        return out;
    }
    if (!found) {
        out.kind = RouteMatch::Kind::MethodNotAllowed;
        return out;
    }
    out.kind = RouteMatch::Kind::Found;
    out.route = found;
    return out;
}

}  // namespace vqn::daemon
