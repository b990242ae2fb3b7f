// Cloud answers nested far deeper than any real one (60,000 levels, about 120 KB) sent to each
// reader of cloud JSON: each answers with its own text or its own fallback, and the process lives.
#include <gtest/gtest.h>

#include <functional>

#include "core/json.hpp"
#include "core/testing/scripted_peer.hpp"
#include "fixtures.hpp"
#include "task_runner.hpp"
#include "vqn-openstack/identity.hpp"
#include "vqn-openstack/records.hpp"

namespace vqn::openstack {
namespace {

using nalvo::testing::ScriptedAnswer;
using nalvo::testing::ScriptedPeer;
using testing::client_with;
using testing::credentials_for;
using testing::public_service;
using testing::run;

// Builds balanced empty arrays: nested(2) is "[[]]". A depth of 60,000 takes 120,000 bytes, small
// in size but too deep for a reader that recurses once per level.
std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Turns a result into text, so that readers with different value types fit one table. full()
// includes the causes, which is where the depth error shows up beneath a reader's own message.
template <class T>
std::string outcome(const Result<T>& r) {
    return r ? "ok" : r.error().full();
}

// The depth limit must stop the reading before recursion uses up the stack, since a stack overflow
// would end the process and could not be caught as an error.
TEST(DeepAnswers, EachReaderGivesItsOwnTextWithoutOverflowingTheStack) {
    const std::string deep = nested(60000);
    // The same limit text is expected wherever the nesting sits. Some readers return it directly,
    // and the server list puts its own message in front.
    const std::string kDecoding = "error decoding response body: nesting deeper than 512 levels";
    using Call = std::function<std::string(OpenStackClient&)>;
    const Call servers = [](OpenStackClient& c) { return outcome(run(list_servers(c))); };
    // The topology reads a listing and keeps the current project's items.
    const Call topology = [](OpenStackClient& c) {
        // Reading and filtering are separate steps here: a body that is too deep fails in
        // service_get and never reaches the filter.
        auto listing = run(c.service_get("network", "/v2.0/networks"));
        if (!listing) return listing.error().full();
        return nalvo::core::dump(c.filter_project_list(*listing, "networks", true));
    };
    // This reader gives rows and no error, so a listing that can't be read has to show in the rows
    // themselves.
    const Call project_rows = [](OpenStackClient& c) {
        std::string out;
        for (const auto& row : run(managed_project_rows(c))) out += nalvo::core::dump(row.to_json());
        return out;
    };
    // The case within the limit has 500 arrays inside an object, a list and the outer object, 503
    // levels in all and below 512. It must come out exactly as it went in.
    struct Case {
        const char* why;
        const char* path;
        std::string body;
        Call call;
        std::string want;
    } cases[] = {
        {"deep servers", "/compute/servers/detail", R"({"servers":)" + deep + "}", servers,
         std::string(kMsgBadServerList) + ": " + kDecoding},
        {"a deep address inside a valid server", "/compute/servers/detail",
         R"({"servers":[{"id":"s","name":"vm","status":"ACTIVE","addresses":{"net":)" + deep + "}}]}",
         servers, std::string(kMsgBadServerList) + ": " + kDecoding},
        {"a body that is no JSON stays the reading's failure", "/compute/servers/detail", "<html>", servers,
         "error decoding response body: [json.exception.parse_error.101] parse error at line 1, column 1: "
         "syntax error while parsing value - invalid literal; last read: '<'"},
        {"a deep network", "/net/v2.0/networks", R"({"networks":[)" + deep + "]}", topology, kDecoding},
        {"nesting within the limit passes through the filter", "/net/v2.0/networks",
         R"({"networks":[{"project_id":"p-1","x":)" + nested(500) + "}]}", topology,
         R"({"networks":[{"project_id":"p-1","x":)" + nested(500) + "}]}"},
        // An unreadable listing leaves the base project's own row, as a failed one does.
        {"a deep project id", "/v3/projects", R"({"projects":[{"name":"demo","id":)" + deep + "}]}",
         project_rows,
         R"({"active":true,"base":true,"description":"","enabled":true,"id":"p-1","nalvo":false,"name":"demo"})"},
    };
    // A new peer for each case keeps scripted answers and request counts apart, so the count below
    // belongs to that case alone.
    for (const auto& c : cases) {
        ScriptedPeer peer;
        // The three services share one peer and are told apart by their path. The identity address
        // has no version, so /v3 is added to it and the project listing arrives at /v3/projects.
        auto client = client_with(credentials_for(peer.base_url()),
                                  {public_service("identity", peer.base_url()),
                                   public_service("compute", peer.base_url() + "/compute"),
                                   public_service("network", peer.base_url() + "/net")});
        peer.on("GET", c.path, ScriptedAnswer::json(200, c.body));
        EXPECT_EQ(c.call(*client), c.want) << c.why;
        // Exactly one request: an answer that can't be read is not asked for again.
        EXPECT_EQ(peer.request_count(), 1u) << c.why;
    }
}

}  // namespace
}  // namespace vqn::openstack
