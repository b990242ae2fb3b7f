// The audit log on disk: where a chain continues or starts again, torn and odd file ends, failures
// of either file, one object per file, and appends racing from threads and from processes (this
// test binary runs itself as the appending child), including children killed mid-write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/testing/child_process.hpp"
#include "core/testing/temp_dir.hpp"
#include "vqn-agent/audit.hpp"

namespace vqn::agent {
namespace {

namespace fs = std::filesystem;
using nalvo::testing::ChildProcess;
using nalvo::testing::TempDir;

// Tests an append-only log of JSON lines in which each record carries a sequence number, the hash
// of the record before and its own hash, with an optional anchor file repeating number, hash and
// time. Most tests open a log in a fresh temporary folder, append, then read the files back
// through lines_of or records_of and check them with verify_audit_chain. The process tests start
// this same binary with the three variables below set. kIsChild sees them during static
// initialization and runs append_child instead of the tests, so start_child and append_child have
// to agree on these names.
constexpr const char* kChildLog = "NALVO_AUDIT_CHILD_LOG";
constexpr const char* kChildAnchor = "NALVO_AUDIT_CHILD_ANCHOR";
constexpr const char* kChildCount = "NALVO_AUDIT_CHILD_COUNT";

// Leaves seq, prev and hash to the log. The two params let a test tell afterwards which append a
// line came from (i) and which process wrote it (pid).
AuditRecord record(int i) {
    return new_audit_record("t", json{{"i", i}, {"pid", ::getpid()}}, Risk::Medium, Decision::Approved, true,
                            system_now_ms());
}

// The child's whole life: open the log, append COUNT records (0: until killed), exit.
int append_child(const char* log_path) {
    // Without this variable the child keeps no anchors. A count that is unset or not a number
    // reads as 0, which means the child appends until it is killed.
    const char* anchor = std::getenv(kChildAnchor);
    const char* count_text = std::getenv(kChildCount);
    const long count = count_text ? std::strtol(count_text, nullptr, 10) : 0;
    auto log = AuditLog::open(log_path, anchor ? std::optional<fs::path>(anchor) : std::nullopt);
    // The exit codes tell the stages apart: 2 when the log did not open, 1 when an append failed,
    // 0 when all were written. A child with count 0 can end by itself only with 1 or 2.
    if (!log) return 2;
    for (long i = 0; count == 0 || i < count; ++i) {
        if (!(*log)->append(record(static_cast<int>(i)))) return 1;
    }
    return 0;
}

// Runs before the tests when this binary was started as an appending child.
[[maybe_unused]] const bool kIsChild = [] {
    // This runs before main, so _Exit keeps gtest from starting; otherwise the child would run the
    // tests and start children of its own. The kChild names are constexpr and thus ready this
    // early, unlike kWrittenLog below, which is built later.
    if (const char* log = std::getenv(kChildLog)) std::_Exit(append_child(log));
    return false;
}();

std::string read_text(const fs::path& p) {
    // A file that cannot be read comes back as empty text, so a missing file shows up in the tests
    // as one without lines or records.
    auto r = nalvo::core::read_file(p);
    return r ? *r : std::string();
}

void write_text(const fs::path& p, std::string_view text) {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // text is in the file before the caller opens a log on it. Existing content is replaced.
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> lines_of(std::string_view text) {
    // audit_lines_next moves pos forward and returns nothing at the end. Each line is copied out
    // because callers pass temporaries, as in lines_of(read_text(path)), that are gone before the
    // result is used.
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (auto l = audit_lines_next(text, pos)) out.emplace_back(*l);
    return out;
}

std::vector<AuditRecord> records_of(std::string_view text) {
    std::vector<AuditRecord> out;
    for (const auto& l : lines_of(text)) {
        // Lines that do not parse are dropped silently, so the number of records may be smaller
        // than the number of lines. Tests that care about torn lines go through lines_of instead.
        if (auto r = parse_audit_record(l)) out.push_back(std::move(*r));
    }
    return out;
}

// A record line as a log would hold it, chained after `prev` (or first).
std::string stored_line(std::uint64_t seq, const std::optional<std::string>& prev) {
    // Unlike record(), this takes neither the clock nor the pid, so callers can build the same
    // line twice and rely on the same hash, as other_chain further down does.
    AuditRecord r = new_audit_record("old", json::object(), Risk::Safe, Decision::AutoSafe, true, 1);
    r.seq = seq;
    r.prev = prev;
    // Taken last, once seq and prev have their final values, since the hash has to match the
    // record as it is stored.
    r.hash = audit_record_hash(r);
    return serialize_audit_record(r);
}

std::shared_ptr<AuditLog> open_log(const fs::path& log, std::optional<fs::path> anchor) {
    auto opened = AuditLog::open(log, std::move(anchor));
    // The ASSERT macros return void and cannot be used in a function with a result. The failure is
    // recorded here and null returned, so the caller has to stop by itself with ASSERT_TRUE(log).
    if (!opened) ADD_FAILURE() << opened.error().message;
    return opened ? *opened : nullptr;
}

// A log and its anchors as the appender wrote them before its descriptors were held open: every
// kind of member, decision and outcome, escapes, U+FFFD for ill-formed UTF-8, times past 64 bits.
const fs::path kWrittenLog = fs::path(NALVO_SOURCE_DIR) / "vqn-agent/tests/data/audit.jsonl";
const fs::path kWrittenAnchors = fs::path(NALVO_SOURCE_DIR) / "vqn-agent/tests/data/audit-anchors.jsonl";

TEST(AuditLog, ALogWrittenBeforeReadsAndContinuesAsItWas) {
    const std::string log_text = read_text(kWrittenLog);
    const std::string anchor_text = read_text(kWrittenAnchors);
    ASSERT_EQ(lines_of(log_text).size(), 9u);
    EXPECT_EQ(verify_audit_chain(log_text, anchor_text), (ChainCheck{.verified = 9, .anchors_checked = 9}));
    // The one serialization gives back every stored byte.
    for (const auto& line : lines_of(log_text)) {
        auto r = parse_audit_record(line);
        ASSERT_TRUE(r) << line;
        EXPECT_EQ(serialize_audit_record(*r), line);
        // The parsed record already holds its hash when it is hashed again, so an equal result
        // also means that the hash field does not count toward itself.
        EXPECT_EQ(audit_record_hash(*r), r->hash);
    }

    // The append runs on copies, so the data files in the source tree keep their bytes for the
    // next run.
    TempDir dir;
    write_text(dir / "audit.jsonl", log_text);
    write_text(dir / "audit-anchors.jsonl", anchor_text);
    auto log = open_log(dir / "audit.jsonl", dir / "audit-anchors.jsonl");
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(record(1)));
    const std::string after = read_text(dir / "audit.jsonl");
    // Appending may only add bytes at the end; the stored lines must not be rewritten, not even
    // into an equivalent form.
    ASSERT_TRUE(after.starts_with(log_text));
    const auto records = records_of(after);
    EXPECT_EQ(records.back().seq, 10u);
    // Index 8 is the ninth and last stored record, the one the new tenth record has to link to.
    EXPECT_EQ(records.back().prev, records[8].hash);
    EXPECT_EQ(verify_audit_chain(after, read_text(dir / "audit-anchors.jsonl")),
              (ChainCheck{.verified = 10, .anchors_checked = 10}));
}

TEST(AuditLog, WhereTheChainContinuesOrStartsAgain) {
    const std::string first = stored_line(1, std::nullopt);
    // The star applies to the hash, not to the parsed record: the arrow reaches into the record
    // first, then the optional hash is read.
    const std::string first_hash = *parse_audit_record(first)->hash;
    struct Case {
        const char* why;
        std::optional<std::string> existing;  // none: no file
        std::uint64_t seq;
        bool has_prev;
    };
    // A seq of 2 means the chain continued from the first record, 1 that a new one began. Only the
    // last line that is not blank decides: when it is no record, or one without a position, the
    // log does not search further back, even though a good record stands right before it.
    const Case cases[] = {
        {"no file", std::nullopt, 1, false},
        {"an empty file", "", 1, false},
        {"a last record", first + "\n", 2, true},
        {"blank lines after the last record", first + "\n\n  \n\t\n", 2, true},
        {"CRLF after the last record", first + "\r\n", 2, true},
        {"a last record without its line feed", first, 2, true},
        {"a last line that is not JSON", first + "\nnot json\n", 1, false},
        {"a last record without a chain position",
         first + "\n{\"ts_ms\":1,\"tool\":\"t\",\"params\":{},"
                 "\"risk\":\"safe\",\"decision\":\"auto_safe\"}\n",
         1, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir / "audit.jsonl";
        if (c.existing) write_text(path, *c.existing);
        auto log = open_log(path, std::nullopt);
        ASSERT_TRUE(log) << c.why;
        ASSERT_TRUE(log->append(record(0))) << c.why;
        const auto records = records_of(read_text(path));
        // Also catches a missing line feed. If the new record were glued onto an unterminated last
        // line, the joined line would not parse and there would be no records at all.
        ASSERT_FALSE(records.empty()) << c.why;
        EXPECT_EQ(records.back().seq, c.seq) << c.why;
        EXPECT_EQ(records.back().prev.has_value(), c.has_prev) << c.why;
        if (c.has_prev) {
            EXPECT_EQ(records.back().prev, first_hash) << c.why;
        }
        EXPECT_TRUE(read_text(path).ends_with("}\n")) << c.why;
    }
}

TEST(AuditLog, ATornLastLineGetsItsLineFeedAndANewChainStarts) {
    TempDir dir;
    const fs::path path = dir / "audit.jsonl";
    // Cut off before the closing brace and without a line feed, as an interrupted write leaves it.
    write_text(path, R"({"ts_ms":1,"tool":"x")");
    auto log = open_log(path, std::nullopt);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(record(1)));
    // The second append shows that the restart happens once: it has to continue the new chain with
    // seq 2 rather than start again at 1.
    ASSERT_TRUE(log->append(record(2)));
    const auto lines = lines_of(read_text(path));
    ASSERT_EQ(lines.size(), 3u);
    // The torn text stays byte for byte; the log ends the line but neither removes nor repairs it.
    EXPECT_EQ(lines[0], R"({"ts_ms":1,"tool":"x")");
    auto a = parse_audit_record(lines[1]);
    auto b = parse_audit_record(lines[2]);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->seq, 1u);
    EXPECT_FALSE(a->prev);
    EXPECT_EQ(b->seq, 2u);
    EXPECT_EQ(b->prev, a->hash);
    // The two whole lines are joined again without the torn one, so the check covers the new chain
    // alone.
    EXPECT_EQ(verify_audit_chain(lines[1] + "\n" + lines[2] + "\n", std::nullopt),
              (ChainCheck{.verified = 2}));
}

TEST(AuditLog, EveryRecordHasOneAnchorAndPrivateFiles) {
    TempDir dir;
    // Neither of the two folders exists yet. The log has to create both, which is what the folder
    // mode checks at the end rely on.
    const fs::path folder = dir / "agent" / "0123456789abcdef";
    const fs::path path = folder / "audit.jsonl";
    const fs::path anchors = folder / "audit-anchors.jsonl";
    auto log = open_log(path, anchors);
    ASSERT_TRUE(log);
    AuditRecord r = record(0);
    r.seq = 99;  // the sink's own numbering replaces what the caller set
    r.prev = "forged";
    r.hash = "forged";
    // The time, unlike the three fields above, is the caller's and is kept; it comes back in the
    // first anchor line.
    r.ts_ms = 1234;
    ASSERT_TRUE(log->append(r));
    ASSERT_TRUE(log->append(record(1)));

    const auto records = records_of(read_text(path));
    const auto anchor_lines = lines_of(read_text(anchors));
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(anchor_lines.size(), 2u);
    EXPECT_EQ(records[0].seq, 1u);
    EXPECT_FALSE(records[0].prev);
    EXPECT_EQ(anchor_lines[0], serialize_anchor(Anchor{1, *records[0].hash, 1234}));
    // Written out literally to pin the key order and the absence of spaces. Comparing with
    // serialize_anchor alone would not notice a change of the format.
    EXPECT_EQ(anchor_lines[0], R"({"seq":1,"hash":")" + *records[0].hash + R"(","ts_ms":1234})");
    EXPECT_EQ(verify_audit_chain(read_text(path), read_text(anchors)),
              (ChainCheck{.verified = 2, .anchors_checked = 2}));

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(anchors.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const fs::path& created : {folder, folder.parent_path()}) {
        ASSERT_EQ(::stat(created.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << created;
    }
}

TEST(AuditLog, AnAnchorFailureFailsTheAppendButTheChainMovesOn) {
    TempDir dir;
    const fs::path path = dir / "audit.jsonl";
    const fs::path anchors = dir / "anchors";
    fs::create_directory(anchors);  // a folder cannot be opened for appending, whoever runs the test
    auto log = open_log(path, anchors);
    ASSERT_TRUE(log);
    // The record is already in the log when its anchor fails, so a failed append does not mean
    // that nothing was written. The next record has to link to this one, or the chain in the log
    // would break.
    EXPECT_FALSE(log->append(record(1)));
    EXPECT_FALSE(log->append(record(2)));
    const auto records = records_of(read_text(path));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].seq, 2u);
    EXPECT_EQ(records[1].prev, records[0].hash);
    EXPECT_EQ(verify_audit_chain(read_text(path), std::nullopt), (ChainCheck{.verified = 2}));
}

TEST(AuditLog, ALogThatCannotBeWrittenKeepsThePosition) {
    TempDir dir;
    const fs::path path = dir / "audit.jsonl";
    auto log = open_log(path, std::nullopt);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(record(1)));
    // The log's place taken by a folder (file modes would not stop a test run as root).
    fs::rename(path, dir / "aside");
    fs::create_directory(path);
    auto failed = log->append(record(2));
    ASSERT_FALSE(failed);
    // The message has to name the file, so that whoever reads it knows which of the two could not
    // be written.
    EXPECT_NE(failed.error().message.find("audit.jsonl"), std::string::npos) << failed.error().message;
    fs::remove(path);
    fs::rename(dir / "aside", path);
    // The refused append must not use up a number: this record gets seq 2 and links to the first.
    ASSERT_TRUE(log->append(record(3)));
    const auto records = records_of(read_text(path));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].seq, 2u);
    EXPECT_EQ(records[1].prev, records[0].hash);
    // The value 3 shows that the refused record 2 was dropped, not kept back and written later.
    EXPECT_EQ(records[1].params["i"], 3);
}

TEST(AuditLog, AppendsItRefusesLeaveBothFilesAsTheyWere) {
    const std::string last = stored_line(UINT64_MAX, std::string(64, 'a'));
    AuditRecord long_clause = record(1);
    // The clause alone is as long as a whole line may be, so the JSON around it takes the record
    // past the limit.
    long_clause.checklist = std::vector<ChecklistItem>{{std::string(kMaxAuditLineBytes, 'c'), true}};
    struct Case {
        const char* why;
        AuditRecord record;
        std::string_view error;
    };
    // Both cases start from a log that ends in the largest seq, so the over-long record breaks two
    // rules at once. Its expected text shows that the length is what gets reported.
    const Case cases[] = {
        // Wrapping to 0 would start a chain the verifier refuses after the record before.
        {"the last record holds the largest seq", record(1),
         "bản ghi cuối đã mang số thứ tự lớn nhất, không thể nối thêm"},
        {"a line longer than the readers take", long_clause, "bản ghi dài quá giới hạn một dòng"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir / "audit.jsonl";
        const fs::path anchors = dir / "audit-anchors.jsonl";
        // These bytes are only compared, never verified, so the hash does not need to match the
        // record in the log.
        const std::string anchor_text = R"({"seq":18446744073709551615,"hash":"h","ts_ms":1})"
                                        "\n";
        write_text(path, last + "\n");
        write_text(anchors, anchor_text);
        auto log = open_log(path, anchors);
        ASSERT_TRUE(log) << c.why;
        // The second attempt has to meet the same refusal, which shows that the first left no
        // changed position behind in the object.
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto appended = log->append(c.record);
            ASSERT_FALSE(appended) << c.why;
            EXPECT_NE(appended.error().message.find(c.error), std::string::npos) << appended.error().message;
            EXPECT_NE(appended.error().message.find(path.string()), std::string::npos)
                << appended.error().message;
        }
        EXPECT_EQ(read_text(path), last + "\n") << c.why;
        EXPECT_EQ(read_text(anchors), anchor_text) << c.why;
    }
}

// Files held open between appends: the path is checked before every write, so a log or anchor
// file moved away, replaced or removed is let go and the file the path names now is written.
TEST(AuditLog, AFileMovedReplacedOrRemovedIsNoticedBeforeTheNextWrite) {
    // Two records, so that a log taking over this file has to go on with seq 3. That number could
    // come neither from a fresh start (1) nor from the position it remembers (2).
    const std::string other_chain = stored_line(1, std::nullopt) + "\n" +
                                    stored_line(2, parse_audit_record(stored_line(1, std::nullopt))->hash) +
                                    "\n";
    const std::string other_last_hash = *records_of(other_chain).back().hash;
    struct Case {
        const char* why;
        std::function<void(const fs::path& dir)> change;
        std::uint64_t seq;                   // of the next record at the log's path
        // One field holds three expectations: unset as noted, an empty string for a record that
        // must have no prev, and any other text for the exact hash.
        std::optional<std::string> prev;     // unset: the first record's hash
        // A "*" stands for the anchors just as the first append left them, for the cases that
        // change only the log.
        std::string anchors_before;          // what the anchor file at its path holds before it
        std::vector<std::string> untouched;  // files in the folder the next append leaves alone
    };
    const Case cases[] = {
        {"the log moved away, as a rotation does",
         [](const fs::path& d) { fs::rename(d / "audit.jsonl", d / "audit.jsonl.1"); },
         1,
         "",
         "*",
         {"audit.jsonl.1"}},
        {"another log renamed over it",
         [&](const fs::path& d) {
             // Written beside the log and renamed over it, so the path names a different file from
             // the one the log opened. Writing to audit.jsonl directly would change the content of
             // the same file instead.
             write_text(d / "new", other_chain);
             fs::rename(d / "new", d / "audit.jsonl");
         },
         3,
         other_last_hash,
         "*",
         {}},
        {"the log removed", [](const fs::path& d) { fs::remove(d / "audit.jsonl"); }, 1, "", "*", {}},
        {"the anchor file moved away",
         [](const fs::path& d) { fs::rename(d / "audit-anchors.jsonl", d / "anchors.1"); },
         2,
         std::nullopt,
         "",
         {"anchors.1"}},
        {"an anchor file cut short renamed over it",
         [](const fs::path& d) {
             // The cut line must get its line feed before the new anchor, so the expected text is
             // this fragment, a line feed, then the anchor on a line of its own.
             write_text(d / "new", R"({"seq":7,"ha)");
             fs::rename(d / "new", d / "audit-anchors.jsonl");
         },
         2,
         std::nullopt,
         "{\"seq\":7,\"ha\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        const fs::path path = dir / "audit.jsonl";
        const fs::path anchors = dir / "audit-anchors.jsonl";
        auto log = open_log(path, anchors);
        ASSERT_TRUE(log);
        ASSERT_TRUE(log->append(record(0)));
        // Read before the change, because afterwards the path may name another log or nothing.
        const std::string first_hash = *records_of(read_text(path)).back().hash;
        const std::string first_anchors = read_text(anchors);
        c.change(dir.path());
        std::map<std::string, std::string> before;
        // Taken after the change, since these files have their names only from then on.
        for (const auto& name : c.untouched) before[name] = read_text(dir / name);

        ASSERT_TRUE(log->append(record(1)));
        const auto records = records_of(read_text(path));
        ASSERT_FALSE(records.empty());
        const AuditRecord& next = records.back();
        EXPECT_EQ(next.seq, c.seq);
        if (!c.prev) {
            EXPECT_EQ(next.prev, first_hash);
        } else if (c.prev->empty()) {
            EXPECT_FALSE(next.prev);
        } else {
            EXPECT_EQ(next.prev, *c.prev);
        }
        // Built from the record as read back from the log, so the two files are checked against
        // each other and not against values the test assumed.
        const std::string anchor_line = serialize_anchor(Anchor{*next.seq, *next.hash, next.ts_ms}) + "\n";
        EXPECT_EQ(read_text(anchors),
                  (c.anchors_before == "*" ? first_anchors : c.anchors_before) + anchor_line);
        for (const auto& [name, text] : before) EXPECT_EQ(read_text(dir / name), text) << name;
    }
}

// Params are bounded in the line the log writes, never in the record a reader parses back: a
// line written before with larger params still verifies.
TEST(AuditLog, ParamsPastTheBoundAreStoredAsTheirSizeAndHash) {
    // The JSON around the text takes 11 bytes. Filling it with text_bytes - 11 letters makes the
    // dumped params exactly text_bytes long, which allows testing right at the bound.
    const std::size_t wrapping = std::string_view(R"({"blob":""})").size();
    // The bound itself, one byte past it, and 20 MiB. The bound is inclusive: params of exactly
    // that size are stored whole.
    for (const std::size_t text_bytes :
         {kMaxAuditParamsBytes, kMaxAuditParamsBytes + 1, std::size_t{20} << 20}) {
        SCOPED_TRACE(text_bytes);
        TempDir dir;
        const fs::path path = dir / "audit.jsonl";
        const json params{{"blob", std::string(text_bytes - wrapping, 'x')}};
        auto log = open_log(path, dir / "audit-anchors.jsonl");
        ASSERT_TRUE(log);
        ASSERT_TRUE(log->append(record(0)));
        // Placed between two ordinary records, so the chain has to hold both into and out of the
        // shortened one.
        ASSERT_TRUE(log->append(new_audit_record("t", params, Risk::Safe, Decision::AutoSafe, true, 5)));
        ASSERT_TRUE(log->append(record(2)));
        const std::string text = read_text(path);
        EXPECT_EQ(verify_audit_chain(text, read_text(dir / "audit-anchors.jsonl")),
                  (ChainCheck{.verified = 3, .anchors_checked = 3}));
        const AuditRecord stored = records_of(text)[1];
        if (text_bytes <= kMaxAuditParamsBytes) {
            EXPECT_EQ(stored.params, params);
        } else {
            // Size and hash are those of the complete params in their dumped form, so someone who
            // still has the params can match them to the record.
            const std::string dumped = nalvo::core::dump(params);
            ASSERT_EQ(dumped.size(), text_bytes);
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            ASSERT_EQ(EVP_Digest(dumped.data(), dumped.size(), digest, &length, EVP_sha256(), nullptr), 1);
            EXPECT_EQ(stored.params, (json{{"bytes", text_bytes},
                                           {"omitted", true},
                                           {"sha256", nalvo::core::codec::hex_encode(std::string_view(
                                                          reinterpret_cast<const char*>(digest), length))}}));
            // The line stays short however large the params were, 20 MiB included.
            EXPECT_LT(lines_of(text)[1].size(), 1024u);
        }
    }
}

TEST(AuditLog, OneObjectPerFileWhateverThePath) {
    TempDir dir;
    fs::create_directory(dir / "data");
    fs::create_directory_symlink(dir / "data", dir / "link");
    const fs::path path = dir / "data" / "audit.jsonl";
    auto a = open_log(path, std::nullopt);
    // The same file reached through a symlink and a "." step, so comparing path text would not be
    // enough to find the object already open.
    auto b = open_log(dir / "link" / "." / "audit.jsonl", std::nullopt);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a.get(), b.get());
    TempDir other;
    auto c = open_log(other / "audit.jsonl", std::nullopt);
    // All three pointers are still held here, so different addresses do mean different objects. A
    // null c would pass this line, but open_log has then already recorded a failure.
    EXPECT_NE(a.get(), c.get());
}

TEST(AuditLog, ThreadsAppendingThroughTwoOpensMakeOneChain) {
    TempDir dir;
    const fs::path path = dir / "audit.jsonl";
    const fs::path anchors = dir / "audit-anchors.jsonl";
    auto first = open_log(path, anchors);
    auto second = open_log(dir / "." / "audit.jsonl", anchors);
    ASSERT_TRUE(first && second);
    constexpr int kThreads = 8;
    constexpr int kEach = 1000;
    std::atomic<int> failures{0};
    {
        // The threads join when this vector is destroyed, so the end of the block waits for all of
        // them before the files are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // Odd threads use the first handle and even ones the second, so both are in use at
                // the same time.
                AuditLog& log = t % 2 ? *first : *second;
                for (int i = 0; i < kEach; ++i) {
                    if (!log.append(record(t * kEach + i))) ++failures;
                }
            });
        }
    }
    EXPECT_EQ(failures.load(), 0);
    const std::string text = read_text(path);
    const auto records = records_of(text);
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
    // The order in the file has to be the order of the numbers: a lost, doubled or swapped record
    // would show up at its index.
    for (std::size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i].seq, i + 1);
    EXPECT_EQ(verify_audit_chain(text, read_text(anchors)),
              (ChainCheck{.verified = kThreads * kEach, .anchors_checked = kThreads * kEach}));
}

std::string self_exe() {
    // On Linux this link names the running binary itself, so the child is this very test whatever
    // the working directory or the way it was started.
    return fs::read_symlink("/proc/self/exe").string();
}

std::unique_ptr<ChildProcess> start_child(const fs::path& log, const fs::path& anchors, int count,
                                          const fs::path& out) {
    fs::create_directories(out);
    // The job is passed in the environment because the child acts on it before main, where the
    // arguments are not yet at hand. Each child needs its own out folder to keep the outputs
    // apart.
    auto env = nalvo::testing::minimal_environment(out);
    env[kChildLog] = log.string();
    env[kChildAnchor] = anchors.string();
    env[kChildCount] = std::to_string(count);
    return std::make_unique<ChildProcess>(self_exe(), std::vector<std::string>{}, env, out);
}

TEST(AuditLog, TwoProcessesAppendingToOneLogNeverForkTheChain) {
    TempDir dir;
    const fs::path path = dir / "audit.jsonl";
    const fs::path anchors = dir / "audit-anchors.jsonl";
    // Both children are started before either is waited for, so that their appends can overlap.
    auto a = start_child(path, anchors, 500, dir / "a");
    auto b = start_child(path, anchors, 500, dir / "b");
    for (auto* child : {a.get(), b.get()}) {
        auto status = child->wait(std::chrono::seconds(120));
        ASSERT_TRUE(status) << "child did not finish";
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << child->stderr_text();
    }
    const std::string text = read_text(path);
    const auto records = records_of(text);
    ASSERT_EQ(records.size(), 1000u);
    std::set<long> pids;
    for (std::size_t i = 0; i < records.size(); ++i) {
        ASSERT_EQ(records[i].seq, i + 1);
        pids.insert(records[i].params["pid"].get<long>());
    }
    // Every record carries its writer's pid, so two distinct values show that both processes got
    // their records into the one chain.
    EXPECT_EQ(pids.size(), 2u);
    EXPECT_EQ(verify_audit_chain(text, read_text(anchors)),
              (ChainCheck{.verified = 1000, .anchors_checked = 1000}));
}

TEST(AuditLog, ChildrenKilledMidWriteLeaveWholeLinesAndSoundChains) {
    TempDir dir;
    const fs::path path = dir / "audit.jsonl";
    const fs::path anchors = dir / "audit-anchors.jsonl";
    constexpr int kKills = 20;
    // Shown with any failure. It fixes the target sizes only; where in a write the kill lands
    // still depends on timing.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::uintmax_t> growth(1, 8000);
    for (int k = 0; k < kKills; ++k) {
        std::error_code ec;
        const std::uintmax_t before = fs::exists(path) ? fs::file_size(path) : 0;
        // Measured from the current size, so every round makes progress: with 5000 bytes present
        // and a growth of 300, the child is killed once the log has reached 5300.
        const std::uintmax_t target = before + growth(random);
        auto child = start_child(path, anchors, 0, dir / ("k" + std::to_string(k)));
        // Wait for the log to grow past a random size, then kill the child wherever it is.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // On an error file_size returns the largest value, which is not below the target. Testing
        // ec after it keeps the loop waiting while the first child has not yet created the file.
        while (fs::file_size(path, ec) < target || ec) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up)
                << "child made no progress: " << child->stderr_text();
            // A wait of zero only polls. This child has no count to finish, so having ended means
            // that it failed, and its error output says why.
            ASSERT_FALSE(child->wait(std::chrono::milliseconds(0)))
                << "child ended: " << child->stderr_text();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        child.reset();  // SIGKILL to its process group, then reaped
    }

    const std::string text = read_text(path);
    const auto lines = lines_of(text);
    // Split into chains at the torn lines; every other line is a whole record.
    std::vector<std::string> segments(1);
    std::vector<AuditRecord> all;
    int torn = 0;
    bool after_torn = true;  // the file's start counts as a fresh start
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto r = parse_audit_record(lines[i]);
        // A record that lost only its line feed still parses and does not count as torn; the next
        // child continues the chain from it.
        if (!r) {
            ++torn;
            // A kill can cut a record anywhere, also inside its first bytes.
            constexpr std::string_view kHead = R"({"ts_ms":)";
            // Tested both ways because a cut line may be shorter than the head: {"ts is a start of
            // the head, while {"ts_ms":17 starts with it.
            EXPECT_TRUE(lines[i].starts_with(kHead) || kHead.starts_with(lines[i]))
                << "line " << i + 1 << ": " << lines[i];
            segments.emplace_back();
            after_torn = true;
            continue;
        }
        // A restart at 1 is allowed only at the start of the file or after a torn line. Anywhere
        // else, a child would have failed to pick up the chain of the one before it.
        if (r->seq == 1u) {
            EXPECT_TRUE(after_torn) << "a new chain without a torn line before it, line " << i + 1;
        }
        after_torn = false;
        segments.back() += lines[i] + "\n";
        all.push_back(std::move(*r));
    }
    // A bound and not an exact count: a kill tears at most one line, and none when it lands
    // between two writes.
    EXPECT_LE(torn, kKills);

    EXPECT_FALSE(all.empty());
    // Each stretch between torn lines must hold as a chain of its own. Two torn lines in a row
    // leave an empty stretch, which must not count as broken either.
    for (const auto& segment : segments) {
        const ChainCheck check = verify_audit_chain(segment, std::nullopt);
        // gtest evaluates the streamed text only when the check fails, and that is just when
        // broken_line has a value to read.
        EXPECT_FALSE(check.broken_line) << "chain breaks at its line " << *check.broken_line;
    }

    std::map<std::string, const AuditRecord*> by_hash;
    // The map points into all, which must not grow from here on, or the pointers would dangle.
    for (const auto& r : all) by_hash[*r.hash] = &r;
    std::set<std::string> anchored;
    int torn_anchors = 0;
    for (const auto& line : lines_of(read_text(anchors))) {
        auto anchor = parse_anchor(line);
        if (!anchor) {
            ++torn_anchors;
            continue;
        }
        auto it = by_hash.find(anchor->hash);
        // The log is written before the anchor, so a kill between the two can leave a record
        // without an anchor but never an anchor without its record.
        ASSERT_NE(it, by_hash.end()) << "an anchor without its record: " << line;
        EXPECT_EQ(it->second->seq, anchor->seq);
        EXPECT_EQ(it->second->ts_ms, anchor->ts_ms);
        anchored.insert(anchor->hash);
    }
    EXPECT_LE(torn_anchors, kKills);
    // Each kill can cost at most one record its anchor. Every hash in the set was found among the
    // records, so the subtraction cannot go below zero and wrap.
    EXPECT_LE(all.size() - anchored.size(), static_cast<std::size_t>(kKills))
        << "more records lack anchors than kills";
}

}  // namespace
}  // namespace vqn::agent
