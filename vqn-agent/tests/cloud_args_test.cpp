// The cloud tools' argument readers, field picking and the risk of a new security-group rule.
#include <gtest/gtest.h>

#include "argument_cases.hpp"
#include "vqn-agent/cloud_tools.hpp"

namespace vqn::agent {
namespace {

using testing::repeated;

// Runs tables of JSON arguments through the readers and compares the value, or the exact message
// where the reader refuses. The readers differ in strictness: names are trimmed and then checked,
// IDs are refused instead of trimmed, and optional text turns into nothing when it has the wrong
// type. The risk table leans the other way from a lenient reader, since a prefix that cannot be
// read counts as open to everyone.
TEST(CloudArguments, NameReader) {
    const std::string eighty_multibyte = repeated("ệ", 80);  // 80 scalar values, 240 bytes
    // Trimming comes before the check for control characters, so U+0085 at the end is dropped
    // while a tab, DEL or U+009F inside refuses the name. The limit is 80 scalar values, not
    // bytes: one more letter makes 81 and is refused. The DEL literal is split because "b" is a
    // hex digit and would join the escape.
    const struct {
        json arguments;
        std::optional<std::string> name;  // nothing: refused
    } cases[] = {
        {{{"name", "  web  "}}, "web"},
        {{{"name", "\u3000web\u0085"}}, "web"},  // White_Space at the ends, NEL included, is trimmed
        {{{"name", eighty_multibyte}}, eighty_multibyte},
        {{{"name", eighty_multibyte + "a"}}, std::nullopt},
        {{{"name", "a\tb"}}, std::nullopt},
        {{{"name",
           "a\x7f"
           "b"}},
         std::nullopt},
        {{{"name", "a\u009fb"}}, std::nullopt},
        {{{"name", "app net"}}, "app net"},
    };
    for (const auto& c : cases) {
        auto got = resource_name_param(c.arguments);
        if (c.name) {
            ASSERT_TRUE(got) << c.arguments.dump();
            EXPECT_EQ(*got, *c.name);
        } else {
            ASSERT_FALSE(got) << c.arguments.dump();
            EXPECT_EQ(got.error().message, kMsgBadName);
            EXPECT_EQ(got.error().code, nalvo::core::Code::InvalidInput);
        }
    }
}

TEST(CloudArguments, IdAndOptionalTextReaders) {
    EXPECT_EQ(id_param({{"id", repeated("a", 64)}}, "id").value(), repeated("a", 64));
    EXPECT_EQ(id_param({{"id", "Ab-9"}}, "id").value(), "Ab-9");
    // A leading space is refused here, where the name reader would trim it.
    for (const char* bad : {"", "a.b", "a:b", "ạ", " a"})
        EXPECT_EQ(id_param({{"id", bad}}, "id").error().message, "tham số 'id' không phải ID hợp lệ") << bad;
    // The required reader keeps the text as it came.
    EXPECT_EQ(required_str_param({{"cidr", " x "}}, "cidr").value(), " x ");
    // Trims the ends and keeps the inner space. A number, or arguments that are not an object,
    // reads as absent and not as an error.
    EXPECT_EQ(trim_opt_str({{"name", "  a b "}}, "name"), "a b");
    EXPECT_EQ(trim_opt_str({{"name", 5}}, "name"), std::nullopt);
    EXPECT_EQ(trim_opt_str(json(), "name"), std::nullopt);
}

TEST(CloudArguments, PickFieldsCopiesExactlyTheFields) {
    // The list mixes a full entry, a bare number and an entry whose id is an array, to show that
    // odd input still gives one row per entry.
    const json answer = {
        {"flavors", {{{"id", "1"}, {"name", "m1.tiny"}, {"extra", 1}}, 5, {{"id", json::array()}}}}};
    // A field that is missing becomes null, and a value is copied whatever its type. The entry 5
    // therefore gives a row of nulls, and unlisted fields such as "extra" are dropped.
    EXPECT_EQ(pick_fields(answer, "flavors", {"id", "disk"}),
              json::parse(R"([{"id":"1","disk":null},{"id":null,"disk":null},{"id":[],"disk":null}])"));
    EXPECT_EQ(pick_fields(json{{"flavors", "x"}}, "flavors", {"id"}), json::array());
    EXPECT_EQ(pick_fields(json(), "flavors", {"id"}), json::array());
}

TEST(CloudArguments, RuleRisk) {
    const struct {
        json arguments;
        Risk risk;
    } cases[] = {
        {{{"security_group_id", "g"}}, Risk::High},  // ingress by default, no prefix
        {json(), Risk::High},
        {json(5), Risk::High},
        {{{"direction", "egress"}, {"remote_ip_prefix", "0.0.0.0/0"}}, Risk::Medium},
        {{{"direction", "egress"}}, Risk::Medium},
        {{{"remote_ip_prefix", "10.0.0.0/8"}}, Risk::Medium},
        {{{"remote_ip_prefix", "0.0.0.0/0"}}, Risk::High},
        {{{"remote_ip_prefix", "::/0"}}, Risk::High},
        {{{"remote_ip_prefix", "::0/0"}}, Risk::High},
        {{{"remote_ip_prefix", "0::/0"}}, Risk::High},
        {{{"remote_ip_prefix", "10.0.0.0/0"}}, Risk::High},
        {{{"remote_ip_prefix", "0.0.0.0/0 "}}, Risk::High},  // does not read as a CIDR
        {{{"remote_ip_prefix", "any"}}, Risk::High},
        {{{"remote_ip_prefix", "10.0.0.0/33"}}, Risk::High},
        {{{"remote_ip_prefix", "10.0.0.0/"}}, Risk::High},
        {{{"remote_ip_prefix", 0}}, Risk::High},             // no text: no prefix
        {{{"remote_ip_prefix", "10.0.0.1"}}, Risk::Medium},  // a bare address is one host
        {{{"remote_ip_prefix", "::1"}}, Risk::Medium},
        {{{"remote_ip_prefix", "2001:db8::/32"}}, Risk::Medium},
        {{{"remote_ip_prefix", "0.0.0.0/1"}}, Risk::Medium},
        {{{"direction", "Ingress"}, {"remote_ip_prefix", "0.0.0.0/0"}}, Risk::Medium},  // exact compare
        {{{"direction", 5}, {"remote_ip_prefix", "0.0.0.0/0"}}, Risk::High},            // no text: ingress
    };
    for (const auto& c : cases)
        EXPECT_EQ(security_group_rule_create_risk(c.arguments), c.risk) << c.arguments.dump();
}

}  // namespace
}  // namespace vqn::agent
