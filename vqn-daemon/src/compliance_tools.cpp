// The engine's queries as safe agent tools, the agent's chain verifier in the engine's terms, and
// the prompt facts of each level, made once.
#include "vqn-daemon/compliance_tools.hpp"

#include <array>
#include <utility>

#include "vqn-agent/audit.hpp"
#include "vqn-compliance/controls.hpp"
#include "vqn-compliance/lookup.hpp"
#include "vqn-compliance/report.hpp"

namespace vqn::daemon {
namespace {

using compliance::ComplianceState;
using nlohmann::json;

// One of the engine's queries as a tool: the engine says what it is called and takes, and answers;
// reading the standard or the cloud changes nothing, so every call is safe.
class EngineQueryTool final : public agent::Tool {
public:
    using Answer = boost::asio::awaitable<json> (*)(std::shared_ptr<const ComplianceState>, json);

    // The answer is a plain function pointer and cannot capture anything, so the state is kept
    // beside it and passed in at each call.
    EngineQueryTool(compliance::QueryDescription spec, Answer answer,
                    std::shared_ptr<const ComplianceState> state)
        : spec_(std::move(spec)), answer_(answer), state_(std::move(state)) {}

    // The views returned here point into spec_, so they are valid as long as the tool is.
    std::string_view name() const override { return spec_.name; }
    std::string_view description() const override { return spec_.description; }
    json parameters() const override { return spec_.parameters; }
    agent::Risk risk(const json&) const override { return agent::Risk::Safe; }

    // The query gets its own reference to the state. What it returns is always passed on as a
    // success, so a query that wants to refuse its arguments has to say so inside the JSON.
    boost::asio::awaitable<agent::Result<json>> call(json arguments) const override {
        co_return co_await answer_(state_, std::move(arguments));
    }

private:
    compliance::QueryDescription spec_;
    Answer answer_;
    std::shared_ptr<const ComplianceState> state_;
};

// The lookup itself does not wait; the coroutine only gives it the form Answer asks for. Both
// parameters are taken by value so that they live in the coroutine's frame until it is run.
boost::asio::awaitable<json> lookup_answer(std::shared_ptr<const ComplianceState> state, json arguments) {
    co_return compliance::standard_lookup(*state, arguments);
}

// Copies field by field, so a field added to the engine's facts reaches the prompt only when it is
// added here too. Taking the facts by value lets the strings and lists be moved out.
agent::PromptFacts prompt_facts_of(compliance::LevelFacts facts) {
    agent::PromptFacts out;
    out.level = facts.level;
    out.platform_level = facts.platform_level;
    out.separation = std::move(facts.separation);
    out.access_control_clause = std::move(facts.access_control_clause);
    out.retention_months = facts.retention_months;
    out.section = std::move(facts.section);
    out.domains.reserve(facts.domains.size());
    // The reference must stay non-const, or the moves would silently become copies.
    for (auto& d : facts.domains)
        out.domains.push_back(
            agent::PromptDomain{std::move(d.no), std::move(d.title), std::move(d.clause_ids)});
    return out;
}

std::shared_ptr<const agent::PromptFacts> made_prompt_facts(std::uint8_t level) {
    return std::make_shared<const agent::PromptFacts>(prompt_facts_of(compliance::level_facts(level)));
}

}  // namespace

// compliance_check already has the signature of Answer, so unlike the lookup it needs no wrapper.
agent::ToolHandle compliance_check_tool(std::shared_ptr<const ComplianceState> state) {
    return std::make_shared<const EngineQueryTool>(compliance::compliance_check_description(),
                                                   &compliance::compliance_check, std::move(state));
}

agent::ToolHandle tcvn_lookup_tool(std::shared_ptr<const ComplianceState> state) {
    return std::make_shared<const EngineQueryTool>(compliance::standard_lookup_description(), &lookup_answer,
                                                   std::move(state));
}

// Both results are separate types with the same meaning per field, matched here by position; a
// reordered field on the engine's side would put a count in the wrong place. An absent anchor is
// passed on as absent, not as empty text.
compliance::ChainCheck audit_chain_check(std::string_view log_text,
                                         std::optional<std::string_view> anchor_text) {
    const agent::ChainCheck c = agent::verify_audit_chain(log_text, anchor_text);
    return compliance::ChainCheck{c.broken_line, c.verified, c.legacy, c.anchors_checked,
                                  c.anchor_mismatch_seq};
}

// The table is built at the first call, once even when several threads arrive together, and later
// calls for one level share the same object.
std::shared_ptr<const agent::PromptFacts> compliance_prompt_facts(std::uint8_t level) {
    static const std::array<std::shared_ptr<const agent::PromptFacts>, 5> by_level = [] {
        std::array<std::shared_ptr<const agent::PromptFacts>, 5> made;
        // Level 1 goes to index 0 and level 5 to index 4, so level 3 is read back from
        // by_level[2].
        for (std::uint8_t l = 1; l <= made.size(); ++l) made[l - 1] = made_prompt_facts(l);
        return made;
    }();
    // The engine's level is always 1 to 5; any other is made on the spot.
    if (level >= 1 && level <= by_level.size()) return by_level[level - 1];
    // Reached for 0 or for 6 and above, where level - 1 would fall outside the table; each such
    // call makes a new object.
    return made_prompt_facts(level);
}

}  // namespace vqn::daemon
