// Endpoint look-up with its region rules, the identity URL, the project filters and the checks on
// ids and names that callers supply.
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "vqn-openstack/client.hpp"

namespace vqn::openstack {
namespace {

using testing::client_with;
using testing::public_service;

// The identity address stays fixed, so a test built on this varies in the region alone.
// std::nullopt gives a client that accepts an endpoint from whatever region comes first.
OsCredentials with_region(std::optional<std::string> region) {
    OsCredentials c = testing::credentials_for("http://k");
    c.region_name = std::move(region);
    return c;
}

// Both the type and the interface must match exactly, and the region too when the client has one.
// Among the endpoints that pass, catalog order decides.
TEST(EndpointUrl, TakesTheFirstPublicEndpointOfTheRightRegion) {
    // The order of entries carries the test. The first compute service has no usable endpoint, so
    // the search must go on to the second, and image lists R2 before R1 so that a missing region
    // check would show.
    std::vector<Service> catalog = {
        Service{"compute",
                {Endpoint{"internal", "http://internal", "R1"}, Endpoint{"Public", "http://cased", "R1"}}},
        Service{"compute", {Endpoint{"public", "http://second//", "R1"}}},
        Service{"network", {Endpoint{"public", "http://noregion", std::nullopt}}},
        Service{"image", {Endpoint{"public", "http://r2", "R2"}, Endpoint{"public", "http://r1/", "R1"}}},
    };
    // Both clients get the same catalog, so a difference in their answers can come from the region
    // alone.
    auto regional = client_with(with_region("R1"), catalog);
    auto anywhere = client_with(with_region(std::nullopt), catalog);

    // "internal" and "Public" are never taken; the second service of the type is looked at; every
    // trailing slash goes.
    EXPECT_EQ(regional->endpoint_url("compute"), "http://second");
    // For R1 the earlier R2 entry is passed over. The client without a region, asked next, stops
    // at that R2 entry because it comes first.
    EXPECT_EQ(regional->endpoint_url("image"), "http://r1");
    EXPECT_EQ(anywhere->endpoint_url("image"), "http://r2");
    // An endpoint without region is never taken while the client has one.
    EXPECT_EQ(regional->endpoint_url("network").error().message,
              "catalog không có endpoint public cho 'network'");
    EXPECT_EQ(anywhere->endpoint_url("network"), "http://noregion");
    EXPECT_EQ(anywhere->endpoint_url("volumev3").error().message,
              "catalog không có endpoint public cho 'volumev3'");
    // Service types are compared with case, so "Compute" fails although "compute" is in the
    // catalog. The message repeats the type as the caller wrote it.
    EXPECT_EQ(anywhere->endpoint_url("Compute").error().message,
              "catalog không có endpoint public cho 'Compute'");
}

TEST(IdentityUrl, AddsV3OnlyWhenMissing) {
    struct Case {
        const char* base;
        const char* want;
    } cases[] = {
        {"http://k/v3", "http://k/v3/projects"},
        {"http://k/v3/", "http://k/v3/projects"},
        {"http://k/identity", "http://k/identity/v3/projects"},
        {"http://k", "http://k/v3/projects"},
    };
    for (const auto& c : cases) {
        auto client = client_with(with_region(std::nullopt), {public_service("identity", c.base)});
        EXPECT_EQ(client->identity_url("/projects"), c.want) << c.base;
    }
    // With no identity service the look-up's own error comes back unchanged, and no URL is built
    // from an empty base.
    auto none = client_with(with_region(std::nullopt), {});
    EXPECT_EQ(none->identity_url("/projects").error().message,
              "catalog không có endpoint public cho 'identity'");
}

// The last three arguments of client_with are the token, the project name and the project id. The
// scope key equals the id, not the name, and outside service mode the base project is the token's
// own project.
TEST(ProjectScope, ComesFromTheTokenRecords) {
    auto client =
        client_with(with_region("R1"), {public_service("compute", "http://n", "R1")}, "t", "demo", "p-1");
    EXPECT_EQ(client->current_project_id(), "p-1");
    EXPECT_EQ(client->current_project_name(), "demo");
    EXPECT_EQ(client->scope_key(), "p-1");
    EXPECT_EQ(client->base_project_name(), "demo");
    EXPECT_EQ(client->region(), "R1");
    EXPECT_EQ(client->catalog_services().size(), 1u);
    EXPECT_FALSE(client->is_service_mode());
}

// An item belongs to the project when project_id or, failing that, tenant_id equals the current
// id. With the second argument true, items marked as shared or external pass as well, whoever owns
// them.
TEST(FilterProjectItems, KeepsTheProjectsOwnAndOptionallyShared) {
    auto client = client_with(with_region(std::nullopt), {}, "t", "demo", "p-1");
    // Each item tests one rule. "tenant" has a null project_id, which must count as absent so that
    // tenant_id is consulted, and the last entry is a bare string to show that a non-object does
    // not break the filter.
    json items = json::parse(R"([
        {"id":"own","project_id":"p-1"},
        {"id":"tenant","project_id":null,"tenant_id":"p-1"},
        {"id":"other","project_id":"p-2"},
        {"id":"shared","project_id":"p-2","shared":true},
        {"id":"shared-text","project_id":"p-2","shared":"true"},
        {"id":"external","tenant_id":"p-2","router:external":true},
        {"id":"ownerless"},
        "not an object"
    ])");
    // json::value throws on anything but an object, so other entries are dumped instead. A dumped
    // string keeps its quotes, which is why the expected text below holds escaped ones.
    auto ids = [](const std::vector<json>& v) {
        std::vector<std::string> out;
        for (const auto& i : v) out.push_back(i.is_object() ? i.value("id", "") : i.dump());
        return out;
    };
    // The span views the array inside items without copying it, so items must stay alive and
    // unchanged while the span is in use.
    std::span<const json> all(items.get_ref<const json::array_t&>());
    EXPECT_EQ(ids(client->filter_project_items(all, false)), (std::vector<std::string>{"own", "tenant"}));
    // "shared-text" stays out because its flag is the string "true" and not a boolean. "ownerless"
    // stays out too: having no owner is not the same as being shared.
    EXPECT_EQ(ids(client->filter_project_items(all, true)),
              (std::vector<std::string>{"own", "tenant", "shared", "external"}));

    // Without a current project, only items without an owner pass.
    auto unscoped = client_with(with_region(std::nullopt), {}, "t", "", "");
    EXPECT_EQ(ids(unscoped->filter_project_items(all, false)),
              (std::vector<std::string>{"ownerless", "\"not an object\""}));

    // Brace pairs whose first element is a string make an object here. The second key, "other",
    // must be gone from the filtered result, which holds just the requested list.
    json list = {{"networks", items}, {"other", 1}};
    EXPECT_EQ(
        client->filter_project_list(list, "networks", false).dump(),
        R"({"networks":[{"id":"own","project_id":"p-1"},{"id":"tenant","project_id":null,"tenant_id":"p-1"}]})");
    // An input that is not an object, or one that lacks the key, still gives an object with an
    // empty list, so a caller can read the key without checking first.
    EXPECT_EQ(client->filter_project_list(json::array(), "networks", true).dump(), R"({"networks":[]})");
    EXPECT_EQ(client->filter_project_list(list, "missing", true).dump(), R"({"missing":[]})");
}

// A missing field, null, an object where a list is expected and a bare scalar all read as an empty
// list, with no exception. Callers therefore can't tell an empty list from a malformed one through
// these helpers.
TEST(JsonHelpers, ToleratePlainValuesOfAnyShape) {
    EXPECT_EQ(json_items(json::parse(R"({"items":[1,2]})")).size(), 2u);
    EXPECT_TRUE(json_items(json::parse(R"({"items":{"a":1}})")).empty());
    EXPECT_TRUE(json_items(json::parse("[1]")).empty());
    EXPECT_EQ(json_array_field(json::parse(R"({"a":[1,2,3]})"), "a").size(), 3u);
    EXPECT_TRUE(json_array_field(json::parse(R"({"a":null})"), "a").empty());
    EXPECT_TRUE(json_array_field(json("text"), "a").empty());
}

TEST(ValidateResourceId, AcceptsOnlyPlainIdCharacters) {
    // 255 bytes is the longest id accepted. The case after it adds one byte to pin the limit from
    // both sides.
    const std::string ok255(255, 'a');
    struct Case {
        std::string id;
        bool ok;
    } cases[] = {
        {"0d1f-abc_DEF:9.x", true},
        {ok255, true},
        {ok255 + "a", false},  // 256 bytes
        {"", false},
        {"a/b", false},  // would add a path segment
        {"..", false},   // dots alone would be a dot segment
        {".", false},
        {"...", false},
        {"a..b", true},
        {"a&b", false},
        {"a#b", false},
        {"a+b", false},
        {"a%2F", false},
        {"a b", false},
        {"a\nb", false},
        {"\xc3\xa9", false},  // a non-ASCII letter
    };
    // An accepted id comes back unchanged, and a refused one is quoted in the error. The id is
    // streamed as well, to tell which case failed.
    for (const auto& c : cases) {
        auto r = validate_resource_id(c.id);
        EXPECT_EQ(r.has_value(), c.ok) << c.id;
        if (c.ok)
            EXPECT_EQ(*r, c.id);
        else
            EXPECT_EQ(r.error().message, "ID không hợp lệ: '" + c.id + "'");
    }
}

// This check is stricter than validate_resource_id: at most 64 characters, and no underscore, dot
// or colon.
TEST(IsPlainId, AcceptsLettersDigitsAndDashes) {
    EXPECT_EQ(is_plain_id(std::string(64, 'a')), std::string(64, 'a'));
    EXPECT_EQ(is_plain_id("Ab-09"), "Ab-09");
    // The message is the same for each refused value and leaves the value out, unlike the one from
    // validate_resource_id.
    for (std::string bad : {std::string(65, 'a'), std::string("a_b"), std::string("a.b"), std::string("")}) {
        EXPECT_EQ(is_plain_id(bad).error().message, "ID không hợp lệ") << bad;
    }
}

TEST(ValidateName, CountsCodePointsAndRefusesControls) {
    // Eighty letters of three bytes make 240 bytes and must pass, so a limit counted in bytes
    // would fail here. The 81st letter takes the name over the limit.
    std::string viet80, viet81;
    for (int i = 0; i < 80; ++i) viet80 += "ắ";  // three bytes each
    viet81 = viet80 + "ắ";
    EXPECT_EQ(validate_name(viet80), viet80);
    // Outer white space is trimmed first, including the ideographic space U+3000 and the tab at
    // the end. A tab inside the name is a control character and is refused below.
    EXPECT_EQ(validate_name("  \u3000web-1\t "), "web-1");
    // The cases cover length, an inner tab, names that are empty after trimming, DEL, the control
    // U+0085 and a byte that is not UTF-8. The U+0085 literal is split because a following "b"
    // would be read as one more hex digit of the escape.
    for (std::string bad :
         {viet81, std::string("a\tb"), std::string("   "), std::string(""), std::string("a\x7f"),
          std::string("a\xc2\x85"
                      "b"),
          std::string("bad\xff")}) {
        EXPECT_EQ(validate_name(bad).error().message, "tên không hợp lệ (1-80 ký tự)") << bad;
    }
}

}  // namespace
}  // namespace vqn::openstack
