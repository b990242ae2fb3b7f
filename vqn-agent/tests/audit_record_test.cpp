// Audit records: the one serialization and its hash, reading a line back, redaction of secrets in
// params, the line splitter, and the chain check over a snapshot of the log and its anchors.
#include <gtest/gtest.h>

#include "vqn-agent/audit.hpp"

namespace vqn::agent {
namespace {

// Pins the exact bytes of an audit line and the hash taken over them, then checks whole logs built
// from such lines. One fixed record serves the serialization tests, while the later builders link
// records through seq, prev and hash and turn them into log or anchor text. The hash covers a
// record's serialization without the hash member, so a test sets the other members first and
// computes the hash last. A test that wants a valid but rule-breaking record hashes it again after
// the change; one that wants tampering leaves the old hash in place.
AuditRecord denied_delete() {
    AuditRecord r = new_audit_record("server_delete", json{{"id", "vm-1"}}, Risk::High, Decision::Denied,
                                     std::nullopt, 1700000000000);
    r = audit_record_with_origin(std::move(r), "agent", "127.0.0.1:50512");
    r.checklist = std::vector<ChecklistItem>{{"TCVN 14423 5.6.2.1", true}};
    // The record gets a seq but no prev, like the first record of a chain, so the golden line ends
    // at seq.
    r.seq = 1;
    return r;
}

// The expected text and hash are literals, not values computed by the code under test. Any change
// to member order, spacing, escaping or null handling shows up here, and it would also stop lines
// already written from matching their hashes.
TEST(AuditRecord, HashGoldenAndTheLineIsTheHashedTextWithTheHashAdded) {
    AuditRecord r = denied_delete();
    const std::string hashed =
        R"({"ts_ms":1700000000000,"tool":"server_delete","params":{"id":"vm-1"},"risk":"high","decision":"denied",)"
        R"("ok":null,"actor":"agent","source":"127.0.0.1:50512","checklist":[{"clause":"TCVN 14423 5.6.2.1",)"
        R"("checked":true}],"seq":1})";
    EXPECT_EQ(serialize_audit_record(r), hashed);
    EXPECT_EQ(audit_record_hash(r), "6688362d3f5872c587b818a72bb7c926a3842720b23b0a7446e1c08ae3e0f2d3");

    // A hash already set is left out of its own computation.
    r.hash = audit_record_hash(r);
    EXPECT_EQ(audit_record_hash(r), "6688362d3f5872c587b818a72bb7c926a3842720b23b0a7446e1c08ae3e0f2d3");
    // Cutting the closing brace and appending the hash member proves that the hash comes last and
    // that the bytes before it are exactly the hashed ones.
    EXPECT_EQ(serialize_audit_record(r),
              hashed.substr(0, hashed.size() - 1) +
                  R"(,"hash":"6688362d3f5872c587b818a72bb7c926a3842720b23b0a7446e1c08ae3e0f2d3"})");
}

TEST(AuditRecord, SerializationOfOptionalMembersKeysAndStrings) {
    struct Case {
        const char* why;
        AuditRecord record;
        const char* line;
    };
    // Fixes every member that a case does not vary: time 5, the lowest-risk texts and an unset ok.
    // A difference in the expected line therefore comes from the one thing the case changes.
    auto bare = [](json params, std::string tool = "t") {
        return new_audit_record(std::move(tool), std::move(params), Risk::Safe, Decision::AutoSafe,
                                std::nullopt, 5);
    };
    AuditRecord with_ok = bare(json::object());
    with_ok.ok = false;
    AuditRecord chained = bare(nullptr);
    chained.seq = 7;
    // Not a real hash: the serializer writes prev as it stands and does not check its form.
    chained.prev = "ab";
    AuditRecord empty_checklist = bare(1);
    // An engaged optional holding an empty list differs from an unset one: this is written as [],
    // while the unset one leaves the member out.
    empty_checklist.checklist = std::vector<ChecklistItem>{};
    AuditRecord big_ts = bare(nullptr);
    // The cast has to come before the multiplication. In 64-bit arithmetic the product would wrap
    // to 18446744073709551606, while the expected line holds the full 184467440737095516150.
    big_ts.ts_ms = static_cast<TsMs>(UINT64_MAX) * 10;
    const Case cases[] = {
        {"unset ok is null; no actor, source, checklist or chain members", bare(json::object()),
         R"({"ts_ms":5,"tool":"t","params":{},"risk":"safe","decision":"auto_safe","ok":null})"},
        {"ok false", with_ok,
         R"({"ts_ms":5,"tool":"t","params":{},"risk":"safe","decision":"auto_safe","ok":false})"},
        {"seq and prev after the optional members", chained,
         R"({"ts_ms":5,"tool":"t","params":null,"risk":"safe","decision":"auto_safe","ok":null,"seq":7,"prev":"ab"})"},
        {"an empty checklist that was set is written", empty_checklist,
         R"({"ts_ms":5,"tool":"t","params":1,"risk":"safe","decision":"auto_safe","ok":null,"checklist":[]})"},
        {"params members in byte order (\"Z\" < \"_\" < \"a\"), nested too",
         bare(json::parse(R"({"b":1,"a":{"z":1,"Z":2},"_":0,"Z":0})")),
         R"({"ts_ms":5,"tool":"t","params":{"Z":0,"_":0,"a":{"Z":2,"z":1},"b":1},"risk":"safe","decision":"auto_safe","ok":null})"},
        {"DEL, slash and non-ASCII raw; U+0001 as \\u0001; short escapes",
         bare(json{{"s", "\x7f/ñ\x01\b\t\n\f\r\"\\"}}),
         "{\"ts_ms\":5,\"tool\":\"t\",\"params\":{\"s\":\"\x7f/"
         "ñ\\u0001\\b\\t\\n\\f\\r\\\"\\\\\"},\"risk\":\"safe\","
         "\"decision\":\"auto_safe\",\"ok\":null}"},
        {"times wider than 64 bits", big_ts,
         R"({"ts_ms":184467440737095516150,"tool":"t","params":null,"risk":"safe","decision":"auto_safe","ok":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize_audit_record(c.record), c.line) << c.why;
}

TEST(AuditRecord, ReadsBackWhatItWrites) {
    AuditRecord r = denied_delete();
    r.prev = "p";
    r.hash = audit_record_hash(r);
    // The time and params change after the hash was computed, so the hash no longer fits the
    // record. Reading still succeeds, which shows that the parser does not verify hashes; that is
    // left to the chain check.
    r.ts_ms = static_cast<TsMs>(UINT64_MAX) * 3;
    // Covers the number kinds that a JSON reader could mix up: a negative integer, a fraction and
    // the largest unsigned 64-bit value, next to a null inside an array.
    r.params = json::parse(R"({"n":-1,"f":1.5,"u":18446744073709551615,"a":[true,null,"x"]})");
    auto back = parse_audit_record(serialize_audit_record(r));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, r);
    // Comparing bytes is stricter than comparing records, because nlohmann's equality takes 1 and
    // 1.0 as the same number although they serialize differently.
    EXPECT_EQ(serialize_audit_record(*back), serialize_audit_record(r));
}

TEST(AuditRecord, LinesThatDoNotRead) {
    // The valid members apart from ts_ms, without braces. Cases put their own ts_ms and one bad
    // member in front, so nothing else can cause the refusal. Cases about a member that is in this
    // text spell out the whole line instead.
    const char* base = R"("tool":"t","params":{},"risk":"safe","decision":"auto_safe")";
    struct Case {
        const char* why;
        std::string line;
    };
    const Case cases[] = {
        {"not JSON", R"({"ts_ms":1,"tool":"x")"},
        {"not an object", "[1,2]"},
        {"ts_ms missing", std::string("{") + base + "}"},
        {"ts_ms negative", std::string(R"({"ts_ms":-1,)") + base + "}"},
        {"ts_ms a fraction", std::string(R"({"ts_ms":1.5,)") + base + "}"},
        {"params missing", R"({"ts_ms":1,"tool":"t","risk":"safe","decision":"auto_safe"})"},
        {"unknown risk", R"({"ts_ms":1,"tool":"t","params":{},"risk":"SAFE","decision":"auto_safe"})"},
        {"unknown decision", R"({"ts_ms":1,"tool":"t","params":{},"risk":"safe","decision":"ok"})"},
        {"repeated member", std::string(R"({"ts_ms":1,"ts_ms":2,)") + base + "}"},
        {"repeated member inside params",
         R"({"ts_ms":1,"tool":"t","params":{"a":1,"a":2},"risk":"safe","decision":"auto_safe"})"},
        {"ok not a boolean", std::string(R"({"ts_ms":1,"ok":1,)") + base + "}"},
        {"seq negative", std::string(R"({"ts_ms":1,"seq":-1,)") + base + "}"},
        {"checklist item without checked",
         std::string(R"({"ts_ms":1,"checklist":[{"clause":"c"}],)") + base + "}"},
    };
    for (const auto& c : cases) EXPECT_FALSE(parse_audit_record(c.line)) << c.why;

    // Null optionals are unset; unknown members are ignored.
    auto r = parse_audit_record(std::string(R"({"ts_ms":1,"ok":null,"actor":null,"seq":null,"extra":[1],)") +
                                base + "}");
    ASSERT_TRUE(r) << r.error().message;
    // This tests whether the optional is set, not the boolean in it: an ok of false would be an
    // engaged optional and would fail here.
    EXPECT_FALSE(r->ok);
    EXPECT_FALSE(r->actor);
    EXPECT_FALSE(r->seq);
}

// Redaction looks at member names at any depth, through objects and arrays, and replaces the whole
// value. The object under "client_secret" becomes one string, while the "name" beside a nested
// "token" stays.
TEST(AuditRecord, SecretsInParamsAreRedactedBeforeTheRecordIsBuilt) {
    const json params = json::parse(R"({
        "password": "p", "adminPass": "p", "client_secret": {"x": 1}, "user_data": "#!/bin/sh",
        "private_key": "k", "nested": {"list": [{"token": "t", "name": "web"}]}, "name": "web", "cidr": "10.0.0.0/24"
    })");
    AuditRecord r = new_audit_record("server_create", params, Risk::Medium, Decision::Approved, true, 1);
    const json expected = json::parse(R"({
        "password": "[redacted]", "adminPass": "[redacted]", "client_secret": "[redacted]",
        "user_data": "[redacted]", "private_key": "[redacted]",
        "nested": {"list": [{"token": "[redacted]", "name": "web"}]}, "name": "web", "cidr": "10.0.0.0/24"
    })");
    EXPECT_EQ(r.params, expected);
    const std::string line = serialize_audit_record(r);
    // Searches the written line as well as the params, since the line is what ends up in the log.
    EXPECT_EQ(line.find("#!/bin/sh"), std::string::npos);
    // Other spellings of the same names.
    for (const char* key : {"userData", "privateKey", "Private-Key", "apiToken", "PASSWORD", "db_passwd"}) {
        EXPECT_EQ(redact_audit_params(json{{key, "v"}})[key], "[redacted]") << key;
    }
    // Near misses that must stay readable: "passive" starts with "pass", as "password" does, and
    // "keypair" contains "key", as "privateKey" does.
    for (const char* key : {"passive", "port", "keypair", "description"}) {
        EXPECT_EQ(redact_audit_params(json{{key, "v"}})[key], "v") << key;
    }
}

// A line feed ends a line and does not start another, so "a\n" is one line and empty text has
// none. Just one carriage return goes with the line feed: "b\r\r\n" gives "b\r".
TEST(AuditLines, SplitAtLineFeedsWithoutOneCarriageReturn) {
    struct Case {
        const char* text;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\r\r\n\n", {"a", "b\r", ""}},
        {"\n\nx", {"", "", "x"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // The splitter keeps its place in pos, which starts at zero and is passed back on each
        // call until no line is returned.
        std::size_t pos = 0;
        while (auto line = audit_lines_next(c.text, pos)) got.emplace_back(*line);
        EXPECT_EQ(got, c.lines) << c.text;
    }
}

// ---- the chain check -----------------------------------------------------------------------

// A chain of `n` records as written by the log, one line each.
std::vector<AuditRecord> chain(std::size_t n) {
    std::vector<AuditRecord> out;
    for (std::size_t i = 0; i < n; ++i) {
        // Index and time differ per record, so each has its own hash: chain(3) gives i of 0, 1, 2
        // and times of 100, 101, 102.
        AuditRecord r = new_audit_record("t", json{{"i", i}}, Risk::Safe, Decision::AutoSafe, true, 100 + i);
        r.seq = i + 1;
        // The first record has no prev. Each later one carries the hash of the record before it,
        // which is complete by then because it was hashed before being stored.
        if (i > 0) r.prev = out.back().hash;
        // Has to follow seq and prev, since both are part of the hashed text.
        r.hash = audit_record_hash(r);
        out.push_back(std::move(r));
    }
    return out;
}

// Ends every line with a line feed, the last one too. An empty string in the list becomes a blank
// line, and an empty list gives empty text.
std::string lines_of(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

std::vector<std::string> serialized(const std::vector<AuditRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(serialize_audit_record(r));
    return out;
}

// Dereferences seq and hash, so the record must have both; those from chain do.
std::string anchor_of(const AuditRecord& r) {
    return serialize_anchor(Anchor{*r.seq, *r.hash, r.ts_ms});
}

TEST(ChainCheck, ChainRules) {
    const auto c = chain(3);
    const auto l = serialized(c);
    const std::string legacy =
        R"({"ts_ms":1,"tool":"t","params":{},"risk":"safe","decision":"auto_safe","ok":true})";
    std::string edited = l[1];
    // Swaps five bytes for five, so the line keeps its length and stays valid JSON. Its stored
    // hash is left alone and no longer fits the params.
    edited.replace(edited.find(R"("i":1)"), 5, R"("i":7)");
    AuditRecord starts_at_two = c[0];
    starts_at_two.seq = 2;
    // Hashing again makes the record consistent in itself, so the only rule left to break is that
    // a chain starts at seq 1.
    starts_at_two.hash = audit_record_hash(starts_at_two);
    AuditRecord with_prev = c[0];
    with_prev.prev = "x";
    // Hashed again for the same reason: what remains wrong is that a first record names a
    // predecessor.
    with_prev.hash = audit_record_hash(with_prev);
    AuditRecord upper = c[0];
    // The same hash value in other letters. The computed hash is in lower case and the comparison
    // is exact, so the record counts as broken.
    for (auto& ch : *upper.hash) ch = static_cast<char>(std::toupper(ch));

    struct Case {
        const char* why;
        std::vector<std::string> lines;
        ChainCheck expected;
    };
    const Case cases[] = {
        {"empty log", {}, {}},
        {"a whole chain", l, {.verified = 3}},
        {"blank lines skipped but counted", {"", l[0], "  ", l[1], l[2]}, {.verified = 3}},
        {"records without a hash only", {legacy, legacy}, {.legacy = 2}},
        {"legacy records before the chain", {legacy, legacy, l[0], l[1]}, {.verified = 2, .legacy = 2}},
        {"a legacy record after a chained one", {l[0], legacy, l[1]}, {.broken_line = 2, .verified = 1}},
        {"one character of params changed", {l[0], edited, l[2]}, {.broken_line = 2, .verified = 1}},
        {"a record removed", {l[0], l[2]}, {.broken_line = 2, .verified = 1}},
        {"a repeated record", {l[0], l[1], l[1]}, {.broken_line = 3, .verified = 2}},
        {"a first chained record with seq 2", {serialize_audit_record(starts_at_two)}, {.broken_line = 1}},
        {"a first chained record with prev", {serialize_audit_record(with_prev)}, {.broken_line = 1}},
        {"a hash in capitals", {serialize_audit_record(upper)}, {.broken_line = 1}},
        {"a line that is not JSON",
         {l[0], "{\"ts_ms\":1,\"tool\":\"x\"", l[1]},
         {.broken_line = 2, .verified = 1}},
        {"a new chain after the first", {l[0], l[1], l[0]}, {.broken_line = 3, .verified = 2}},
    };
    for (const auto& k : cases)
        EXPECT_EQ(verify_audit_chain(lines_of(k.lines), std::nullopt), k.expected) << k.why;

    // CRLF line ends and a last line without a line feed read the same.
    EXPECT_EQ(verify_audit_chain(l[0] + "\r\n" + l[1] + "\r\n" + l[2], std::nullopt),
              (ChainCheck{.verified = 3}));
}

// A line is intact only as its record's own serialization: the reader ignores what it does not
// know and the hash covers only the record's members, so every other byte is an alteration.
TEST(ChainCheck, ALineWithAnythingBeyondItsRecordIsAltered) {
    const auto c = chain(3);
    const auto l = serialized(c);
    // Returns a changed copy of the second line. The pattern must occur: replace throws for a
    // position past the end, so the expectation before it names the pattern that was missing.
    auto edited = [&](std::string_view from, std::string_view to) {
        std::string line = l[1];
        const std::size_t at = line.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return line.replace(at, from.size(), to);
    };
    struct Case {
        const char* why;
        std::string line;
    };
    // These edits leave the stored hash as it was. The NUL case gives the literal's length, 24,
    // because a string built from a plain char pointer would stop at the NUL and add nothing.
    const Case cases[] = {
        {"a member added before the hash", edited(R"(,"hash":)", R"(,"approved_by":"admin","hash":)")},
        {"a member added after the hash", edited(R"("})", R"(","approved_by":"admin"})")},
        {"a member added inside params", edited(R"({"i":1})", R"({"i":1,"approved_by":"admin"})")},
        {"a member given twice", edited(R"("ok":true,)", R"("ok":true,"ok":true,)")},
        {"members in another order",
         edited(R"("risk":"safe","decision":"auto_safe")", R"("decision":"auto_safe","risk":"safe")")},
        {"white space between tokens", edited(R"("ok":true)", R"("ok": true)")},
        {"white space after the line", l[1] + " "},
        {"bytes after a NUL", l[1] + std::string("\0{\"approved_by\":\"admin\"}", 24)},
        {"a character written as an escape", edited(R"("tool":"t")", R"("tool":"\u0074")")},
    };
    for (const auto& k : cases) {
        // The altered line sits between two intact ones, so the result shows both that the first
        // still counts and that the check stops at the second.
        EXPECT_EQ(verify_audit_chain(lines_of({l[0], k.line, l[2]}), std::nullopt),
                  (ChainCheck{.broken_line = 2, .verified = 1}))
            << k.why << ": " << k.line;
    }
}

TEST(ChainCheck, Anchors) {
    const auto c = chain(3);
    const std::string log = lines_of(serialized(c));
    AuditRecord other = c[1];
    // Keeps seq 2 and changes just the hash, so the anchor finds its record but disagrees with it.
    other.hash = std::string(64, 'a');
    struct Case {
        const char* why;
        std::vector<std::string> anchors;
        std::uint64_t checked;
        std::optional<std::uint64_t> mismatch;
    };
    // An anchor that reads is counted even when it does not match: one good anchor plus one for
    // seq 9 gives 2 checked. An object without ts_ms is not an anchor, so it is skipped and is no
    // mismatch.
    const Case cases[] = {
        {"no anchor lines", {}, 0, std::nullopt},
        {"every record anchored", {anchor_of(c[0]), anchor_of(c[1]), anchor_of(c[2])}, 3, std::nullopt},
        {"lines that are not anchors are skipped",
         {"", "garbage", R"({"seq":1,"hash":"x"})", anchor_of(c[0])},
         1,
         std::nullopt},
        {"an anchor for a record the log lacks",
         {anchor_of(c[0]), R"({"seq":9,"hash":"h","ts_ms":1})"},
         2,
         9},
        {"the right seq with another hash; the first mismatch is kept",
         {anchor_of(other), R"({"seq":9,"hash":"h","ts_ms":1})"},
         2,
         2},
    };
    for (const auto& k : cases) {
        const ChainCheck got = verify_audit_chain(log, lines_of(k.anchors));
        EXPECT_EQ(got.anchors_checked, k.checked) << k.why;
        EXPECT_EQ(got.anchor_mismatch_seq, k.mismatch) << k.why;
        // Anchors are judged apart from the chain: a mismatch leaves all three records verified.
        EXPECT_EQ(got.verified, 3u) << k.why;
    }
    // Passing nullopt means there is no anchor text at all, so no anchor check takes place.
    EXPECT_FALSE(verify_audit_chain(log, std::nullopt).anchors_checked);
}

}  // namespace
}  // namespace vqn::agent
