// Validator of the two embedded standard documents: every fixed fact of their structure, the
// correspondence of the index with the knowledge base, and the references that the control table,
// the approval checklists and the agent's policy resolve against them. Replacing the documents with
// other wording must keep all of this true.
#include <gtest/gtest.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "vqn-compliance/index.hpp"
#include "vqn-compliance/kb.hpp"

namespace {
using namespace vqn::compliance;
namespace uc = nalvo::core::unicode;

// Reads in binary mode so that line ends reach the comparison unchanged. A file that cannot be
// opened yields an empty string, which the caller has to check for.
std::string source_file(const std::string& rel) {
    std::ifstream in(std::string(NALVO_SOURCE_DIR) + "/vqn-compliance/" + rel, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Converts the text to UTF-16, the form ICU's normalizer works on, and asks whether it is already
// in composed form. Text that cannot be converted counts as not normalized.
bool is_nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    int32_t len = 0;
    // The first pass has no buffer and only measures how many UTF-16 units are needed.
    u_strFromUTF8(nullptr, 0, &len, text.data(), static_cast<int32_t>(text.size()), &status);
    // Measuring with no capacity leaves a buffer overflow error, and ICU functions do nothing when
    // handed a failed status. Without this reset the real conversion would be skipped. Malformed
    // input is still noticed, because the second pass reports it again.
    status = U_ZERO_ERROR;
    std::u16string buf(static_cast<std::size_t>(len), u'\0');
    // The buffer has no room for a terminator. ICU answers that with a warning, which U_FAILURE
    // does not count as an error.
    u_strFromUTF8(reinterpret_cast<UChar*>(buf.data()), len, nullptr, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return false;
    const bool ok = unorm2_isNormalized(nfc, reinterpret_cast<const UChar*>(buf.data()), len, &status);
    return U_SUCCESS(status) && ok;
}

// The 18 domain keys: heading, and per level 1..5 the domain number inside the section (0: the
// level has no such domain) and the number of requirements there.
struct DomainFacts {
    const char* key;
    const char* title;
    // Indexed by level minus one. A number can shift between levels: "staff" is 13 at levels 1 to
    // 3 but 14 at levels 4 and 5, where "monitor" takes 13.
    int number[5];
    // Zero here has two meanings, told apart by the number above. "risk" at level 1 is a domain
    // without numbered requirements, while "appsec" at level 1 does not exist.
    int clauses[5];
};
// The rows are not in the order of every level, so the structure test sorts them by number before
// comparing.
const DomainFacts kDomains[] = {
    {"risk", "Quản lý rủi ro an ninh mạng", {1, 1, 1, 1, 1}, {0, 0, 6, 6, 6}},
    {"hw", "Quản lý tài sản phần cứng", {2, 2, 2, 2, 2}, {2, 3, 4, 5, 5}},
    {"sw", "Quản lý tài sản phần mềm", {3, 3, 3, 3, 3}, {2, 3, 3, 4, 4}},
    {"info", "Quản lý tài sản thông tin", {4, 4, 4, 4, 4}, {4, 4, 7, 10, 10}},
    {"config", "Cấu hình an toàn cho phần cứng và phần mềm", {5, 5, 5, 5, 5}, {2, 2, 2, 6, 6}},
    {"account",
     "Quản lý tài khoản và quyền truy cập tài khoản của người dùng",
     {6, 6, 6, 6, 6},
     {4, 4, 4, 5, 5}},
    {"vuln", "Quản lý lỗ hổng bảo mật", {7, 7, 7, 7, 7}, {2, 2, 2, 2, 2}},
    {"log", "Quản lý nhật ký an ninh mạng", {8, 8, 8, 8, 8}, {1, 1, 1, 3, 3}},
    {"web", "Bảo vệ cho trình duyệt web, dịch vụ thư điện tử", {9, 9, 9, 9, 9}, {2, 2, 2, 6, 7}},
    {"malware", "Phòng chống phần mềm độc hại", {10, 10, 10, 10, 10}, {2, 2, 4, 5, 5}},
    {"backup", "Sao lưu và khôi phục dữ liệu", {11, 11, 11, 11, 11}, {3, 4, 4, 5, 5}},
    {"network", "Quản lý hạ tầng mạng", {12, 12, 12, 12, 12}, {5, 5, 5, 7, 8}},
    {"staff",
     "Nhân sự vận hành, quản trị hệ thống, bảo vệ an ninh mạng",
     {13, 13, 13, 14, 14},
     {2, 2, 2, 3, 4}},
    {"vendor", "Quản lý nhà cung cấp sản phẩm, dịch vụ", {14, 14, 14, 15, 15}, {0, 0, 0, 5, 5}},
    {"incident", "Quản trị ứng phó sự cố an ninh mạng", {15, 15, 15, 17, 17}, {3, 3, 3, 7, 7}},
    {"appsec", "Phát triển ứng dụng an toàn", {0, 0, 16, 16, 16}, {0, 0, 4, 9, 9}},
    {"testing", "Quản lý kiểm tra an ninh mạng", {0, 0, 17, 18, 18}, {0, 0, 5, 5, 5}},
    {"monitor", "Giám sát và phòng thủ an ninh mạng", {0, 0, 0, 13, 13}, {0, 0, 0, 5, 6}},
};

// Clauses whose index title is a shortened form of the knowledge-base title. The set is compared
// as a whole, so shortening another title or restoring a full one has to be entered here.
const std::set<std::string> kShortened = {"3.13.2.2", "4.13.2.2", "5.13.2.2", "6.3.2.3", "6.5.2.3",
                                          "6.13.2.2", "6.14.2.2", "6.16.2.8", "7.3.2.3", "7.5.2.3",
                                          "7.13.2.2", "7.14.2.2", "7.16.2.8"};

// The references' rule: the first requirement of the level whose domain is the key and whose index
// title begins with the given text.
const Clause* resolve(unsigned level, std::string_view key, std::string_view title) {
    // The result is null both for a level without an index and for a title that matches nothing.
    const Level* l = index_level(level);
    if (!l) return nullptr;
    // List order decides when several titles share the beginning, and an empty title matches
    // whatever comes first in the domain. The comparison is by bytes, so letter case and accents
    // must agree exactly. The domain is optional and is tested before it is read.
    for (const Clause& c : l->clauses)
        if (c.domain && *c.domain == key && c.title.starts_with(title)) return &c;
    return nullptr;
}

// Looks only at the domain, so it also succeeds where the domain has no requirements, a case in
// which resolve finds nothing.
const Domain* resolve_domain(unsigned level, std::string_view key) {
    const Level* l = index_level(level);
    if (!l) return nullptr;
    for (const Domain& d : l->domains)
        if (d.key == key) return &d;
    return nullptr;
}

TEST(StandardDocuments, BytesAreTheSourceFilesEndingInOneLineFeedAndNfc) {
    struct Doc {
        std::string_view embedded;
        const char* file;
    } docs[] = {{embedded_kb_document(), "data/tcvn14423-kb.json"},
                {embedded_index_document(), "data/tcvn14423-index.json"}};
    for (const auto& d : docs) {
        const std::string on_disk = source_file(d.file);
        // Separates an unreadable source file from a real difference in content.
        ASSERT_FALSE(on_disk.empty()) << d.file;
        EXPECT_EQ(d.embedded, on_disk) << d.file << " is embedded as it is in the source tree";
        // Guards the access to the second-last byte below.
        ASSERT_GE(d.embedded.size(), 2u);
        EXPECT_EQ(d.embedded.back(), '\n') << d.file;
        EXPECT_NE(d.embedded[d.embedded.size() - 2], '\n') << d.file << " ends with exactly one line feed";
        // The conversion must have nothing to change, which holds only for input that is valid
        // already.
        EXPECT_EQ(uc::to_valid_utf8(d.embedded), d.embedded) << d.file << " is UTF-8";
        EXPECT_TRUE(is_nfc(d.embedded)) << d.file << " is NFC";
        // An escape could hide a decomposed character from the NFC check above.
        EXPECT_EQ(d.embedded.find("\\u"), std::string_view::npos) << d.file;
    }
}

TEST(StandardDocuments, FrontMatterTermsAbbreviationsAndReferences) {
    const Kb& kb = load_kb();
    EXPECT_EQ(kb.standard, "TCVN 14423:2026");
    // Lengths are counted in Unicode scalars because many Vietnamese letters take two or three
    // bytes.
    EXPECT_EQ(uc::scalar_count(kb.title), 50u);
    EXPECT_EQ(uc::scalar_count(kb.foreword), 521u);
    EXPECT_EQ(uc::scalar_count(kb.introduction), 605u);
    EXPECT_EQ(uc::scalar_count(kb.scope), 221u);
    ASSERT_EQ(kb.terms.size(), 43u);
    // The numbers must run without gaps in list order, from 2.1.1 to 2.1.43.
    for (std::size_t i = 0; i < kb.terms.size(); ++i)
        EXPECT_EQ(kb.terms[i].no, "2.1." + std::to_string(i + 1));
    // Exactly one term lacks an English form; a second one would point to a value lost from the
    // document.
    EXPECT_EQ(std::count_if(kb.terms.begin(), kb.terms.end(), [](const Term& t) { return !t.en; }), 1);
    ASSERT_EQ(kb.abbreviations.size(), 29u);
    EXPECT_EQ(
        std::count_if(kb.abbreviations.begin(), kb.abbreviations.end(), [](const Abbr& a) { return !a.en; }),
        1);
    EXPECT_TRUE(std::any_of(kb.abbreviations.begin(), kb.abbreviations.end(),
                            [](const Abbr& a) { return a.abbr == "SIEM"; }));
    EXPECT_EQ(kb.references.size(), 5u);
}

TEST(StandardDocuments, LevelsSectionsDomainsAndClauses) {
    const Kb& kb = load_kb();
    ASSERT_EQ(kb.levels.size(), 5u);
    // Requirement counts per level. They add up to the 329 checked at the end, and each is also
    // the sum of its column in kDomains.
    const std::size_t expected_clauses[] = {34, 37, 58, 98, 102};
    std::size_t domains_total = 0, clauses_total = 0, without_requirements = 0;
    for (unsigned level = 1; level <= 5; ++level) {
        const KbLevel* l = kb_level(kb, level);
        ASSERT_NE(l, nullptr) << level;
        // The standard's sections run two ahead of the levels: level 1 is section 3 and level 5 is
        // section 7.
        EXPECT_EQ(l->section, std::to_string(level + 2));
        EXPECT_EQ(l->title, "Yêu cầu cơ bản đối với hệ thống thông tin cấp độ " + std::to_string(level));
        // Domains in the standard's order: by their number inside the section.
        std::vector<const DomainFacts*> expected;
        // Domains that the level lacks are left out, which gives 15 at levels 1 and 2, 17 at level
        // 3 and 18 at levels 4 and 5, 83 in all.
        for (const auto& f : kDomains)
            if (f.number[level - 1] != 0) expected.push_back(&f);
        // Needed because the table's order is not the document's at every level. At level 4
        // "monitor" is the last row but has number 13, so it must come before "staff" with 14.
        std::sort(expected.begin(), expected.end(),
                  [level](auto* a, auto* b) { return a->number[level - 1] < b->number[level - 1]; });
        // The loop below walks both lists by the same index, so unequal lengths have to stop the
        // test.
        ASSERT_EQ(l->domains.size(), expected.size()) << "level " << level;
        std::size_t clauses = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const KbDomain& d = l->domains[i];
            const DomainFacts& f = *expected[i];
            EXPECT_EQ(d.key, f.key);
            // For example, "monitor" at level 4 is 6.13, from section 6 and domain number 13.
            EXPECT_EQ(d.no, l->section + "." + std::to_string(f.number[level - 1]));
            EXPECT_EQ(d.title, f.title);
            EXPECT_EQ(d.clauses.size(), static_cast<std::size_t>(f.clauses[level - 1])) << d.no;
            // A domain takes one of two forms: requirements introduced by an overview, or plain
            // text with neither. Having both or neither of the two texts is an error.
            if (d.clauses.empty()) {
                ++without_requirements;
                EXPECT_TRUE(d.overview.empty()) << d.no;
                EXPECT_FALSE(d.text.empty()) << d.no;
            } else {
                EXPECT_FALSE(d.overview.empty()) << d.no;
                EXPECT_TRUE(d.text.empty()) << d.no;
            }
            for (const KbClause& c : d.clauses) {
                // The added dot matters: without it, domain 5.1 would also accept 5.12.2.1.
                EXPECT_TRUE(c.id.starts_with(d.no + ".")) << c.id;
                EXPECT_EQ(std::count(c.id.begin(), c.id.end(), '.'), 3) << c.id << " has four parts";
                EXPECT_FALSE(c.title.empty()) << c.id;
                EXPECT_LE(uc::scalar_count(c.text), 2486u) << c.id;
            }
            clauses += d.clauses.size();
        }
        EXPECT_EQ(clauses, expected_clauses[level - 1]) << "level " << level;
        domains_total += l->domains.size();
        clauses_total += clauses;
    }
    EXPECT_EQ(domains_total, 83u);
    EXPECT_EQ(clauses_total, 329u);
    // These are "risk" at levels 1 and 2 and "vendor" at levels 1 to 3.
    EXPECT_EQ(without_requirements, 5u);
}

TEST(StandardDocuments, AnnexA) {
    const Kb& kb = load_kb();
    ASSERT_EQ(kb.annex_a.size(), 5u);
    // Items per level; together they give the total of 40 checked at the end.
    const std::size_t counts[] = {4, 6, 10, 10, 10};
    std::size_t total = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        const AnnexLevel& block = kb.annex_a[i];
        EXPECT_EQ(block.level, i + 1);
        ASSERT_EQ(block.items.size(), counts[i]);
        for (std::size_t k = 0; k < block.items.size(); ++k) {
            // Both parts count from 1 without gaps, so the first item is A.1.1 and the last
            // A.5.10.
            EXPECT_EQ(block.items[k].id, "A." + std::to_string(i + 1) + "." + std::to_string(k + 1));
            EXPECT_FALSE(block.items[k].title.empty());
        }
        total += block.items.size();
    }
    EXPECT_EQ(total, 40u);
}

TEST(StandardDocuments, EntriesAreUniqueIgnoringAsciiCase) {
    const auto& entries = search_entries();
    // Adding or removing anything searchable changes this total, even when each id stays unique.
    ASSERT_EQ(entries.size(), 527u);
    std::set<std::string> seen;
    for (const SearchEntry& e : entries) {
        std::string folded = e.entry.id;
        // Only the letters A to Z are lowered, by their fixed distance of 32 in ASCII. The bytes
        // of multi-byte characters lie outside that range and stay as they are.
        for (char& c : folded)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        EXPECT_TRUE(seen.insert(folded).second) << "id given twice: " << e.entry.id;
    }
}

TEST(StandardDocuments, IndexFollowsTheKnowledgeBase) {
    const Kb& kb = load_kb();
    const Index& index = load_index();
    EXPECT_EQ(index.standard, kb.standard);
    EXPECT_EQ(index.title, kb.title);
    ASSERT_EQ(index.levels.size(), kb.levels.size());
    std::set<std::string> shortened;
    // The knowledge base keys its levels by text, while the index is looked up by number, hence
    // the conversion.
    for (const auto& [key, level] : kb.levels) {
        const Level* ix = index_level(static_cast<unsigned>(std::stoul(key)));
        ASSERT_NE(ix, nullptr) << key;
        EXPECT_EQ(ix->section, level.section);
        ASSERT_EQ(ix->domains.size(), level.domains.size());
        // The knowledge base nests requirements inside domains, while the index has one flat list
        // per level with the domain key on each entry. Flattening in document order lets the two
        // be compared position by position. The pointers refer into the knowledge base, which does
        // not change during the test.
        std::vector<std::pair<const KbClause*, const KbDomain*>> kb_clauses;
        for (std::size_t i = 0; i < level.domains.size(); ++i) {
            EXPECT_EQ(ix->domains[i].no, level.domains[i].no);
            EXPECT_EQ(ix->domains[i].key, level.domains[i].key);
            EXPECT_EQ(ix->domains[i].title, level.domains[i].title);
            for (const KbClause& c : level.domains[i].clauses) kb_clauses.emplace_back(&c, &level.domains[i]);
        }
        // Equal lengths are required before one index is used for both lists.
        ASSERT_EQ(ix->clauses.size(), kb_clauses.size()) << "level " << key;
        for (std::size_t i = 0; i < kb_clauses.size(); ++i) {
            const Clause& c = ix->clauses[i];
            const KbClause& k = *kb_clauses[i].first;
            EXPECT_EQ(c.id, k.id);
            ASSERT_TRUE(c.domain.has_value()) << c.id;
            EXPECT_EQ(*c.domain, kb_clauses[i].second->key) << c.id;
            // The two titles may differ in one way only: the index may stop earlier. A reworded
            // index title fails the prefix check even if it is shorter.
            if (c.title != k.title) {
                shortened.insert(c.id);
                EXPECT_TRUE(k.title.starts_with(c.title))
                    << c.id << ": an index title is a beginning of the KB title";
                EXPECT_LT(c.title.size(), k.title.size()) << c.id;
                EXPECT_LE(uc::scalar_count(c.title), 89u) << c.id;
            }
        }
    }
    // Works in both directions: it reports a title shortened without being listed, and a listed
    // one that is no longer shortened.
    EXPECT_EQ(shortened, kShortened);
}

// Every standard reference of the control table, the approval checklists and the security-group
// policy. Each must find a requirement at level 5, where every domain is present; where their users
// fix more (a domain that exists only from some level, the permitted-software list that must not
// exist at levels 1 and 2), the levels are given. Which controls must keep a reference at the lower
// levels is checked per control below.
struct Ref {
    const char* key;
    // The beginning of an index title; an empty text stands for the domain's first requirement.
    const char* title;
    // Levels at which the reference must find a requirement. A level in neither this set nor the
    // next is not checked, so "Kiểm soát truy cập" with 3, 4 and 5 says nothing about levels 1 and
    // 2.
    std::set<unsigned> resolves = {5};
    // Levels at which it must find nothing. Finding a match there is a failure too.
    std::set<unsigned> absent = {};
};
// Controls further down refer to these rows by position, counted from 0. A new row belongs at the
// end; inserting one in the middle would make each later number point at another reference without
// any compile error.
const Ref kRefs[] = {
    {"network", "Thiết lập, duy trì các sơ đồ kiến trúc"},
    {"network", "Quản lý an toàn cơ sở hạ tầng mạng", {1, 5}},  // the checklist of server_delete at level 1
    {"network", "Kiểm soát truy cập", {3, 4, 5}},
    {"network", "Xây dựng và áp dụng chính sách quản lý truy cập từ xa"},
    {"network", "Sử dụng các giao thức truyền thông và quản trị mạng an toàn"},
    {"network", "Kiểm thử và nghiệm thu hệ thống"},
    {"config", "Thiết lập và duy trì quy định, quy trình cấu hình an toàn"},
    {"account", "Xây dựng và tuân thủ quy định quản lý truy cập"},
    {"account", "Xây dựng và tuân thủ quy định quản lý tài khoản"},
    {"account", "Thiết lập và duy trì hệ thống quản lý tài khoản"},
    {"hw", "Thiết lập và duy trì hệ thống quản lý danh mục tài sản"},
    {"sw", "Thiết lập và duy trì danh sách các tài sản phần mềm được phép", {3, 4, 5}, {1, 2}},
    {"info", "Mã hóa dữ liệu"},
    {"vuln", "Có quy trình quản lý lỗ hổng"},
    {"vuln", "Có quy trình quản lý bản vá"},
    {"malware", "Triển khai và duy trì phần mềm, giải pháp phòng chống mã độc"},
    {"backup", "Xây dựng và tuân thủ quy định sao lưu", {1, 5}},  // likewise
    {"backup", "Kiểm tra khả năng khôi phục"},
    {"backup", "Thực hiện sao lưu dữ liệu tự động"},
    {"backup", "Thiết lập và duy trì hạ tầng lưu trữ tách biệt"},
    {"log", "", {1, 2, 3, 4, 5}},
    {"log", "Bảo vệ nhật ký"},
    {"monitor", "Thực hiện giám sát và quản lý tập trung", {4, 5}, {1, 2, 3}},
    {"incident", "Thiết lập và duy trì quy trình ứng phó sự cố"},
    {"testing", "Thiết lập và duy trì một chương trình kiểm thử xâm nhập", {3, 4, 5}, {1, 2}},
};

TEST(StandardDocuments, ControlReferencesResolveWhereTheyShould) {
    for (const Ref& r : kRefs) {
        for (unsigned level = 1; level <= 5; ++level) {
            const Clause* c = resolve(level, r.key, r.title);
            if (r.resolves.contains(level)) {
                EXPECT_NE(c, nullptr) << r.key << " \"" << r.title << "\" at level " << level;
            }
            if (r.absent.contains(level)) {
                EXPECT_EQ(c, nullptr) << r.key << " \"" << r.title << "\" at level " << level;
            }
        }
    }
    // The controls for these three name a whole domain. It has to exist at every level, even where
    // it holds no requirements, such as "vendor" at levels 1 to 3.
    for (const char* key : {"risk", "staff", "vendor"})
        for (unsigned level = 1; level <= 5; ++level)
            EXPECT_NE(resolve_domain(level, key), nullptr) << key << " at level " << level;
}

TEST(StandardDocuments, EveryControlWithStandardReferencesApplies) {
    // Controls by their standard references (indexes into kRefs; -1 risk, -2 staff, -3 vendor domain
    // references) and the level from which they apply. Only "VQN-IMG-01" may lose every standard
    // reference, at levels 1 and 2.
    struct Control {
        const char* id;
        // Lower levels are skipped altogether, so nothing is said about whether the control's
        // references would resolve there.
        unsigned min_level;
        std::vector<int> refs;
    } controls[] = {
        {"VQN-DOC-01", 1, {0}},       {"VQN-NET-01", 1, {0, 1}},       {"VQN-NET-02", 1, {2, 3}},
        {"VQN-NET-03", 1, {2}},       {"VQN-NET-04", 1, {2, 1}},       {"VQN-NET-05", 1, {4, 2, 6}},
        {"VQN-ACC-01", 1, {7, 8}},    {"VQN-ACC-02", 1, {7}},          {"VQN-CHG-01", 1, {1}},
        {"VQN-AI-01", 1, {7, 1}},     {"VQN-LOG-01", 1, {20}},         {"VQN-LOG-02", 1, {21, 20}},
        {"VQN-LOG-03", 1, {20}},      {"VQN-LOG-04", 2, {20, 21, 22}}, {"VQN-MON-01", 1, {1, 22}},
        {"VQN-BAK-01", 1, {18, 19}},  {"VQN-ENC-01", 1, {12}},         {"VQN-INV-01", 1, {10}},
        {"VQN-IMG-01", 1, {11}},      {"VQN-RISK-01", 1, {-1}},        {"VQN-ACC-03", 1, {9, 8}},
        {"VQN-VULN-01", 1, {13, 14}}, {"VQN-MAL-01", 1, {15}},         {"VQN-BAK-02", 1, {16, 17}},
        {"VQN-TEST-01", 1, {5}},      {"VQN-PEN-01", 3, {24}},         {"VQN-IR-01", 1, {23}},
        {"VQN-STAFF-01", 1, {-2}},    {"VQN-VEND-01", 1, {-3}},        {"VQN-TIME-01", 2, {20}},
    };
    // The order is fixed by the negative numbers above: -1 becomes index 0, -2 becomes 1 and -3
    // becomes 2.
    const char* domain_refs[] = {"risk", "staff", "vendor"};
    for (const auto& c : controls) {
        for (unsigned level = c.min_level; level <= 5; ++level) {
            bool any = false;
            // One resolving reference is enough. "VQN-LOG-04" passes at level 2 through the "log"
            // rows although its "monitor" row, 22, finds nothing before level 4.
            for (int r : c.refs)
                any = any || (r < 0 ? resolve_domain(level, domain_refs[-r - 1]) != nullptr
                                    : resolve(level, kRefs[r].key, kRefs[r].title) != nullptr);
            // The exception is checked as strictly as the rule: at levels 1 and 2 "VQN-IMG-01"
            // must resolve nothing, so a software-list requirement appearing there would fail the
            // test.
            const bool expected = !(std::string(c.id) == "VQN-IMG-01" && level <= 2);
            EXPECT_EQ(any, expected) << c.id << " at level " << level;
        }
    }
}

TEST(StandardDocuments, ReferencesThatNameTheirRequirement) {
    struct Case {
        unsigned level;
        const char* key;
        const char* title;
        const char* id;
    } cases[] = {
        // The checklist of server_create at level 3.
        {3, "network", "Quản lý an toàn cơ sở hạ tầng mạng", "5.12.2.2"},
        {3, "network", "Kiểm soát truy cập", "5.12.2.4"},
        {3, "config", "Thiết lập và duy trì quy định, quy trình cấu hình an toàn", "5.5.2.1"},
        {3, "network", "Thiết lập, duy trì các sơ đồ kiến trúc", "5.12.2.1"},
        // At level 5 the access-control requirement is the fifth of its domain.
        {5, "network", "Kiểm soát truy cập", "7.12.2.5"},
        // An empty title selects the domain's first requirement.
        {3, "log", "", "5.8.2.1"},
        {1, "log", "", "3.8.2.1"},
    };
    for (const auto& c : cases) {
        const Clause* found = resolve(c.level, c.key, c.title);
        // Stops before the pointer is read, and the message names the title that was not found.
        ASSERT_NE(found, nullptr) << c.title;
        EXPECT_EQ(found->id, c.id) << c.title;
        // The checklist quotes the requirement's text from the knowledge base.
        auto entries = entries_by_id(found->id);
        ASSERT_FALSE(entries.empty());
        // The first entry returned has to be the clause itself, because its text is the one
        // checked next.
        EXPECT_EQ(entries.front().id, c.id);
        EXPECT_FALSE(entries.front().text.empty());
    }
    // The encryption requirement is written with "ó" (U+00F3), as its reference spells it.
    EXPECT_TRUE(resolve(3, "info",
                        "M\xc3\xa3 h\xc3\xb3"
                        "a d\xe1\xbb\xaf li\xe1\xbb\x87u"));
}

// Uses one clause from kShortened to show which way the prefix rule works: a reference may be
// shorter than the index title, but not longer.
TEST(StandardDocuments, ShortenedTitleIsWhatReferencesMatch) {
    const Level* l = index_level(4);
    ASSERT_NE(l, nullptr);
    const auto it =
        std::find_if(l->clauses.begin(), l->clauses.end(), [](const Clause& c) { return c.id == "6.3.2.3"; });
    // The iterator is read right below, so a missing clause must end the test here.
    ASSERT_NE(it, l->clauses.end());
    const std::string& index_title = it->title;
    const std::string kb_title = entries_by_id("6.3.2.3").at(0).title;
    // The test means something only while the two titles differ. If the index ever holds the full
    // title, another clause from kShortened has to be used.
    ASSERT_NE(index_title, kb_title);
    EXPECT_EQ(resolve(4, "sw", index_title)->id, "6.3.2.3");
    // Cuts by whole scalars, not bytes, so the beginning cannot end inside a multi-byte letter.
    EXPECT_EQ(resolve(4, "sw", std::string(uc::scalar_prefix(index_title, 40)))->id, "6.3.2.3");
    // A reference copied from the knowledge base fails wherever the index shortens the title, so
    // reference texts have to be taken from the index.
    EXPECT_EQ(resolve(4, "sw", kb_title), nullptr) << "the longer knowledge-base title matches nothing";
}

}  // namespace
