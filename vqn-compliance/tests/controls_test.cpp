// The control table and its references resolved against the embedded index, the level rules, the
// sensitive-port matcher and the unsigned member reader.
#include "vqn-compliance/controls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace vqn::compliance {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

// Turns an unknown id into an exception that names it, so a mistyped id fails its test with a
// clear message instead of dereferencing null.
const Control& control(std::string_view id) {
    const Control* c = find_control(id);
    if (!c) throw std::runtime_error("no control " + std::string(id));
    return *c;
}

// A reference that does not resolve at the level leaves no entry, and the others keep the order of
// the control's refs. An empty result therefore means that nothing resolved.
Strings clauses_at(std::string_view id, unsigned level) {
    Strings out;
    for (const auto& r : resolve_refs(level, control(id).refs)) out.push_back(r.clause);
    return out;
}

bool has_clause(std::string_view id, unsigned level, std::string_view clause) {
    // The list is held in a variable because both iterators must come from one container; two
    // calls of clauses_at would give iterators of different vectors.
    const Strings c = clauses_at(id, level);
    return std::find(c.begin(), c.end(), clause) != c.end();
}

TEST(ControlTable, RowsAreWhole) {
    std::set<std::string_view> ids;
    std::uint8_t next_check = 0;
    std::set<unsigned> checks;
    for (const auto& c : CONTROLS) {
        // The insertion reports false for an id already seen, which makes this the uniqueness
        // check.
        EXPECT_TRUE(ids.insert(c.id).second) << c.id;
        EXPECT_TRUE(c.id.starts_with("VQN-")) << c.id;
        EXPECT_FALSE(c.title.empty() || c.goal.empty() || c.remediation.empty() || c.refs.empty() ||
                     c.phases.empty())
            << c.id;
        // The two kinds of control exclude each other's fields: an automatic one has its own check
        // number and no review interval, while any other has kNoCheck and is reviewed every 6 or
        // 12 months.
        if (c.method == Method::Auto) {
            EXPECT_EQ(c.review_months, 0) << c.id;
            EXPECT_TRUE(checks.insert(c.check).second) << c.id;
        } else {
            EXPECT_EQ(c.check, kNoCheck) << c.id;
            EXPECT_TRUE(c.review_months == 6 || c.review_months == 12) << c.id;
        }
    }
    // The set iterates in ascending order, so comparing with a running counter finds gaps. With
    // checks 0, 1 and 3, the 3 would meet the expected 2 and fail.
    for (unsigned k : checks) EXPECT_EQ(k, next_check++) << "one automatic check per number, 0 to 18";
    EXPECT_EQ(checks.size(), 19u);
    EXPECT_EQ(CONTROLS.front().id, "VQN-SCOPE-01");
    EXPECT_EQ(CONTROLS.back().id, "VQN-TIME-01");
    EXPECT_EQ(find_control("vqn-log-04"), nullptr) << "ids are compared exactly";
}

TEST(ControlTable, OnlyOneTextSpellsHoaWithAcute) {
    // The standard's own clause title keeps its spelling; every text of ours writes "hoá".
    std::vector<std::string> hits;
    // Records where the spelling was found, not the text itself, so a failure names the control to
    // correct.
    auto scan = [&](std::string_view where, std::string_view text) {
        if (text.find("hóa") != std::string_view::npos) hits.emplace_back(where);
    };
    for (const auto& c : CONTROLS) {
        scan(c.id, c.title);
        scan(c.id, c.goal);
        scan(c.id, c.remediation);
        // The references are variants of several types. Each branch is compiled only for the types
        // it names, so a type need not have a member that another type's branch reads.
        for (const auto& r : c.refs)
            std::visit(
                [&](const auto& ref) {
                    using R = std::decay_t<decltype(ref)>;
                    // Passes the title as its own location, so the expected hit below can be the
                    // clause title. That title has to match the index letter for letter, which is
                    // why its spelling cannot follow ours.
                    if constexpr (std::is_same_v<R, ClauseRef>) scan(ref.title, ref.title);
                    if constexpr (std::is_same_v<R, ClauseRef> || std::is_same_v<R, DomainKeyRef> ||
                                  std::is_same_v<R, AnnexRef>)
                        scan(c.id, ref.topic);
                    if constexpr (std::is_same_v<R, DraftRef>) scan(c.id, ref.title);
                },
                r);
    }
    // Exactly one hit is allowed. A control id in this list means that one of our own texts uses
    // the other spelling.
    EXPECT_EQ(hits, Strings{"Mã hóa dữ liệu"});
    EXPECT_EQ(control("VQN-ENC-01").title, "Mã hoá dữ liệu lưu trữ");
}

TEST(ResolveRefs, AgainstTheIndexAtEachLevel) {
    // The software-list requirement does not exist below level 3; draft references bind from 3.
    EXPECT_EQ(clauses_at("VQN-IMG-01", 1), Strings{});
    EXPECT_EQ(clauses_at("VQN-IMG-01", 2), Strings{});
    EXPECT_EQ(clauses_at("VQN-IMG-01", 3), (Strings{"5.3.2.3", "5.8.6.1", "5.8.6.2"}));

    // The "monitor" domain exists only at levels 4 and 5; the other references stay.
    auto topics = [](std::string_view id, unsigned level) {
        Strings out;
        // Topics identify a reference across levels, whereas its clause number changes with the
        // level.
        for (const auto& r : resolve_refs(level, control(id).refs)) out.push_back(r.topic);
        return out;
    };
    for (unsigned level : {1u, 2u, 3u}) {
        const Strings log04 = topics("VQN-LOG-04", level);
        const Strings mon01 = topics("VQN-MON-01", level);
        EXPECT_EQ(std::count(log04.begin(), log04.end(), "SIEM, giám sát 24/7"), 0) << level;
        EXPECT_EQ(std::count(mon01.begin(), mon01.end(), "giám sát thiết bị, máy chủ, ứng dụng, dịch vụ"), 0);
        EXPECT_EQ(log04.front(), "SIEM hoặc phương án tương đương; lưu trữ tập trung");
        EXPECT_EQ(mon01.front(), "giám sát hệ thống tập trung; kiểm tra hiệu năng (CPU, RAM)");
        // At level 3 the two entries are the network requirement and the draft; the "monitor"
        // reference is still missing. At levels 1 and 2 only the first remains.
        EXPECT_EQ(mon01.size(), level >= 3 ? 2u : 1u) << "the draft reference binds from level 3";
    }
    for (unsigned level : {4u, 5u}) {
        const Strings log04 = topics("VQN-LOG-04", level);
        EXPECT_EQ(std::count(log04.begin(), log04.end(), "SIEM, giám sát 24/7"), 1) << level;
        // The "monitor" requirement takes second place, ahead of the draft, because results follow
        // the order of the control's references.
        EXPECT_EQ(topics("VQN-MON-01", level)[1], "giám sát thiết bị, máy chủ, ứng dụng, dịch vụ");
    }

    // An empty clause title selects the domain's first requirement.
    EXPECT_EQ(clauses_at("VQN-TIME-01", 1), Strings{"3.8.2.1"});
    // The second clause is a draft reference, which is why level 1 above has only one entry.
    EXPECT_EQ(clauses_at("VQN-TIME-01", 3), (Strings{"5.8.2.1", "5.4.7.1"}));

    // A clause title is a prefix; the first requirement that matches wins.
    EXPECT_EQ(clauses_at("VQN-NET-03", 5), Strings{"7.12.2.5"});
    EXPECT_EQ(clauses_at("VQN-NET-03", 3), Strings{"5.12.2.4"});

    EXPECT_FALSE(has_clause("VQN-BAK-01", 3, "5.10.2.2"));
    EXPECT_TRUE(has_clause("VQN-BAK-01", 4, "5.10.2.2"));
    EXPECT_TRUE(has_clause("VQN-BAK-01", 5, "5.10.2.2"));
    EXPECT_EQ(clauses_at("VQN-SCOPE-01", 1), (Strings{"1.2", "Phụ lục I"}));
    // The draft clauses appear between the two references that hold at level 1, not at the end:
    // order comes from the control, not from the kind of reference.
    EXPECT_EQ(clauses_at("VQN-SCOPE-01", 3), (Strings{"1.2", "5.1.2", "5.1.3", "Phụ lục I"}));

    // Levels the index lacks resolve only the annex and the drafts they reach.
    EXPECT_EQ(clauses_at("VQN-PHY-01", 0), Strings{"Phụ lục A"});
    // Level 6 is past the level from which draft 5.2 binds, so the draft is kept, while level 0 is
    // below it. Neither level raises an error.
    EXPECT_EQ(clauses_at("VQN-PHY-01", 6), (Strings{"Phụ lục A", "5.2"}));
    // This control refers only to a domain of the index, so a level without an index entry leaves
    // nothing.
    EXPECT_EQ(clauses_at("VQN-RISK-01", 0), Strings{});

    const auto scope = resolve_refs(3, control("VQN-SCOPE-01").refs);
    EXPECT_EQ(scope[1],
              (RefOut{"5.1.2", "Mức áp dụng của nền tảng (Mức 3, Mức 4, Mức 5)", "", CLOUD_STANDARD_NAME}));
    // At level 2 the "risk" domain has no numbered requirements, so this reference resolves to the
    // domain itself.
    const auto risk = resolve_refs(2, control("VQN-RISK-01").refs);
    ASSERT_EQ(risk.size(), 1u);
    EXPECT_EQ(risk[0].std_name, STANDARD_NAME);
    EXPECT_EQ(risk[0].topic, "quy định, quy trình quản lý rủi ro; đánh giá lại khi hệ thống thay đổi");
    // Comparing dumps fixes the serialized form, with exactly these four keys. The library sorts
    // object keys, so the order of the initializer is irrelevant.
    EXPECT_EQ(ref_json(risk[0]).dump(), json({{"clause", risk[0].clause},
                                              {"std", "TCVN 14423:2026"},
                                              {"title", risk[0].title},
                                              {"topic", risk[0].topic}})
                                            .dump());
}

TEST(RefLabel, StandardAndDraft) {
    const auto phy = resolve_refs(3, control("VQN-PHY-01").refs);
    ASSERT_EQ(phy.size(), 2u);
    // The label drops the year from the standard's name, and an annex takes the place of the
    // clause number.
    EXPECT_EQ(ref_label(phy[0]), "TCVN 14423 Phụ lục A");
    EXPECT_EQ(phy[0].title, "Yêu cầu cơ bản về an toàn vật lý cho hệ thống thông tin theo cấp độ");
    EXPECT_EQ(ref_label(phy[1]), "Dự thảo TCVN Nền tảng đám mây 5.2");
    EXPECT_EQ(phy[1].topic, "");
    const auto scope = resolve_refs(3, control("VQN-SCOPE-01").refs);
    EXPECT_EQ(ref_label(scope[1]), "Dự thảo TCVN Nền tảng đám mây 5.1.2");
    EXPECT_EQ(ref_label(resolve_refs(3, control("VQN-TIME-01").refs)[0]), "TCVN 14423 5.8.2.1");
}

TEST(LevelRules, ScopeAndRetention) {
    // Platform levels begin at 3; below that the value is missing, and the JSON shows null.
    EXPECT_EQ(level_scope(2).platform_level, std::nullopt);
    EXPECT_EQ(scope_json(level_scope(2))["platform_level"], nullptr);
    EXPECT_EQ(level_scope(3).platform_level, 3);
    // Level 0 takes its platform level and separation from level 5, yet keeps 0 as its own level
    // and has its own applicability text.
    const Scope zero = level_scope(0);
    EXPECT_EQ(zero.level, 0);
    EXPECT_EQ(zero.platform_level, 5);
    EXPECT_EQ(zero.separation, level_scope(5).separation);
    EXPECT_EQ(zero.cloud_applicability,
              "Bắt buộc (1.2 a). HTTT thuộc Danh mục quan trọng về an ninh quốc gia áp dụng như cấp độ 5.");
    // The dump also fixes that the levels are written as numbers and that the keys are sorted.
    EXPECT_EQ(
        scope_json(level_scope(4)).dump(),
        R"({"cloud_applicability":"Bắt buộc (1.2 a).","level":4,"platform_level":4,"separation":"Lô-gic"})");
    EXPECT_EQ(log_retention_months(1), std::nullopt);
    EXPECT_EQ(log_retention_months(2), 1);
    EXPECT_EQ(log_retention_months(5), 12);
    // A level above 5 has no retention period; it is not treated as level 5.
    EXPECT_EQ(log_retention_months(6), std::nullopt);
}

TEST(SensitivePorts, RangesOfARule) {
    struct Case {
        bool tcp;
        // Either bound may be missing, and the cases below fix what each combination means. Both
        // bounds are inclusive.
        std::optional<std::uint64_t> lower, upper;
        Strings names;
    };
    // Built from the table itself, so the case without bounds expects every name in table order.
    Strings all;
    for (const auto& p : SENSITIVE_PORTS) all.emplace_back(p.name);
    // An upper bound alone starts at the lowest port, so up to 23 gives SSH and Telnet. Without
    // any bounds a TCP rule covers all ports, but a rule that is not TCP matches nothing, even at
    // 22. A reversed range such as 30 to 20 is empty, not swapped.
    const Case cases[] = {
        {true, 20, 25, {"SSH", "Telnet"}},
        {true, 3306, std::nullopt, {"MySQL"}},  // a lower bound alone is one port
        {true, std::nullopt, std::nullopt, all},
        {false, std::nullopt, std::nullopt, {}},
        {false, 22, 22, {}},
        {true, std::nullopt, 23, {"SSH", "Telnet"}},
        {true, 11211, 11211, {"Memcached"}},
        {true, 30, 20, {}},
    };
    for (const auto& k : cases) {
        Strings got;
        for (std::string_view name : sensitive_port_in_range(k.tcp, k.lower, k.upper)) got.emplace_back(name);
        // A missing bound is printed as 0 in the failure message only; the call above receives it
        // as missing.
        EXPECT_EQ(got, k.names) << k.tcp << " " << k.lower.value_or(0) << "-" << k.upper.value_or(0);
    }
    EXPECT_EQ(all.size(), 15u);
}

TEST(JsonU64Field, NumbersAndTexts) {
    struct Case {
        json value;
        std::optional<std::uint64_t> expected;
    };
    // The literal 22 is stored as a signed JSON number and UINT64_MAX as an unsigned one, so both
    // kinds must be accepted. The text forms reach the same upper limit, and one more than it is
    // refused instead of wrapping to 0. A boolean does not count as 1.
    const Case cases[] = {
        {22, 22},
        {"22", 22},
        {"+22", 22},
        {"18446744073709551615", UINT64_MAX},
        {UINT64_MAX, UINT64_MAX},
        {"-22", std::nullopt},                   // a sign other than one "+"
        {"2 2", std::nullopt},                   // a space inside
        {"", std::nullopt},                      // no digits
        {"+", std::nullopt},                     // a sign alone
        {"++2", std::nullopt},                   // one "+" only
        {22.5, std::nullopt},                    // a fraction
        {-22, std::nullopt},                     // negative
        {"18446744073709551616", std::nullopt},  // 2^64
        {18446744073709551616.0, std::nullopt},  // 2^64 as a number
        {true, std::nullopt},
        {nullptr, std::nullopt},
    };
    // The nested braces build an object with one member, because the inner list is a pair that
    // begins with a string.
    for (const auto& k : cases)
        EXPECT_EQ(json_u64_field(json{{"port_range_min", k.value}}, "port_range_min"), k.expected) << k.value;
    EXPECT_EQ(json_u64_field(json{{"other", 22}}, "port_range_min"), std::nullopt);
    // A value that is not an object has no members, so the result is empty and nothing is thrown.
    EXPECT_EQ(json_u64_field(json::array({22}), "port_range_min"), std::nullopt);
}

}  // namespace
}  // namespace vqn::compliance
