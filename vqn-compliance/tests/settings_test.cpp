// Compliance settings: the file read at start, the file written after each change, and the level,
// attestation and anchor routes, each called directly in a temporary folder with a clock of ours.
#include "vqn-compliance/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/temp_dir.hpp"
#include "vqn-compliance/controls.hpp"

namespace vqn::compliance {
namespace {

namespace route = nalvo::core::route;
using nalvo::testing::run_task;
using nalvo::testing::TempDir;
using nalvo::testing::test_runtime;
using nlohmann::json;

// The first attestation a test stores carries this value and the next one kStart + 1, so expected
// times can be written out exactly.
constexpr std::uint64_t kStart = 1'700'000'000'123;

// Binary mode passes the bytes through as given, which the cases with \xFF and \r\n depend on. The
// folder must already exist, since opening the stream does not create it.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// rather than throws.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A state over `dir`/compliance.json whose clock starts at kStart and moves 1 ms per reading.
std::shared_ptr<ComplianceState> state_in(const std::filesystem::path& dir) {
    // Only the paths and the clock are set here; nothing is read from disk. A test that wants the
    // file's contents calls load_compliance_settings afterwards.
    auto state = std::make_shared<ComplianceState>(test_runtime());
    state->settings_path = dir / "compliance.json";
    state->anchor_path = dir / "audit-anchors.jsonl";
    // The counter is shared because the clock lambda outlives this function, and atomic because
    // the concurrent test runs many routes on one state.
    auto tick = std::make_shared<std::atomic<std::uint64_t>>(kStart);
    // fetch_add returns the value before the increment, so the first reading is kStart itself.
    state->clock = [tick] { return tick->fetch_add(1); };
    return state;
}

// The file has to be written before the load, which is the step that reads it. The caller keeps
// `dir` alive because later saves go to the same folder.
std::shared_ptr<ComplianceState> loaded_from(const TempDir& dir, std::string_view file) {
    write_file(dir / "compliance.json", file);
    auto state = state_in(dir.path());
    load_compliance_settings(*state);
    return state;
}

// The content type is part of what the routes check: the same kind of body sent without it is
// answered 415 in GetAndPut.
route::Request json_body(std::string body) {
    return route::Request{.content_type = "application/json", .body = std::move(body)};
}

// The body is taken as raw text, not as a json value, so that a test controls exactly what is
// sent.
route::Answer put_level(const std::shared_ptr<ComplianceState>& s, std::string body) {
    return run_task(compliance_level_put(s, json_body(std::move(body))), test_runtime());
}

route::Answer attest(const std::shared_ptr<ComplianceState>& s, const json& body) {
    return run_task(compliance_attest(s, json_body(nalvo::core::dump(body))), test_runtime());
}

route::Answer get_level(const std::shared_ptr<ComplianceState>& s) {
    return run_task(compliance_level_get(s, {}), test_runtime());
}

// at() throws when the answer has no "anchor" key, so a missing key fails the test and is not
// mistaken for an anchor that is null.
json anchor_of(const std::shared_ptr<ComplianceState>& s) {
    return json::parse(run_task(compliance_anchor(s, {}), test_runtime()).body).at("anchor");
}

// Expected refusals are built with the routes' own helper, so a test compares the whole answer and
// not just its status.
route::Answer error_422(std::string_view text) {
    return route::api_error_response({422, std::string(text)});
}

TEST(ComplianceSettingsLoad, BadFilesKeepTheDefaults) {
    struct Case {
        std::optional<std::string> file;  // none: no file at all
        std::uint8_t level;
        std::string_view why;
    };
    // The rejected files that carry a level use one other than 3, so a result of 3 shows the
    // default was kept. The last two cases are the counterpart: 4 and 5 can only come from the
    // file, and {"level":4} shows that attestations may be left out.
    const Case cases[] = {
        {std::nullopt, 3, "no file"},
        {"{x", 3, "not JSON"},
        {"{\"level\":4,\"attestations\":{},\"x\":\"\xFF\"}", 3, "not UTF-8"},
        {R"({"level":7})", 3, "above 5"},
        {R"({"level":0})", 3, "below 1"},
        {R"({"level":4.0})", 3, "a fraction, even a whole one"},
        {R"({"level":"4"})", 3, "a string"},
        {R"({"level":-4})", 3, "negative"},
        {R"([4])", 3, "not an object"},
        {R"({"level":4})", 4, "read"},
        {R"({"level":5,"attestations":{}})", 5, "read"},
    };
    for (const auto& k : cases) {
        TempDir dir;
        if (k.file) write_file(dir / "compliance.json", *k.file);
        auto state = state_in(dir.path());
        load_compliance_settings(*state);
        EXPECT_EQ(compliance_level(*state), k.level) << k.why;
        EXPECT_TRUE(attestations_snapshot(*state).empty()) << k.why;
    }

    // Without a path nothing is read; the routes answer from memory.
    auto memory = std::make_shared<ComplianceState>(test_runtime());
    // With no path there is nothing to save to either, and the change below still answers 200, not
    // 500.
    load_compliance_settings(*memory);
    EXPECT_EQ(put_level(memory, R"({"level":2})").status, 200);
    EXPECT_EQ(compliance_level(*memory), 2);
}

// The level and the attestations are judged separately: each file here has level 4, which must
// survive although the map beside it is dropped.
TEST(ComplianceSettingsLoad, OneBadAttestationDiscardsThemAll) {
    // A valid entry placed before the bad one in all cases but the last. An empty map afterwards
    // therefore means the valid entry was discarded too, not merely that the bad one was skipped.
    const std::string_view good = R"("VQN-RISK-01":{"by":"An","note":"","at_ms":5})";
    struct Case {
        std::string attestations;
        std::string_view why;
    };
    const Case cases[] = {
        {std::string("{") + std::string(good) + R"(,"VQN-LOG-04":{"by":"B","note":"n"}})", "one lacks at_ms"},
        {std::string("{") + std::string(good) + R"(,"VQN-LOG-04":{"by":"B","note":"n","at_ms":1.5}})",
         "at_ms not an integer"},
        {std::string("{") + std::string(good) + R"(,"VQN-LOG-04":{"by":"B","note":"n","at_ms":-1}})",
         "at_ms negative"},
        {std::string("{") + std::string(good) + R"(,"VQN-LOG-04":{"by":null,"note":"n","at_ms":1}})",
         "by null"},
        {std::string("{") + std::string(good) + R"(,"VQN-LOG-04":["B","n"]})", "an array of two"},
        {std::string("{") + std::string(good) + R"(,"VQN-LOG-04":["B","n",1,2]})", "an array of four"},
        {std::string("{") + std::string(good) + R"(,"VQN-LOG-04":"B"})", "a string"},
        {R"([{"by":"An","note":"","at_ms":5}])", "attestations an array"},
    };
    for (const auto& k : cases) {
        TempDir dir;
        auto state = loaded_from(dir, R"({"level":4,"attestations":)" + k.attestations + "}");
        EXPECT_EQ(compliance_level(*state), 4) << k.why;
        EXPECT_TRUE(attestations_snapshot(*state).empty()) << k.why;
    }
}

TEST(ComplianceSettingsFile, ArrayFormLoadsAndIsWrittenAsAnObject) {
    TempDir dir;
    // The array form is read by position as by, note, at_ms. The input also has its keys out of
    // order and an unknown "extra" key, so the text expected below shows that saving sorts the
    // keys and drops what is not known.
    auto state =
        loaded_from(dir, R"({"attestations":{"VQN-VULN-01":["Bình","quét 12/2026",1700000000000],)"
                         R"("VQN-IR-01":{"note":"diễn tập","by":"Chi","at_ms":1,"extra":true}},"level":2})");
    EXPECT_EQ(attestations_snapshot(*state),
              (AttestationMap{{"VQN-IR-01", {"Chi", "diễn tập", 1}},
                              {"VQN-VULN-01", {"Bình", "quét 12/2026", 1700000000000}}}));
    // Loading alone does not rewrite the file; this level change triggers the save, which writes
    // the attestations along with the new level.
    EXPECT_EQ(put_level(state, R"({"level":5})"), route::json_response(json{{"level", 5}}));
    // The comparison is byte for byte: two-space indent, sorted keys, Vietnamese letters as plain
    // UTF-8 and no newline at the end.
    EXPECT_EQ(read_text(dir / "compliance.json"),
              "{\n"
              "  \"attestations\": {\n"
              "    \"VQN-IR-01\": {\n"
              "      \"at_ms\": 1,\n"
              "      \"by\": \"Chi\",\n"
              "      \"note\": \"diễn tập\"\n"
              "    },\n"
              "    \"VQN-VULN-01\": {\n"
              "      \"at_ms\": 1700000000000,\n"
              "      \"by\": \"Bình\",\n"
              "      \"note\": \"quét 12/2026\"\n"
              "    }\n"
              "  },\n"
              "  \"level\": 5\n"
              "}");
    struct stat st {};
    ASSERT_EQ(::stat((dir / "compliance.json").c_str(), &st), 0);
    // The mask strips the file type bits from st_mode. What remains must be read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"compliance.json"}) << "no temporary file is left behind";

    // An empty map is written as {}.
    EXPECT_EQ(compliance_settings_text(3, {}), "{\n  \"attestations\": {},\n  \"level\": 3\n}");
}

TEST(ComplianceLevelRoutes, GetAndPut) {
    TempDir dir;
    auto state = state_in(dir.path());
    load_compliance_settings(*state);
    const route::Answer got = get_level(state);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(json::parse(got.body), (json{{"level", 3}, {"scope", scope_json(level_scope(3))}}));
    EXPECT_FALSE(std::filesystem::exists(dir / "compliance.json")) << "reading writes nothing";

    struct Case {
        route::Request request;
        std::uint16_t status;
        std::string_view body;  // the exact body when given
    };
    // Refusals come from two places. Levels 0 and 6 pass the body reader and are turned down by
    // the route's range check, with a JSON error; 300, -1, 2.5 and "3" already fail in the reader.
    // An empty body in a case means only the status and the plain-text content type are checked.
    const Case cases[] = {
        {json_body(R"({"level":0})"), 422, R"({"error":"cấp độ phải từ 1 đến 5"})"},
        {json_body(R"({"level":6})"), 422, R"({"error":"cấp độ phải từ 1 đến 5"})"},
        {json_body(R"({"level":300})"), 422, ""},  // the body reader's own refusals, in plain text
        {json_body(R"({"level":-1})"), 422, ""},
        {json_body(R"({"level":2.5})"), 422, ""},
        {json_body(R"({"level":"3"})"), 422, ""},
        {json_body(R"({})"), 422, ""},
        {route::Request{.body = R"({"level":4})"}, 415, ""},
        {json_body("{x"), 400, ""},
    };
    for (const auto& k : cases) {
        const route::Answer a = run_task(compliance_level_put(state, k.request), test_runtime());
        EXPECT_EQ(a.status, k.status) << k.request.body;
        if (!k.body.empty()) {
            EXPECT_EQ(a.body, k.body);
        } else {
            EXPECT_EQ(a.content_type, "text/plain; charset=utf-8") << k.request.body;
        }
    }
    EXPECT_EQ(compliance_level(*state), 3) << "refused requests change nothing";
    EXPECT_FALSE(std::filesystem::exists(dir / "compliance.json"));

    // Unknown keys in the request are ignored, and the answer repeats only the level.
    EXPECT_EQ(put_level(state, R"({"level":5,"other":1})").body, R"({"level":5})");
    EXPECT_EQ(json::parse(read_text(dir / "compliance.json"))["level"], 5);
    EXPECT_EQ(json::parse(get_level(state).body)["scope"]["platform_level"], 5);
}

TEST(ComplianceAttestRoute, ControlsAndLimits) {
    TempDir dir;
    auto state = state_in(dir.path());

    EXPECT_EQ(attest(state, {{"id", "VQN-LOG-01"}, {"by", "An"}}), error_422(kAutomaticControl));
    // Ids are compared exactly: neither lower case nor a leading space is forgiven, although the
    // attester's name and the note are trimmed.
    EXPECT_EQ(attest(state, {{"id", "vqn-log-04"}, {"by", "An"}}), error_422(kNoSuchControl));
    EXPECT_EQ(attest(state, {{"id", " VQN-LOG-04"}, {"by", "An"}}), error_422(kNoSuchControl));
    EXPECT_EQ(attest(state, {{"by", "An"}}).status, 422) << "id is required";
    EXPECT_EQ(attest(state, {{"id", "VQN-LOG-04"}, {"by", 5}}).status, 422) << "by must be a string";

    // Characters, not bytes, and counted after trimming.
    std::string by80;
    // Each letter takes three bytes in UTF-8, so 80 of them make 240 bytes; a limit counted in
    // bytes would refuse this name. The ideographic space U+3000 added below also requires
    // trimming that knows more than ASCII blanks.
    for (int i = 0; i < 80; ++i) by80 += "ệ";
    const std::string note1000(1000, 'n');
    EXPECT_EQ(attest(state,
                     {{"id", "VQN-LOG-04"}, {"by", "  " + by80 + "\u3000"}, {"note", " " + note1000 + "\n"}}),
              route::json_response(json{{"saved", true}}));
    // The time is still kStart after five refused requests, so a refusal must not read the clock.
    // The same holds for the two over-long requests below, after which the next stored time is
    // kStart + 1.
    EXPECT_EQ(attestations_snapshot(*state).at("VQN-LOG-04"), (Attestation{by80, note1000, kStart}));
    const AttestationMap before = attestations_snapshot(*state);
    EXPECT_EQ(attest(state, {{"id", "VQN-LOG-04"}, {"by", by80 + "ệ"}}), error_422(kAttestationTooLong));
    EXPECT_EQ(attest(state, {{"id", "VQN-LOG-04"}, {"by", "An"}, {"note", note1000 + "x"}}),
              error_422(kAttestationTooLong));
    EXPECT_EQ(attestations_snapshot(*state), before);

    // A second attestation replaces the first, with a new time.
    EXPECT_EQ(attest(state, {{"id", "VQN-LOG-04"}, {"by", "Bình"}, {"note", nullptr}}).status, 200);
    EXPECT_EQ(attestations_snapshot(*state).at("VQN-LOG-04"), (Attestation{"Bình", "", kStart + 1}));
    const json file = json::parse(read_text(dir / "compliance.json"));
    EXPECT_EQ(file["attestations"]["VQN-LOG-04"],
              (json{{"at_ms", kStart + 1}, {"by", "Bình"}, {"note", ""}}));
}

TEST(ComplianceAttestRoute, BlankAttesterWithdraws) {
    const std::string long_note(5000, 'x');
    // An absent, a null and an all-blank attester must all count as blank. The note is far above
    // the 1000 characters allowed, so these requests succeed only if the withdrawal is decided
    // before the length check.
    const json withdrawals[] = {
        {{"id", "VQN-PHY-01"}, {"note", long_note}},
        {{"id", "VQN-PHY-01"}, {"by", nullptr}, {"note", long_note}},
        {{"id", "VQN-PHY-01"}, {"by", " \t\u00a0"}, {"note", long_note}},
    };
    for (const auto& body : withdrawals) {
        TempDir dir;
        auto state = state_in(dir.path());
        EXPECT_EQ(attest(state, {{"id", "VQN-PHY-01"}, {"by", "An"}}).status, 200);
        // A second control is attested so that the checks below can tell withdrawing one entry
        // from clearing the whole map.
        EXPECT_EQ(attest(state, {{"id", "VQN-TIME-01"}, {"by", "An"}}).status, 200);
        EXPECT_EQ(attest(state, body), route::json_response(json{{"saved", true}}))
            << body.dump().substr(0, 60);
        EXPECT_EQ(attestations_snapshot(*state).count("VQN-PHY-01"), 0u);
        EXPECT_EQ(attestations_snapshot(*state).count("VQN-TIME-01"), 1u);
        // Withdrawing what is not there still answers saved.
        EXPECT_EQ(attest(state, body), route::json_response(json{{"saved", true}}));
        EXPECT_EQ(json::parse(read_text(dir / "compliance.json"))["attestations"].size(), 1u);
    }
}

TEST(ComplianceSettingsSave, AFailedSaveAnswers500AndKeepsTheChange) {
    TempDir dir;
    // A regular file stands where the settings' parent folder should be, so the save fails with
    // "Not a directory". Unlike a permission error, this also happens when the tests run as root.
    write_file(dir / "data", "a file where the data folder should be");
    auto state = state_in(dir / "data");
    const route::Answer put = put_level(state, R"({"level":2})");
    EXPECT_EQ(put.status, 500);
    const std::string error = json::parse(put.body).at("error");
    EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
    // The change is made in memory before the save and is not rolled back when the save fails, so
    // a 500 here does not mean the old level is still in force.
    EXPECT_EQ(json::parse(get_level(state).body)["level"], 2);
    const route::Answer a = attest(state, {{"id", "VQN-RISK-01"}, {"by", "An"}});
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(attestations_snapshot(*state).size(), 1u);
}

TEST(ComplianceSettingsSave, ConcurrentChangesEndInTheFile) {
    TempDir dir;
    auto state = state_in(dir.path());
    std::vector<std::future<route::Answer>> running;
    const std::array<std::string_view, 4> manual = {"VQN-RISK-01", "VQN-ACC-03", "VQN-BAK-02", "VQN-IR-01"};
    for (int i = 0; i < 200; ++i) {
        running.push_back(nalvo::testing::start_task(
            compliance_level_put(state, json_body(nalvo::core::dump(json{{"level", 1 + i % 5}}))),
            test_runtime()));
        // Every seventh request has an empty attester and so withdraws. Since 7 and 4 share no
        // factor, withdrawals reach all four controls: i = 0 hits the first, 7 the fourth, 14 the
        // third, 21 the second.
        json body{{"id", manual[i % manual.size()]},
                  {"by", i % 7 == 0 ? std::string() : "An " + std::to_string(i)}};
        running.push_back(nalvo::testing::start_task(
            compliance_attest(state, json_body(nalvo::core::dump(body))), test_runtime()));
    }
    // get() waits for each task, so once this loop ends no save is still running and the file can
    // be compared with memory.
    for (auto& r : running) EXPECT_EQ(r.get().status, 200);
    // Whatever order the changes ran in, the last write must hold the final state. A save that
    // wrote an older snapshot after a newer one would leave the file behind memory and fail here.
    EXPECT_EQ(read_text(dir / "compliance.json"),
              compliance_settings_text(compliance_level(*state), attestations_snapshot(*state)));
    auto reloaded = state_in(dir.path());
    load_compliance_settings(*reloaded);
    EXPECT_EQ(compliance_level(*reloaded), compliance_level(*state));
    EXPECT_EQ(attestations_snapshot(*reloaded), attestations_snapshot(*state));
}

TEST(ComplianceAnchorRoute, TheLastNonBlankLine) {
    struct Case {
        std::optional<std::string> file;
        json expected;
        std::string_view why;
    };
    // An expected nullptr is a JSON null anchor, so a missing, empty or unreadable file is an
    // ordinary answer and not an error. In the "not UTF-8" case the last line alone would be valid
    // JSON; the bad byte in the line before it rejects the whole file.
    const Case cases[] = {
        {R"({"seq":1,"hash":"a","ts_ms":1})"
         "\n"
         R"({"seq":2,"hash":"b","ts_ms":2})"
         "\n\n  \n",
         {{"hash", "b"}, {"seq", 2}, {"ts_ms", 2}},
         "blank last lines are passed over"},
        {R"({"seq":1,"hash":"a","ts_ms":1})"
         "\r\n"
         R"({"seq":2,"hash":"b","ts_ms":2})"
         "\r\n",
         {{"hash", "b"}, {"seq", 2}, {"ts_ms", 2}},
         "carriage returns"},
        {R"({"seq":1,"hash":"a","ts_ms":1})"
         "\n{\"seq\":2,\n",
         nullptr, "a broken last line: earlier lines are not tried"},
        {"[1,2]", json::array({1, 2}), "any JSON value"},
        {"", nullptr, "empty"},
        {"\n \n", nullptr, "only blank lines"},
        {"\xFF\n{}", nullptr, "not UTF-8"},
        {std::nullopt, nullptr, "no file"},
    };
    for (const auto& k : cases) {
        TempDir dir;
        if (k.file) write_file(dir / "audit-anchors.jsonl", *k.file);
        EXPECT_EQ(anchor_of(state_in(dir.path())), k.expected) << k.why;
    }
    TempDir dir;
    auto state = state_in(dir.path());
    // The path exists here but names a folder, so a check for existence alone would not be enough
    // to answer null.
    std::filesystem::create_directory(dir / "audit-anchors.jsonl");
    EXPECT_EQ(anchor_of(state), nullptr) << "a folder";
    state->anchor_path.reset();
    EXPECT_EQ(anchor_of(state), nullptr) << "no anchor path";
}

}  // namespace
}  // namespace vqn::compliance
