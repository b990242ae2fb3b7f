// A scripted Keystone, Neutron, Nova and Glance on one loopback peer that remembers what was
// deleted, renamed and signed in to, so the project routes can be followed request by request;
// and a daemon state whose OpenStack-mode client is signed in to it.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/codec.hpp"
#include "core/testing/manual_timing.hpp"
#include "daemon_fixture.hpp"
#include "fixtures.hpp"

namespace vqn::daemon::testing {

using nalvo::testing::RecordedRequest;

// For "/v3/projects?name=lab" and "name" this gives "lab". A missing query, a missing key and an
// empty value all give an empty string, which the listings below take as no filter.
inline std::string query_value_of(const RecordedRequest& r, const std::string& key) {
    const auto q = r.target.find('?');
    if (q == std::string::npos) return {};
    auto pairs = nalvo::core::route::uri_query(std::string_view(r.target).substr(q + 1));
    auto it = pairs.find(key);
    return it == pairs.end() ? std::string() : it->second;
}

// Handlers registered on the peer capture `this` and work on the maps at the bottom when a request
// arrives, so one request's effect shows in the answers to later ones. The public switches are
// read at request time as well; set them before the requests they should affect.
class ScriptedCloud {
public:
    ScriptedPeer peer;
    // Listings a deleted server still shows up in; -1 for a server that never goes.
    int server_lingers = 1;
    // The next this many sign-ins to "lab" are refused.
    int lab_sign_in_failures = 0;
    // Reads made with a token of "lab" fail.
    bool lab_reads_fail = false;
    // Whether a PATCH of a project changes it.
    bool apply_patches = false;

    // "lab" (p-2) owns one linked set of resources: a network, its subnet, a router joined to it
    // by a port, and a server. A few records belong to p-3 and appear in the same network
    // listings, so a caller working on p-2 has to tell them apart by project_id.
    ScriptedCloud() {
        projects_ = {
            {"p-1", {{"id", "p-1"}, {"name", "demo"}, {"description", ""}, {"enabled", true}}},
            {"p-2",
             {{"id", "p-2"}, {"name", "lab"}, {"description", "[Nalvo] lab things"}, {"enabled", true}}},
            {"p-3", {{"id", "p-3"}, {"name", "other"}, {"description", "theirs"}, {"enabled", true}}}};
        add("networks", "network", {{"id", "n1"}, {"name", "net"}, {"project_id", "p-2"}});
        add("networks", "network",
            {{"id", "ext"}, {"name", "public"}, {"project_id", "p-3"}, {"router:external", true}});
        add("subnets", "subnet",
            {{"id", "s1"},
             {"name", "sub"},
             {"network_id", "n1"},
             {"cidr", "10.0.0.0/24"},
             {"project_id", "p-2"}});
        add("routers", "router",
            {{"id", "r1"},
             {"name", "edge"},
             {"project_id", "p-2"},
             {"external_gateway_info", {{"network_id", "ext"}}}});
        add("security-groups", "security_group", {{"id", "g0"}, {"name", "default"}, {"project_id", "p-2"}});
        add("security-groups", "security_group",
            {{"id", "g1"},
             {"name", "web"},
             {"project_id", "p-2"},
             {"security_group_rules", {{{"id", "rule1"}, {"direction", "ingress"}}}}});
        // This port is the router's interface on subnet s1: device_id names the router and
        // fixed_ips names the subnet. The remove_router_interface answer below is what takes it
        // away.
        add("ports", "port",
            {{"id", "pt1"},
             {"device_id", "r1"},
             {"device_owner", "network:router_interface"},
             {"network_id", "n1"},
             {"fixed_ips", {{{"subnet_id", "s1"}}}},
             {"project_id", "p-2"}});
        add("floatingips", "floatingip", {{"id", "fip1"}, {"project_id", "p-2"}});
        add("floatingips", "floatingip", {{"id", "fip2"}, {"project_id", "p-3"}});
        // Servers carry their project as tenant_id, the field the server listing filters on, where
        // the network records use project_id.
        add_server({{"id", "vm1"},
                    {"name", "vm"},
                    {"status", "ACTIVE"},
                    {"tenant_id", "p-2"},
                    {"addresses", {{"net", {{{"addr", "10.0.0.5"}}}}}}});
        script_keystone();
        for (const char* list : {"networks", "subnets", "routers", "security-groups", "ports", "floatingips"})
            script_list(list);
        peer.replace("PUT", "/network/v2.0/routers/r1/remove_router_interface",
                     respond([this](const RecordedRequest&) {
                         std::lock_guard lock(mutex_);
                         // The request body is not read: r1 has this one interface, so any removal
                         // on r1 means pt1.
                         lists_["ports"].erase("pt1");
                         return ScriptedAnswer::json(200, "{}");
                     }));
        // A fixed answer that leaves the stored router alone; a cleared gateway is visible in the
        // request log but not in a later read of r1.
        peer.replace("PUT", "/network/v2.0/routers/r1",
                     ScriptedAnswer::json(200, R"({"router":{"id":"r1"}})"));
        peer.replace("POST", "/network/v2.0/networks", respond([this](const RecordedRequest& r) {
                         json net = json::parse(r.body)["network"];
                         net["id"] = "n-new";
                         // project_of takes the mutex itself, so it has to run before the lock
                         // below; std::mutex cannot be locked twice by one thread. The id is
                         // always n-new, so a second creation replaces the first.
                         net["project_id"] = project_of(r);
                         std::lock_guard lock(mutex_);
                         lists_["networks"]["n-new"] = net;
                         return ScriptedAnswer::json(201, json{{"network", net}}.dump());
                     }));
        peer.replace("GET", "/compute/servers/detail", respond([this](const RecordedRequest& r) {
                         if (reads_refused(r)) return ScriptedAnswer::json(500, R"({"error":"down"})");
                         std::lock_guard lock(mutex_);
                         json out = json::array();
                         for (auto& [id, s] : servers_) {
                             if (s.second == 0) continue;
                             // Counts down before the project filter, so a listing made with
                             // another project's token also uses up one of a deleted server's
                             // remaining appearances. A negative count is never touched.
                             if (s.second > 0) --s.second;
                             // The mutex is already held here, so the variant that does not lock
                             // is needed.
                             if (s.first.value("tenant_id", "") == project_of_locked(r))
                                 out.push_back(s.first);
                         }
                         return ScriptedAnswer::json(200, json{{"servers", out}}.dump());
                     }));
    }

    std::string base() const { return peer.base_url(); }

    // "metric" has an internal endpoint only, unlike the four built by public_service. The catalog
    // handed out by the scripted sign-in lists just those four, so "metric" is known to the main
    // client alone.
    std::vector<openstack::Service> catalog() const {
        using openstack::testing::public_service;
        return {public_service("identity", base() + "/v3"), public_service("compute", base() + "/compute"),
                public_service("network", base() + "/network"), public_service("image", base() + "/image"),
                openstack::Service{"metric",
                                   {openstack::Endpoint{"internal", base() + "/metric", std::nullopt}}}};
    }

    // The main client, signed in to "demo" (the base project), its waits on `timing`.
    std::shared_ptr<openstack::OpenStackClient> client(std::shared_ptr<nalvo::core::Timing> timing) const {
        // The sign-in is filled in by hand and not fetched from /v3/auth/tokens. The token must
        // keep the "tok-" plus project name form, since that is how the handlers find the project
        // behind a request.
        openstack::KeystoneAuth auth;
        auth.token = "tok-demo";
        auth.catalog = catalog();
        auth.names.project_name = "demo";
        auth.names.user_name = "alice";
        auth.ids.project_id = "p-1";
        auth.ids.project_domain_id = "default";
        return openstack::OpenStackClient::from_auth(
            openstack::new_http_client(), openstack::testing::credentials_for(base(), "demo"),
            std::move(auth), nalvo::testing::test_runtime(), std::move(timing));
    }

    // method + " " + path of every request, in order.
    std::vector<std::string> log() const {
        std::vector<std::string> out;
        for (const auto& r : peer.requests()) out.push_back(r.method + " " + r.path());
        return out;
    }

    // Returns a copy taken under the lock, so the caller can inspect it while requests go on. An
    // unknown id throws from at().
    json project(const std::string& id) const {
        std::lock_guard lock(mutex_);
        return projects_.at(id);
    }

private:
    // Wraps a function as an answer, so the reply is worked out for each request and not fixed
    // when the route is registered.
    static ScriptedAnswer respond(std::function<ScriptedAnswer(const RecordedRequest&)> fn) {
        ScriptedAnswer a;
        a.respond = std::move(fn);
        return a;
    }

    // The project a token names ("tok-" + project name).
    std::string project_of_locked(const RecordedRequest& r) const {
        // A missing header becomes an empty string, which matches no project because every
        // candidate starts with "tok-". The match uses current names: once an applied PATCH
        // renames "lab", the token "tok-lab" belongs to no project.
        const std::string token = r.header("X-Auth-Token").value_or("");
        for (const auto& [id, p] : projects_)
            if ("tok-" + p.value("name", "") == token) return id;
        return {};
    }
    // For callers that do not hold the mutex; calling it with the mutex held would deadlock.
    std::string project_of(const RecordedRequest& r) const {
        std::lock_guard lock(mutex_);
        return project_of_locked(r);
    }
    bool reads_refused(const RecordedRequest& r) const {
        return lab_reads_fail && r.header("X-Auth-Token").value_or("") == "tok-lab";
    }

    // Stores a record and scripts its GET and DELETE. `list` is the plural used in the path,
    // `member` the singular that wraps the record in an answer, and the record must have an id.
    void add(const std::string& list, const std::string& member, json record) {
        const std::string id = record["id"];
        lists_[list][id] = record;
        const std::string path = "/network/v2.0/" + list + "/" + id;
        peer.replace("GET", path, respond([this, list, member, id](const RecordedRequest&) {
                         std::lock_guard lock(mutex_);
                         // Looked up at request time and not captured, so a GET after the DELETE
                         // finds nothing and answers 404.
                         auto it = lists_[list].find(id);
                         if (it == lists_[list].end())
                             return ScriptedAnswer::json(404, R"({"NeutronError":{}})");
                         return ScriptedAnswer::json(200, json{{member, it->second}}.dump());
                     }));
        peer.replace("DELETE", path, respond([this, list, id](const RecordedRequest&) {
                         std::lock_guard lock(mutex_);
                         // Erasing an absent id does nothing, so a repeated DELETE answers 204
                         // again.
                         lists_[list].erase(id);
                         return ScriptedAnswer{204, {}, ""};
                     }));
    }

    void script_list(const std::string& list) {
        std::string key = list;
        // Paths use hyphens and bodies use underscores: "security-groups" is answered under
        // "security_groups". The map keeps the hyphenated form, so `list` and `key` are not
        // interchangeable.
        std::replace(key.begin(), key.end(), '-', '_');
        peer.replace("GET", "/network/v2.0/" + list, respond([this, list, key](const RecordedRequest& r) {
                         if (reads_refused(r)) return ScriptedAnswer::json(500, R"({"error":"down"})");
                         // Only device_id and name narrow the listing; other query parameters have
                         // no effect, so records of all projects come back. When both are given,
                         // both must match.
                         const std::string device = query_value_of(r, "device_id");
                         const std::string name = query_value_of(r, "name");
                         std::lock_guard lock(mutex_);
                         json out = json::array();
                         for (const auto& [id, item] : lists_[list]) {
                             // A record without a device_id counts as having an empty one, so it
                             // drops out as soon as a device is asked for.
                             if (!device.empty() && item.value("device_id", "") != device) continue;
                             if (!name.empty() && item.value("name", "") != name) continue;
                             out.push_back(item);
                         }
                         return ScriptedAnswer::json(200, json{{key, out}}.dump());
                     }));
    }

    void add_server(json record) {
        const std::string id = record["id"];
        // The -1 marks a server nobody has deleted, which stays in the listings however often they
        // are read.
        servers_[id] = {record, -1};
        const std::string path = "/compute/servers/" + id;
        peer.replace("GET", path, respond([this, id](const RecordedRequest&) {
                         std::lock_guard lock(mutex_);
                         // The record is never erased, so a read by id still succeeds after the
                         // DELETE; only the listing shows a server going away.
                         return ScriptedAnswer::json(200, json{{"server", servers_.at(id).first}}.dump());
                     }));
        peer.replace("DELETE", path, respond([this, id](const RecordedRequest&) {
                         std::lock_guard lock(mutex_);
                         // With the default of 1 the next listing still shows the server and
                         // lowers the count to 0, and the one after leaves it out. With 0 it is
                         // gone at once, with -1 it never goes.
                         servers_.at(id).second = server_lingers;
                         return ScriptedAnswer{204, {}, ""};
                     }));
    }

    void script_keystone() {
        peer.replace("POST", "/v3/auth/tokens", respond([this](const RecordedRequest& r) {
                         const json body = json::parse(r.body, nullptr, false);
                         const std::string name = body["auth"]["scope"]["project"].value("name", "");
                         std::lock_guard lock(mutex_);
                         // With lab_sign_in_failures at 2, two sign-ins to "lab" get 401 and the
                         // third succeeds. Other projects neither fail nor use up the count.
                         if (name == "lab" && lab_sign_in_failures > 0) {
                             --lab_sign_in_failures;
                             return ScriptedAnswer::json(401, R"({"error":{"code":401}})");
                         }
                         // Sign-in goes by the project's current name, and the token is made from
                         // that same name, which is what lets project_of_locked trace it back. A
                         // name that no project has is refused with 401.
                         for (const auto& [id, p] : projects_) {
                             if (p.value("name", "") != name) continue;
                             return openstack::testing::token_answer(
                                 "tok-" + name,
                                 openstack::testing::token_body(name, id, base(),
                                                                {"identity", "compute", "network", "image"}));
                         }
                         return ScriptedAnswer::json(401, R"({"error":{"code":401}})");
                     }));
        peer.replace("GET", "/v3/projects", respond([this](const RecordedRequest& r) {
                         const std::string name = query_value_of(r, "name");
                         std::lock_guard lock(mutex_);
                         json out = json::array();
                         for (const auto& [id, p] : projects_)
                             if (name.empty() || p.value("name", "") == name) out.push_back(p);
                         return ScriptedAnswer::json(200, json{{"projects", out}}.dump());
                     }));
        peer.replace("PATCH", "/v3/projects/p-2", respond([this](const RecordedRequest& r) {
                         std::lock_guard lock(mutex_);
                         // update() merges at the top level: a patch holding only a description
                         // leaves name and enabled as they were.
                         if (apply_patches) projects_["p-2"].update(json::parse(r.body)["project"]);
                         return ScriptedAnswer::json(200, json{{"project", projects_["p-2"]}}.dump());
                     }));
        // Answers success but leaves p-2 in the map, so a test sees the deletion in log() and not
        // in a later project listing.
        peer.replace("DELETE", "/v3/projects/p-2", ScriptedAnswer{204, {}, ""});
        // Creating a project is always forbidden, which gives the routes a Keystone refusal to
        // deal with.
        peer.replace("POST", "/v3/projects",
                     ScriptedAnswer::json(
                         403, R"({"error":{"code":403,"message":"not allowed","title":"Forbidden"}})"));
    }

    // Guards the three maps below against the threads that answer requests; mutable so that const
    // readers such as project() can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, json> projects_;
    // Keyed by the hyphenated list name, then by record id.
    std::map<std::string, std::map<std::string, json>> lists_;
    // Each record comes with its remaining listings: negative for a server that stays, 0 for one
    // no longer listed, positive while it lingers.
    std::map<std::string, std::pair<json, int>> servers_;
};

// A daemon over the scripted cloud: its own folder and audit log; the cloud client's waits on a clock
// that runs pauses at once.
struct CloudDaemon {
    // Members are destroyed in reverse order, so the daemon's handle goes first, and its folder
    // and the cloud it talks to outlive it.
    ScriptedCloud cloud;
    TempDir dir;
    std::shared_ptr<nalvo::testing::ManualTiming> timing = std::make_shared<nalvo::testing::ManualTiming>();
    DaemonAssembly state;
    // Filled last in the constructor and left empty if serving failed; d(), parts() and call()
    // dereference it and need a daemon that started.
    std::optional<DaemonHandle> handle;

    // `audit` in place of the log in the folder, when given.
    explicit CloudDaemon(std::shared_ptr<agent::AuditSink> audit = nullptr) {
        state = assembled_state(dir);
        if (audit) state.audit = std::move(audit);
        // The audit log and the cloud client are put in place before the state is handed over to
        // be served.
        state.cloud = cloud.client(timing);
        auto served = serve_assembled_daemon_for_test(state);
        // EXPECT and not ASSERT, because googletest's ASSERT macros return from the function and
        // cannot be used in a constructor. The error is read only on failure.
        EXPECT_TRUE(served) << (served ? "" : served.error().full());
        if (served) handle.emplace(std::move(*served));
    }
    DaemonHandle& d() { return *handle; }
    const DaemonParts& parts() { return handle->parts_for_test(); }
    ProbeAnswer call(std::string_view method, std::string_view target, std::string body = {}) {
        // Qualified, because inside the struct a plain `call` would find this member and not the
        // free function.
        return testing::call(*handle, method, target, std::move(body));
    }
    json audit() { return body_json(call("GET", "/api/audit"))["records"]; }
};

}  // namespace vqn::daemon::testing
