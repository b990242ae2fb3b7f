// The two front ends of the standard query: the lookup a model may call and the pages' route GET
// /compliance/standard, both at the compliance level current when they are called.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/route.hpp"
#include "vqn-compliance/query_description.hpp"
#include "vqn-compliance/settings.hpp"

namespace vqn::compliance {

inline constexpr std::string_view kLookupToolName = "tcvn_lookup";

// The lookup as a model sees it: named kLookupToolName, with every kb_query parameter in its schema.
[[nodiscard]] QueryDescription standard_lookup_description();

// The lookup's answer: kb_query of the arguments at the current level. Never fails.
[[nodiscard]] nlohmann::json standard_lookup(const ComplianceState& state, const nlohmann::json& arguments);

// The query string as kb_query's parameters: compare, all_levels, full and outline true only for
// "true" or "1"; level and limit as decimal numbers (0 when they do not read, and a level of 0 is
// left out so the current level applies); every other key as text. A later key wins.
[[nodiscard]] nlohmann::json standard_query_params(std::string_view query);

// GET /compliance/standard: 200 with kb_query's answer, for every query string.
[[nodiscard]] boost::asio::awaitable<nalvo::core::route::Answer> compliance_standard(
    std::shared_ptr<ComplianceState> state, nalvo::core::route::Request request);

}  // namespace vqn::compliance
