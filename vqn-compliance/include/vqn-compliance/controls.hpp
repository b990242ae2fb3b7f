// The control table of the self-assessment, the references of each control into the standard and
// the cloud-platform draft with their resolution at a level, and the rules that depend only on the
// protection level: scope, log retention and the ports that must not face the whole Internet.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vqn::compliance {

enum class Phase : std::uint8_t { Design = 0, Deploy = 1, Audit = 2 };
enum class Severity : std::uint8_t { High = 0, Medium = 1, Low = 2 };
enum class Method : std::uint8_t { Auto = 0, Manual = 1 };

// "design", "deploy", "audit"; "high", "medium", "low"; "auto", "manual".
[[nodiscard]] std::string_view phase_name(Phase phase);
[[nodiscard]] std::string_view severity_name(Severity severity);
[[nodiscard]] std::string_view method_name(Method method);

// A requirement of the standard: the first of the domain whose title begins with `title` (an empty
// title selects the domain's first requirement).
struct ClauseRef {
    std::string_view domain;
    std::string_view title;
    std::string_view topic;
};
// A whole domain of the standard.
struct DomainKeyRef {
    std::string_view domain;
    std::string_view topic;
};
// The standard's physical-security annex, at every level.
struct AnnexRef {
    std::string_view topic;
};
// A clause of the cloud-platform draft, which binds only from `min_level` on.
struct DraftRef {
    std::uint8_t min_level = 0;
    std::string_view clause;
    std::string_view title;
};

using StaticRef = std::variant<ClauseRef, DomainKeyRef, AnnexRef, DraftRef>;

// Manual controls have no automatic check.
inline constexpr std::uint8_t kNoCheck = 255;

// One row of the control table; every text is static.
struct Control {
    std::string_view id;
    std::string_view title;
    std::string_view goal;
    std::span<const Phase> phases;
    std::span<const StaticRef> refs;
    std::string_view remediation;
    std::uint8_t review_months = 0;  // validity of a confirmation; 0 for automatic controls
    std::uint8_t min_level = 1;      // the lowest level at which the control applies
    std::uint8_t check = kNoCheck;   // the automatic check, 0 to 18
    Severity severity = Severity::Medium;
    Method method = Method::Auto;
};

// The 33 controls, in the order of every listing.
extern const std::array<Control, 33> CONTROLS;

// The row with exactly this id (case-sensitive); nullptr when there is none.
[[nodiscard]] const Control* find_control(std::string_view id);

inline constexpr std::string_view STANDARD_NAME = "TCVN 14423:2026";
inline constexpr std::string_view CLOUD_STANDARD_NAME =
    "Dự thảo TCVN An ninh mạng - Nền tảng đám mây phục vụ hạ tầng số trọng yếu";
inline constexpr std::string_view STANDARD_LABEL = "TCVN 14423";
inline constexpr std::string_view CLOUD_STANDARD_LABEL = "Dự thảo TCVN Nền tảng đám mây";

inline constexpr std::string_view kAnnexClause = "Phụ lục A";
inline constexpr std::string_view kAnnexTitle =
    "Yêu cầu cơ bản về an toàn vật lý cho hệ thống thông tin theo cấp độ";

// A reference resolved at one level.
struct RefOut {
    std::string clause;
    std::string title;
    std::string topic;          // empty for draft clauses
    std::string_view std_name;  // STANDARD_NAME or CLOUD_STANDARD_NAME

    friend bool operator==(const RefOut&, const RefOut&) = default;
};

// {"clause", "std", "title", "topic"}.
[[nodiscard]] nlohmann::json ref_json(const RefOut& ref);

// The references that resolve at `level` against the standard's index, in order; the rest are
// left out. Never fails.
[[nodiscard]] std::vector<RefOut> resolve_refs(unsigned level, std::span<const StaticRef> refs);

// The label of the reference's standard, a space and its clause.
[[nodiscard]] std::string ref_label(const RefOut& ref);

// What a level implies for the cloud platform.
struct Scope {
    std::uint8_t level = 0;
    std::optional<std::uint8_t> platform_level;
    std::string_view separation;
    std::string_view cloud_applicability;

    friend bool operator==(const Scope&, const Scope&) = default;
};

// Levels outside 1 to 4 give the level-5 row; `level` is the level given.
[[nodiscard]] Scope level_scope(std::uint8_t level);
// {"cloud_applicability", "level", "platform_level" (null when none), "separation"}.
[[nodiscard]] nlohmann::json scope_json(const Scope& scope);

// The minimum months the audit log must reach: none at level 1 (and outside 2 to 5).
[[nodiscard]] std::optional<std::uint8_t> log_retention_months(std::uint8_t level);

struct SensitivePort {
    std::uint32_t port;
    std::string_view name;
};

extern const std::array<SensitivePort, 15> SENSITIVE_PORTS;

// The names of the sensitive services a rule covers, in table order: none unless it carries TCP;
// a rule with only a lower bound covers that one port, one without bounds every port.
class SensitivePortMatches {
public:
    class iterator {
    public:
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;

        iterator() = default;
        std::string_view operator*() const { return SENSITIVE_PORTS[pos_].name; }
        iterator& operator++() {
            pos_ = owner_->next_match(pos_ + 1);
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.pos_ == b.pos_; }

    private:
        friend class SensitivePortMatches;
        iterator(const SensitivePortMatches* owner, std::size_t pos) : owner_(owner), pos_(pos) {}
        const SensitivePortMatches* owner_ = nullptr;
        std::size_t pos_ = SENSITIVE_PORTS.size();
    };

    SensitivePortMatches(bool tcp, std::optional<std::uint64_t> lower, std::optional<std::uint64_t> upper)
        : tcp_(tcp), lower_(lower), upper_(upper) {}

    iterator begin() const { return iterator(this, next_match(0)); }
    iterator end() const { return iterator(this, SENSITIVE_PORTS.size()); }

private:
    std::size_t next_match(std::size_t from) const;
    bool tcp_;
    std::optional<std::uint64_t> lower_;
    std::optional<std::uint64_t> upper_;
};

[[nodiscard]] inline SensitivePortMatches sensitive_port_in_range(bool tcp,
                                                                  std::optional<std::uint64_t> lower,
                                                                  std::optional<std::uint64_t> upper) {
    return SensitivePortMatches(tcp, lower, upper);
}

// An unsigned member of a rule request: a non-negative integer number, or a decimal text with at
// most one leading "+" that fits 64 bits. Anything else gives nothing.
[[nodiscard]] std::optional<std::uint64_t> json_u64_field(const nlohmann::json& object, std::string_view key);

// One domain of a level in the embedded standard, with the ids of its clauses in order.
struct LevelDomain {
    std::string no;
    std::string title;
    std::vector<std::string> clause_ids;

    friend bool operator==(const LevelDomain&, const LevelDomain&) = default;
};

// What a protection level asks, as an assistant's instructions quote it.
struct LevelFacts {
    std::uint8_t level = 0;
    std::optional<std::uint8_t> platform_level;        // the cloud-platform level, levels 3 to 5
    std::string separation;                            // the level scope's separation text, as written
    std::optional<std::string> access_control_clause;  // the clause id of network access control
    std::optional<std::uint8_t> retention_months;      // the minimum log retention
    std::optional<std::string> section;  // the level's section; absent when the level is missing
    std::vector<LevelDomain> domains;    // empty when the level is missing

    friend bool operator==(const LevelFacts&, const LevelFacts&) = default;
};

// The facts of `level` (1 to 5; another level gives what the standard has of it): the scope, the
// retention, the clause of network access control and the level's structure in the standard.
[[nodiscard]] LevelFacts level_facts(std::uint8_t level);

}  // namespace vqn::compliance
