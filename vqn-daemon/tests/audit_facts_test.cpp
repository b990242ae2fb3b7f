// The engine's audit evidence over logs written by the agent's own audit log and then edited, with
// the agent's verifier handed in as the daemon hands it: the counts, where the chain breaks, the
// anchor check, and reading while the agent appends.
#include "vqn-compliance/audit_facts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/text.hpp"
#include "vqn-agent/audit.hpp"
#include "vqn-daemon/compliance_tools.hpp"

namespace vqn::compliance {
namespace {

namespace fs = std::filesystem;
using agent::AuditRecord;
using agent::Decision;
using agent::Risk;
using nalvo::testing::run_task;
using nalvo::testing::TempDir;
using nalvo::testing::test_runtime;
using nlohmann::json;
using vqn::daemon::audit_chain_check;
using Lines = std::vector<std::string>;

// Truncates, so an earlier file at the path is replaced as a whole. Binary mode keeps line feeds
// as given, which the byte count and the line ending tests rely on.
void write_text(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be read gives an empty string, so a failed read shows up later as missing
// lines and not as an error here.
std::string read_text(const fs::path& p) {
    auto r = nalvo::core::read_file(p);
    return r ? *r : std::string();
}

// Splits with the agent's own line reader, which moves `pos` forward until no line is left. Each
// line is copied into a string, so the result may outlive a temporary passed as `text`.
Lines lines_of(std::string_view text) {
    Lines out;
    std::size_t pos = 0;
    while (auto l = agent::audit_lines_next(text, pos)) out.emplace_back(*l);
    return out;
}

// Ends every line with a line feed, the last one too. Tests of other endings build their text by
// hand.
std::string joined(const Lines& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Record i carries the argument {"i": i} and the time 1000 + i, so call(0) has 1000 and call(40)
// has 1040. The time expectations and the edit of "i":1 below depend on this.
AuditRecord call(int i, Risk risk = Risk::Medium, Decision decision = Decision::Approved,
                 std::optional<bool> ok = true) {
    return agent::new_audit_record("network_create", json{{"i", i}}, risk, decision, ok, 1'000 + i);
}

// A log of `n` records appended by the agent's audit log, with its anchor file.
struct Written {
    fs::path log;
    fs::path anchors;
    Lines lines;
};

Written write_log(const TempDir& dir, int n, std::string_view name = "audit.jsonl") {
    Written w{dir / name, dir / (std::string(name) + ".anchors")};
    auto log = agent::AuditLog::open(w.log, w.anchors);
    // Throws because the fatal gtest assertions cannot be used in a function that returns a value.
    if (!log) throw std::runtime_error(log.error().message);
    for (int i = 0; i < n; ++i) {
        if (!(*log)->append(call(i))) throw std::runtime_error("append failed");
    }
    // Read back from the file, so the lines hold the seq, prev and hash that appending gave them;
    // lines[0] has seq 1.
    w.lines = lines_of(read_text(w.log));
    return w;
}

// A line without seq, prev or hash, as logs were written before the chain.
std::string legacy(int i) {
    return agent::serialize_audit_record(call(i));
}

// Takes the full path through the files on disk and runs the task to its end. chain_of below
// starts from text in memory and looks at no anchors.
AuditFacts collect(std::optional<fs::path> log, std::optional<fs::path> anchors) {
    return run_task(
        collect_audit_facts(test_runtime(), std::move(log), std::move(anchors), audit_chain_check),
        test_runtime());
}

// The dereference is valid because a verifier is passed; without one the chain stays empty.
ChainCheck chain_of(std::string_view text) {
    return *audit_facts_of(text, std::nullopt, audit_chain_check).chain;
}

TEST(AuditFacts, LogsThatCannotBeRead) {
    TempDir dir;
    // The byte 0xFF cannot occur in UTF-8, so this file is refused although the rest of it is a
    // proper record.
    write_text(dir / "bad.jsonl", std::string("\xFF") + legacy(1) + "\n");
    fs::create_directory(dir / "folder");
    const std::optional<fs::path> logs[] = {std::nullopt, dir / "missing.jsonl", dir / "bad.jsonl",
                                            dir / "folder"};
    for (const auto& log : logs) {
        const AuditFacts f = collect(log, dir / "anchors");
        // No path, no file, bad bytes and a folder must all give the same default facts, with no
        // partial counts and no chain.
        EXPECT_EQ(f, AuditFacts{}) << (log ? log->string() : "no path");
        EXPECT_FALSE(f.chain);
    }
}

TEST(AuditFacts, WhereTheChainBreaks) {
    TempDir dir;
    const Lines c = write_log(dir, 4).lines;
    // Changes the first occurrence of `from` in a chained line and leaves the stored hash as it
    // was, so the two no longer agree. `from` must occur in the line, or replace throws.
    auto edited = [&](std::size_t index, std::string_view from, std::string_view to) {
        std::string line = c[index];
        line.replace(line.find(from), from.size(), to);
        return line;
    };
    auto upper_hash = [](std::string line) {
        // 8 is the length of "hash":" with its quotes, so `at` is the first of the 64 hex digits.
        // Upper case keeps the value of the hash and changes only its spelling, which must still
        // break the chain.
        const std::size_t at = line.find("\"hash\":\"") + 8;
        for (std::size_t i = at; i < at + 64; ++i) line[i] = nalvo::core::text::ascii_upper(line[i]);
        return line;
    };
    struct Case {
        Lines lines;
        ChainCheck expected;
        std::string_view why;
    };
    const Case cases[] = {
        {{legacy(1), legacy(2), legacy(3)}, {.legacy = 3}, "no hashes at all"},
        {{legacy(1), legacy(2), c[0], c[1]}, {.verified = 2, .legacy = 2}, "legacy records, then seq 1"},
        {{c[0], legacy(2), c[1]}, {.broken_line = 2, .verified = 1}, "legacy after a chained record"},
        {{c[1], c[2]}, {.broken_line = 1}, "the first chained record has seq 2"},
        {{edited(0, "\"seq\":1,", "\"seq\":1,\"prev\":\"00\","), c[1]},
         {.broken_line = 1},
         "the first has a prev"},
        {{c[0], c[1], c[3]}, {.broken_line = 3, .verified = 2}, "a gap"},
        {{c[0], c[1], c[1]}, {.broken_line = 3, .verified = 2}, "a repeat"},
        {{c[0], edited(1, "\"i\":1", "\"i\":7"), c[2]}, {.broken_line = 2, .verified = 1}, "an edited field"},
        {{c[0], "", "  ", c[1], "5", c[2]},
         {.broken_line = 5, .verified = 2},
         "blank lines counted, a number"},
        {{c[0], upper_hash(c[1])}, {.broken_line = 2, .verified = 1}, "a hash in upper case"},
    };
    for (const auto& k : cases) EXPECT_EQ(chain_of(joined(k.lines)), k.expected) << k.why;

    // A last line without a line feed counts; carriage returns before line feeds do not.
    EXPECT_EQ(chain_of(c[0] + "\r\n" + c[1] + "\r\n" + c[2]), (ChainCheck{.verified = 3}));
}

// Records are counted by lines, however they end, and without a verifier the chain stays unchecked.
TEST(AuditFacts, RecordsByLineAndTheChainOnlyWithAVerifier) {
    TempDir dir;
    const Lines c = write_log(dir, 3).lines;
    // The doubled CRLF leaves an empty line between the second and third record; it adds no record
    // and does not break the chain.
    const std::string text = c[0] + "\r\n" + c[1] + "\r\n\r\n" + c[2];
    const AuditFacts checked = audit_facts_of(text, std::nullopt, audit_chain_check);
    EXPECT_EQ(checked.records, 3u);
    EXPECT_EQ(checked.first_ts_ms, 1'000u);
    EXPECT_EQ(checked.chain, (ChainCheck{.verified = 3}));

    AuditFacts unchecked = audit_facts_of(text, std::nullopt, nullptr);
    EXPECT_EQ(unchecked.chain, std::nullopt);
    // Copies over the one field that may differ, so that the next comparison covers all the
    // others.
    unchecked.chain = checked.chain;
    EXPECT_EQ(unchecked, checked) << "the counts do not depend on the verifier";
}

TEST(AuditFacts, Counts) {
    TempDir dir;
    const fs::path path = dir / "audit.jsonl";
    {
        // Opened in an inner scope, so the log is closed before the test edits its file.
        auto log = agent::AuditLog::open(path, std::nullopt);
        ASSERT_TRUE(log);
        auto with = [](AuditRecord r, std::optional<std::string> actor, std::optional<std::string> source) {
            return agent::audit_record_with_origin(std::move(r), std::move(actor), std::move(source));
        };
        // The order is not by time: 1050 is written before 1040, so the first timestamp has to be
        // the smallest and not that of the first line. Safe calls are left out of the decision
        // counts, whatever was decided.
        const AuditRecord records[] = {
            with(call(50, Risk::Medium, Decision::Approved, true), "agent", "127.0.0.1"),
            with(call(40, Risk::High, Decision::Approved, false), "", std::nullopt),
            call(60, Risk::Medium, Decision::Approved, std::nullopt),  // never finished: not approved
            call(70, Risk::Safe, Decision::AutoSafe),                  // safe: counted by no decision
            call(71, Risk::Safe, Decision::Denied),
            call(80, Risk::Medium, Decision::Trusted),
            call(90, Risk::Medium, Decision::PlanApproved),  // no count of its own
            call(91, Risk::High, Decision::Denied),
            call(92, Risk::Medium, Decision::BlockedPlanMode),
            call(93, Risk::High, Decision::BlockedPolicy),
            call(94, Risk::Medium, Decision::AutoSafe),
        };
        for (const auto& r : records) ASSERT_TRUE((*log)->append(r));
    }
    std::string text = read_text(path);
    // Lines that parse as JSON count as records even when they are no audit record.
    text += "\n{\"risk\":\"low\",\"decision\":\"trusted\",\"ts_ms\":-5,\"actor\":1}\n5\nnot json\n";
    write_text(path, text);

    const AuditFacts f = collect(path, std::nullopt);
    EXPECT_TRUE(f.present);
    EXPECT_EQ(f.bytes, text.size());
    // 11 appended records plus the odd object and the bare number; the text that is not JSON is
    // left out.
    EXPECT_EQ(f.records, 13u);
    // The minimum is call(40) at 1040; the negative time on the odd line is passed over.
    EXPECT_EQ(f.first_ts_ms, 1'040u);
    // call(50) and call(40), one that succeeded and one that failed. call(60) was approved too but
    // has no outcome.
    EXPECT_EQ(f.approved, 2u);
    // call(80) and the odd line, whose risk "low" does not make it a safe call.
    EXPECT_EQ(f.trusted, 2u);
    EXPECT_EQ(f.auto_safe, 1u);
    // A denial, a plan mode block and a policy block, 91 to 93. The denied safe call(71) is not
    // among them.
    EXPECT_EQ(f.blocked, 3u);
    EXPECT_EQ(f.with_actor, 2u);
    EXPECT_EQ(f.with_source, 1u);
    ASSERT_TRUE(f.chain);
    EXPECT_EQ(f.chain->verified, 11u);
    EXPECT_EQ(f.chain->broken_line, 13u) << "the blank line is line 12, the odd record 13";
    EXPECT_EQ(f.chain->anchors_checked, std::nullopt) << "no anchor path: the anchors are not read";
}

TEST(AuditFacts, Anchors) {
    TempDir dir;
    const Written w = write_log(dir, 3);
    const Lines anchors = lines_of(read_text(w.anchors));
    ASSERT_EQ(anchors.size(), 3u);
    // The true hash of record 2. Under seq 9 it must still fail, because the log has no such
    // record.
    const std::string h2 = json::parse(anchors[1]).at("hash");
    auto anchor = [](std::uint64_t seq, std::string_view hash) {
        return json{{"seq", seq}, {"hash", hash}, {"ts_ms", 1}}.dump();
    };
    struct Case {
        std::optional<Lines> anchors;  // none: no anchor file
        std::optional<std::uint64_t> checked, mismatch;
        std::string_view why;
    };
    // Checked counts the anchors that can be read, matching or not: the list with seq 9 still
    // checks 3. The reported mismatch is the first bad one in the file, so 2 is named and not 3.
    // Text that is no JSON, an object without a hash and a blank line are skipped, which leaves 2
    // of 5.
    const Case cases[] = {
        {anchors, 3, std::nullopt, "all match"},
        {Lines{anchors[0], anchor(9, h2), anchors[2]}, 3, 9, "a seq the log lacks"},
        {Lines{anchors[0], anchor(2, std::string(64, '0')), anchor(3, "x")}, 3, 2, "two bad: the first"},
        {Lines{anchors[0], "not json", "{\"seq\":2}", "", anchors[1]}, 2, std::nullopt,
         "lines that are no anchor"},
        {std::nullopt, 0, std::nullopt, "no anchor file"},
    };
    for (const auto& k : cases) {
        const fs::path path = dir / "anchors.jsonl";
        // All cases share one path, so the file of the case before has to go; otherwise the case
        // without anchors would read it.
        fs::remove(path);
        if (k.anchors) write_text(path, joined(*k.anchors));
        const AuditFacts f = collect(w.log, path);
        ASSERT_TRUE(f.chain) << k.why;
        EXPECT_EQ(f.chain->anchors_checked, k.checked) << k.why;
        EXPECT_EQ(f.chain->anchor_mismatch_seq, k.mismatch) << k.why;
        // A bad anchor does not touch the chain's own result: all three records still verify.
        EXPECT_EQ(f.chain->verified, 3u);
    }
    fs::create_directory(dir / "anchor-folder");
    EXPECT_EQ(collect(w.log, dir / "anchor-folder").chain->anchors_checked, 0u)
        << "unreadable counts as empty";
    // Without a path the value is empty, which keeps "not looked at" apart from the 0 of a file
    // that gave no anchors.
    EXPECT_EQ(collect(w.log, std::nullopt).chain->anchors_checked, std::nullopt);
}

TEST(AuditFacts, ReadingWhileTheAgentAppends) {
    // The agent writes a record before its anchor; the anchors are read first, so each anchor read
    // has its record in the log read after it, however the appends fall between the two reads.
    TempDir dir;
    // One record exists before the threads start, so even the first round finds a log with a chain
    // to check.
    const Written w = write_log(dir, 1);
    auto log = agent::AuditLog::open(w.log, w.anchors);
    ASSERT_TRUE(log);
    std::atomic<bool> done = false;
    std::thread writer([&] {
        for (int i = 0; i < 3000; ++i)
            if (!(*log)->append(call(i))) break;
        // Set also when an append fails and ends the loop early, so the reader below is not left
        // spinning.
        done = true;
    });
    int rounds = 0;
    // The second condition forces at least one read even if the writer is finished before the loop
    // begins.
    while (!done || rounds == 0) {
        const AuditFacts f = collect(w.log, w.anchors);
        ASSERT_TRUE(f.chain);
        EXPECT_EQ(f.chain->anchor_mismatch_seq, std::nullopt) << "round " << rounds;
        ++rounds;
    }
    writer.join();
    // The chain is asserted only after the join, when no line is still being written.
    const AuditFacts after = collect(w.log, w.anchors);
    EXPECT_EQ(after.chain->broken_line, std::nullopt);
    // Each record must have its anchor. If all appends succeed, both sides are 1 + 3000 = 3001.
    EXPECT_EQ(after.chain->anchors_checked, after.chain->verified);
}

}  // namespace
}  // namespace vqn::compliance
