// The argument refusals every cloud tool makes before it sends anything, as one table both client
// modes run through their own peer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vqn::agent::testing {

// Builds the table of tool calls that must be refused, pairing each tool name and its JSON
// arguments with the exact Vietnamese message expected back. The hand-written rows come first and
// cover missing, mistyped, out-of-range and badly formed values. A loop then adds rows for
// arguments that are no JSON object at all. The table is returned by value, so each caller has its
// own copy.
struct ArgumentCase {
    const char* tool;
    nlohmann::json arguments;
    std::string error;
};

// Appends the piece n times, so a one-byte piece gives exactly n bytes and n = 0 gives an empty
// string. The rows use it to step just past a bound: 81 letters against a limit of 80, 49 against
// 48.
inline std::string repeated(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

inline std::vector<ArgumentCase> argument_refusals() {
    using nlohmann::json;
    // Both messages speak of 'name', but the ranges differ, so a row has to use the one that
    // belongs to its tool.
    const std::string bad_name = "tham số 'name' không hợp lệ (1-80 ký tự)";
    const std::string bad_project = "tham số 'name' không hợp lệ (3-48 ký tự chữ/số/-/_)";
    // Quotes the cidr exactly as it was passed in, so the row with a leading space expects that
    // space inside the quotes too.
    const auto bad_cidr = [](const std::string& cidr) {
        return "cidr '" + cidr + "' không hợp lệ (IPv4, độ dài ≤ 30)";
    };
    // nlohmann turns a braced list into an object only when every element is a two-element list
    // starting with a string. So {{"name", 5}} is an object with one member, while {"ok-1", 5}
    // stays an array.
    std::vector<ArgumentCase> cases = {
        {"network_create", json::object(), "thiếu tham số 'name'"},
        {"network_create", {{"name", 5}}, "thiếu tham số 'name'"},
        {"network_create", {{"name", ""}}, bad_name},
        {"network_create", {{"name", "   "}}, bad_name},  // empty once trimmed
        {"network_create", {{"name", repeated("a", 81)}}, bad_name},
        {"router_create", {{"name", "a\nb"}}, bad_name},
        {"security_group_create", {{"name", "a\u0085b"}}, bad_name},  // a C1 control inside
        {"subnet_create", {{"network_id", "n1"}, {"cidr", "10.0.1.0/31"}}, bad_cidr("10.0.1.0/31")},
        {"subnet_create", {{"network_id", "n1"}, {"cidr", "10.0.1.0"}}, bad_cidr("10.0.1.0")},
        {"subnet_create", {{"network_id", "n1"}, {"cidr", "10.0.1/24"}}, bad_cidr("10.0.1/24")},
        {"subnet_create", {{"network_id", "n1"}, {"cidr", "10.0.01.0/24"}}, bad_cidr("10.0.01.0/24")},
        {"subnet_create", {{"network_id", "n1"}, {"cidr", "10.0.1.0/x"}}, bad_cidr("10.0.1.0/x")},
        {"subnet_create", {{"network_id", "n1"}, {"cidr", "256.0.1.0/24"}}, bad_cidr("256.0.1.0/24")},
        {"subnet_create",
         {{"network_id", "n1"}, {"cidr", " 10.0.1.0/24"}},
         bad_cidr(" 10.0.1.0/24")},  // not trimmed
        {"subnet_create",
         {{"network_id", "n/1"}, {"cidr", "10.0.1.0/24"}},
         "tham số 'network_id' không phải ID hợp lệ"},
        {"subnet_create", {{"network_id", "n1"}}, "thiếu tham số 'cidr'"},
        {"router_create", {{"name", "r"}, {"subnet_ids", {"ok-1", 5}}}, "thiếu tham số 's'"},
        {"router_create",
         {{"name", "r"}, {"subnet_ids", {"ok-1", "a.b"}}},
         "tham số 's' không phải ID hợp lệ"},
        {"security_group_rule_create",
         {{"security_group_id", "a/b"}},
         "tham số 'security_group_id' không phải ID hợp lệ"},
        {"security_group_rule_create",
         {{"security_group_id", "a_b"}},
         "tham số 'security_group_id' không phải ID hợp lệ"},
        {"security_group_rule_create",
         {{"security_group_id", repeated("a", 65)}},
         "tham số 'security_group_id' không phải ID hợp lệ"},
        {"security_group_rule_delete", {{"id", ""}}, "tham số 'id' không phải ID hợp lệ"},
        {"project_create", {{"name", " ab "}}, bad_project},  // 2 bytes once trimmed
        {"project_create", {{"name", repeated("a", 49)}}, bad_project},
        {"project_create", {{"name", "a b"}}, bad_project},
        {"project_create", {{"name", "dự-án"}}, bad_project},
        {"project_create", {{"name", nullptr}}, "thiếu tham số 'name'"},
        {"project_switch", json::object(), "thiếu tham số 'name'"},
        {"server_delete", json::object(), "thiếu tham số 'id'"},
        {"server_create", {{"name", 1}}, "thiếu tham số 'name'"},
    };
    // Arguments of any JSON type that is no object have no members.
    const std::pair<const char*, const char*> first_keys[] = {
        {"network_create", "name"},
        {"subnet_create", "network_id"},
        {"router_create", "name"},
        {"security_group_create", "name"},
        {"security_group_rule_create", "security_group_id"},
        {"security_group_rule_delete", "id"},
        {"server_create", "name"},
        {"server_delete", "id"},
        {"project_create", "name"},
        {"project_switch", "name"},
    };
    // Ten tools times five values add 50 rows. The key is the one the tool reports first when
    // nothing is there: subnet_create names network_id, although cidr is missing as well.
    for (const auto& [tool, key] : first_keys) {
        // The string "name" and the array holding "name" contain the key's text without having
        // such a member, so they must be refused like null, 5 and true.
        for (const json& arguments : {json(), json(5), json("name"), json::array({"name"}), json(true)})
            cases.push_back({tool, arguments, std::string("thiếu tham số '") + key + "'"});
    }
    return cases;
}

}  // namespace vqn::agent::testing
