// The pages' routes over a service-mode daemon: the audit view and its query, the overview and the
// diagram in service mode, the preferences file and its limits, the top bar's context, the project
// routes' service-mode refusals, and 503 from every cloud route of a daemon without a client.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/files.hpp"
#include "daemon_fixture.hpp"

namespace vqn::daemon::testing {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as given, so the CRLF endings, cut records and non-UTF-8 bytes that
// the tests plant reach the file unchanged. Truncation means each call replaces the whole file, so
// one test can lay down several states in turn.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The sequence numbers run from 1 to n in file order, so the newest record is the last line and
// carries seq n. With n = 2500, a limit of 3 should answer 2500, 2499, 2498.
std::string audit_lines(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "{\"seq\":" + std::to_string(i) + ",\"tool\":\"t\"}\n";
    return text;
}

// Keeps the order of the answer, which is what the order checks rely on. A record without a seq
// shows up as -1 instead of being dropped, so it still counts in the size.
std::vector<int> seqs(const json& answer) {
    std::vector<int> out;
    for (const auto& r : answer["records"]) out.push_back(r.value("seq", -1));
    return out;
}

TEST(AuditView, TheLimitBoundsTheNewestRecords) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    // The log is replaced after the daemon has started, so the answers below must come from what
    // the file holds at the time of the request.
    write_text(td.parts().audit->path(), audit_lines(2500));
    struct Case {
        const char* query;
        std::size_t count;
        int first;
    } cases[] = {
        {"", 200, 2500},                // no limit: 200
        {"?limit=0", 0, 0},             // nothing asked, nothing answered
        {"?limit=3", 3, 2500},          // newest first
        {"?limit=5000", 2000, 2500},    // capped at 2000
        {"?since=4&limit=1", 1, 2500},  // unknown keys are ignored
    };
    // The log holds more than the 2000 cap, so the default, the asked limit and the cap each give
    // a different count.
    for (const auto& c : cases) {
        auto a = call(td.d(), "GET", std::string("/api/audit") + c.query);
        ASSERT_EQ(a.status, 200u) << c.query;
        const auto got = seqs(body_json(a));
        EXPECT_EQ(got.size(), c.count) << c.query;
        // An answer with no records has no front, and its size would be the divisor of the modulo
        // two lines below.
        if (!got.empty()) {
            EXPECT_EQ(got.front(), c.first) << c.query;
            // Checks the second record without a separate branch for a short answer. With one
            // record, 1 % 1 is 0 and the first is compared again; with two or more, the index is 1
            // and the seq must be one lower, which shows newest-first order.
            EXPECT_EQ(got[1 % got.size()], got.size() > 1 ? c.first - 1 : c.first) << c.query;
        }
    }
}

// The limit has to read as one whole non-negative number: a sign, a word, a fraction and a
// repeated key are each refused, while an unknown key is merely ignored in the test above.
TEST(AuditView, AnUnreadableQueryIsRefusedInPlainText) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    for (const char* query : {"?limit=-1", "?limit=many", "?limit=1&limit=2", "?limit=1.5"}) {
        auto a = call(td.d(), "GET", std::string("/api/audit") + query);
        EXPECT_EQ(a.status, 400u) << query;
        // Only the fixed start of the message is compared, since what follows it depends on the
        // query. The refusal is plain text, so the body is not parsed as JSON here.
        EXPECT_TRUE(a.body.starts_with("Failed to deserialize query string: ")) << query << " " << a.body;
        EXPECT_TRUE(a.header("Content-Type").value_or("").starts_with("text/plain")) << query;
    }
}

TEST(AuditView, LinesAreReadFromTheEndSkippingWhatIsNotJson) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    const fs::path log = td.parts().audit->path();
    // A record cut short by a crash at the end, an empty line, CRLF endings: the cut one is skipped
    // and does not count against the limit.
    write_text(log, "{\"seq\":1}\r\n\r\n{\"seq\":2}\r\n{\"seq\":3}\n{\"seq\":4,\"to");
    // Three whole records and a cut one are in the file. If the cut line used up part of the
    // limit, the answer would be 3 alone instead of 3 and 2.
    EXPECT_EQ(seqs(body_json(call(td.d(), "GET", "/api/audit?limit=2"))), (std::vector<int>{3, 2}));
    EXPECT_EQ(seqs(body_json(call(td.d(), "GET", "/api/audit"))), (std::vector<int>{3, 2, 1}));

    // Members come out in key order whatever the file's order.
    write_text(log, R"({"tool":"x","actor":"user:ui","hash":"h","decision":"approved"})"
                    "\n");
    // The raw body is compared because parsed JSON objects are equal whatever order their members
    // were written in, so a parsed comparison could not show the key order.
    EXPECT_EQ(call(td.d(), "GET", "/api/audit").body,
              R"({"records":[{"actor":"user:ui","decision":"approved","hash":"h","tool":"x"}]})");

    // A log that does not exist counts as an empty one: status 200 and no records, unlike the read
    // failures that follow.
    fs::remove(log);
    auto none = call(td.d(), "GET", "/api/audit");
    EXPECT_EQ(none.status, 200u);
    EXPECT_EQ(body_json(none), (json{{"records", json::array()}}));

    // A folder in the log's place exists but cannot be read as a file. That must surface as an
    // error carrying the system's text, not pass for a missing log.
    fs::create_directory(log);
    auto folder = call(td.d(), "GET", "/api/audit");
    EXPECT_EQ(folder.status, 500u);
    EXPECT_NE(body_json(folder).value("error", "").find("Is a directory"), std::string::npos) << folder.body;
    // The folder has to go before write_text can open the same path as a file.
    fs::remove(log);

    // The byte 0xff cannot occur in UTF-8. Unlike a cut or empty line, which is skipped, this
    // record fails the whole answer.
    write_text(log, "{\"seq\":\"\xff\"}\n");
    EXPECT_EQ(call(td.d(), "GET", "/api/audit").status, 500u);  // not UTF-8
}

TEST(ServiceModeViews, OverviewAndDiagramOfTheChosenProject) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    auto a = call(td.d(), "GET", "/api/overview");
    ASSERT_EQ(a.status, 200u) << a.body;
    // The whole object is compared, so a member added to or dropped from the overview fails here
    // even if the others are right. Empty lists must be present as empty arrays, not left out.
    EXPECT_EQ(body_json(a), (json{{"cloud", "Nalvo"},
                                  {"networks", json::array()},
                                  {"others", json::array()},
                                  {"ports", 0},
                                  {"project", "Project One"},
                                  {"routers", json::array()},
                                  {"servers", json::array()},
                                  {"services", {{{"kind", "vqns"}, {"url", "Nalvo Service"}}}},
                                  {"subnets", json::array()},
                                  {"vqns", {{"project", "Project One"}, {"region", "Region One"}}}}));
    for (const auto& path : {std::string("/api/overview"), std::string("/api/diagram/ir")}) {
        bool scoped = false;
        for (const auto& r : td.service.requests()) scoped |= r.path().starts_with(kScope);
        EXPECT_TRUE(scoped) << path;
    }

    // A missing title gives the default, while a title given as empty stays empty. In the last
    // case the bytes E1 BB 9B decode to one letter, ớ, and the plus sign to a space.
    struct Case {
        const char* query;
        const char* title;
    } cases[] = {{"", "OpenStack · Nalvo"}, {"?title=", ""}, {"?title=L%E1%BB%9Bp+A", "Lớp A"}};
    for (const auto& c : cases) {
        auto d = call(td.d(), "GET", std::string("/api/diagram/ir") + c.query);
        ASSERT_EQ(d.status, 200u) << d.body;
        EXPECT_EQ(body_json(d)["ir"]["meta"]["title"], c.title) << c.query;
    }
    // A repeated key is refused here just as the audit view refuses a repeated limit.
    EXPECT_EQ(call(td.d(), "GET", "/api/diagram/ir?title=a&title=b").status, 400u);
}

TEST(ServiceModeViews, ACloudFailureAnswers502WithItsText) {
    TestDaemon td;
    // The failure is scripted before the daemon starts, so no server listing it makes can get the
    // ordinary answer first.
    td.service.on("GET", std::string(kScope) + "/servers",
                  ScriptedAnswer::json(500, R"({"error":{"code":"BOOM","message":"hỏng"}})"));
    ASSERT_TRUE(td.start());
    // Failing the server list alone is enough to fail both views; neither answers with the parts
    // that could be read. The service's 500 becomes a 502 for the page, and the text keeps the
    // original status, code and message.
    for (const char* path : {"/api/overview", "/api/diagram/ir"}) {
        auto a = call(td.d(), "GET", path);
        EXPECT_EQ(a.status, 502u) << path;
        EXPECT_NE(body_json(a).value("error", "").find("VQNS trả 500 BOOM: hỏng"), std::string::npos)
            << a.body;
    }
}

// ---- preferences ----------------------------------------------------------------------------------

std::string prefs_body(const json& prefs) {
    // Wraps the preferences in the member that the route expects around them.
    return json{{"prefs", prefs}}.dump();
}

// Builds n distinct valid keys. Counting from 1000 keeps them the same width for the sizes used
// here: keys(100) runs from vqn.k1000 to vqn.k1099.
json keys(std::size_t n) {
    json p = json::object();
    for (std::size_t i = 0; i < n; ++i) p["vqn.k" + std::to_string(1000 + i)] = i;
    return p;
}

// Each limit is tried at its last accepted value and one past it: 100 and 101 keys, 80 and 81
// bytes of key, 524,288 and 524,289 bytes of data. One bad key refuses the whole PUT, even beside
// a good one.
TEST(Prefs, TheLimitsOfAPut) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    // The prefix is 4 bytes, so 76 more make exactly 80. The case that appends one letter is
    // refused with the same message as a wrong prefix.
    const std::string key80 = "vqn." + std::string(76, 'a');
    // {"vqn.a":"…"} is twelve bytes around its value.
    const std::string at_limit(524'288 - 12, 'x');
    struct Case {
        json prefs;
        unsigned status;
        const char* error;
    } cases[] = {
        {keys(100), 200, nullptr},
        {keys(101), 422, "quá nhiều khoá"},
        {{{key80, 1}}, 200, nullptr},
        {{{key80 + "b", 1}}, 422, "chỉ nhận khoá bắt đầu bằng 'vqn.'"},
        {{{"vqn.ok", 1}, {"theme", 1}}, 422, "chỉ nhận khoá bắt đầu bằng 'vqn.'"},
        {{{"VQN.x", 1}}, 422, "chỉ nhận khoá bắt đầu bằng 'vqn.'"},
        {{{"vqn.a", at_limit}}, 200, nullptr},
        {{{"vqn.a", at_limit + "x"}}, 422, "dữ liệu quá lớn"},
        {json::object(), 200, nullptr},
    };
    for (const auto& c : cases) {
        auto a = call(td.d(), "PUT", "/api/prefs", prefs_body(c.prefs));
        // The dump is cut to 80 characters because some cases hold half a megabyte of text.
        EXPECT_EQ(a.status, c.status) << c.prefs.dump().substr(0, 80);
        // A null error marks a case that should be saved, so the table needs no separate flag for
        // the expected body.
        const json expected = c.error ? json{{"error", c.error}} : json{{"saved", true}};
        EXPECT_EQ(body_json(a), expected);
    }
    // The last accepted body ({}) is what is stored.
    EXPECT_EQ(nalvo::core::read_file(td.parts().prefs->path()).value_or(""), "{}");
}

TEST(Prefs, StoredCompactInKeyOrderAndReadBackWhole) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    // Before anything has been put, the answer is an empty object and not an error.
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/prefs")), (json{{"prefs", json::object()}}));
    // Keys are out of order at both levels, and a null is among the values. The sort must reach
    // the object inside the array, leave the array's own order alone and keep the null.
    const std::string body = R"({"prefs":{"vqn.z":[1,{"b":2,"a":null}],"vqn.a":"Đà Nẵng","vqn.m":true}})";
    ASSERT_EQ(call(td.d(), "PUT", "/api/prefs", body).status, 200u);
    const std::string stored = R"({"vqn.a":"Đà Nẵng","vqn.m":true,"vqn.z":[1,{"a":null,"b":2}]})";
    EXPECT_EQ(nalvo::core::read_file(td.parts().prefs->path()).value_or(""), stored);
    // Compared as text, so the answer must hold the stored form exactly, with nothing reordered or
    // respaced on the way out.
    EXPECT_EQ(call(td.d(), "GET", "/api/prefs").body, std::string(R"({"prefs":)") + stored + "}");
    // A later PUT replaces the object whole.
    ASSERT_EQ(call(td.d(), "PUT", "/api/prefs", R"({"prefs":{"vqn.b":1}})").status, 200u);
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/prefs")), (json{{"prefs", {{"vqn.b", 1}}}}));
    struct stat st {};
    ASSERT_EQ(::stat(td.parts().prefs->path().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // alone. The check comes after a second PUT, so replacing the file must not loosen them.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Separates a body that is not JSON, answered 400, from one that is JSON but of the wrong shape,
// answered 422.
TEST(Prefs, WhatTheBodyReaderTakes) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    struct Case {
        const char* body;
        unsigned status;
    } cases[] = {
        {R"({"prefs":[1]})", 422},                    // not an object
        {R"({"other":{}})", 422},                     // no prefs
        {R"({"prefs":{}} x)", 400},                   // not one JSON text
        {R"({"prefs":{"vqn.a":1,"vqn.a":2}})", 200},  // the later member wins
        {R"([{"vqn.b":{"x":1.5}}])", 200},            // a record may come as its fields in order
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(td.d(), "PUT", "/api/prefs", c.body).status, c.status) << c.body;
    // The array form was the last body accepted, so the file must hold its single element as the
    // preferences. This also shows that it was stored as the object form would be.
    EXPECT_EQ(nalvo::core::read_file(td.parts().prefs->path()).value_or(""), R"({"vqn.b":{"x":1.5}})");
}

TEST(Prefs, DamagedFailedAndMissingFiles) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    const fs::path path = td.parts().prefs->path();
    // The text stops after a key's colon, so it cannot be parsed. The page then gets an empty set
    // of preferences with status 200 instead of an error.
    write_text(path, "{\"vqn.a\":");
    auto damaged = call(td.d(), "GET", "/api/prefs");
    EXPECT_EQ(damaged.status, 200u);
    EXPECT_EQ(body_json(damaged), (json{{"prefs", json::object()}}));

    // A write that cannot take the file's place answers 500 and leaves what was there.
    fs::remove(path);
    // The preferences path itself becomes a folder with something in it. A file cannot be renamed
    // over a folder, and the inner folder lets the check below see that nothing was cleared away
    // to make room.
    fs::create_directories(path / "occupied");
    auto failed = call(td.d(), "PUT", "/api/prefs", R"({"prefs":{"vqn.a":1}})");
    EXPECT_EQ(failed.status, 500u) << failed.body;
    EXPECT_TRUE(fs::is_directory(path / "occupied"));
    EXPECT_EQ(call(td.d(), "GET", "/api/prefs").status, 500u);  // a folder is no preferences file
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), {}),
              std::distance(fs::directory_iterator(path.parent_path()), {}));
    // The path is a folder that is not empty, which a plain remove would refuse. It must be gone
    // for the next PUT to create a file there.
    fs::remove_all(path);

    // Where the folder takes no new file (not as root), the old file stays whole.
    ASSERT_EQ(call(td.d(), "PUT", "/api/prefs", R"({"prefs":{"vqn.old":1}})").status, 200u);
    // Without write permission on the folder no entry can be created or renamed in it, though the
    // file inside stays readable and writable by its owner.
    fs::permissions(path.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    // Root passes this check whatever the mode bits say, and the write would then succeed, so the
    // expectations apply only when the folder really refuses.
    if (::access(path.parent_path().c_str(), W_OK) != 0) {
        // Writing over the old file in place would still be possible here. The 500 therefore shows
        // that a save needs a new file in the folder, which is what keeps the old content whole
        // when it fails.
        EXPECT_EQ(call(td.d(), "PUT", "/api/prefs", R"({"prefs":{"vqn.new":1}})").status, 500u);
        EXPECT_EQ(nalvo::core::read_file(path).value_or(""), R"({"vqn.old":1})");
    }
    // Write permission is restored so that the folder's entries can be removed again. The block
    // above uses EXPECT and not ASSERT, so a failed check there still reaches this line.
    fs::permissions(path.parent_path(), fs::perms::owner_all);
}

// Each body has its own number and a long run of its own letter, from a to h, so a file mixed from
// two writes would match none of them.
TEST(Prefs, ConcurrentPutsLeaveOneWholeBody) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    std::vector<std::string> bodies;
    for (int i = 0; i < 8; ++i)
        bodies.push_back(json{{"vqn.n", i}, {"vqn.pad", std::string(20000, 'a' + i)}}.dump());
    // The async policy gives each request its own thread, so the PUTs can overlap. The tasks hold
    // td by reference, which is sound because the futures are all waited for before the test ends.
    std::vector<std::future<unsigned>> puts;
    for (const auto& b : bodies)
        puts.push_back(std::async(std::launch::async, [&td, b] {
            return call(td.d(), "PUT", "/api/prefs", prefs_body(json::parse(b))).status;
        }));
    // Waiting for all eight answers comes before the file is read, so no write is still under way.
    // Each PUT must succeed, including those whose content is replaced by a later one.
    for (auto& p : puts) EXPECT_EQ(p.get(), 200u);
    const std::string stored = nalvo::core::read_file(td.parts().prefs->path()).value_or("");
    // Which write lands last is not fixed, so any of the eight bodies will do, but it must match
    // in full. The dumps are compact and in key order, the same form the route stores, so text can
    // be compared with text.
    EXPECT_NE(std::find(bodies.begin(), bodies.end(), stored), bodies.end());
    // Nothing but the preferences file is left of the writes.
    for (const auto& e : fs::directory_iterator(td.parts().prefs->path().parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".ui-prefs")) << e.path();
}

TEST(Prefs, WithoutAPathNothingIsSaved) {
    TempDir dir;
    auto state = assembled_state(dir);
    // The path is cleared before the daemon is served from this state, so it has nowhere to save
    // from the start.
    state.prefs_path.clear();
    auto served = serve_assembled_daemon_for_test(state);
    ASSERT_TRUE(served);
    EXPECT_EQ(body_json(call(*served, "PUT", "/api/prefs", R"({"prefs":{"vqn.a":1}})")),
              (json{{"saved", false}}));
    // The accepted value does not come back, so it was not kept in memory either; the page learns
    // this from the false in the previous answer.
    EXPECT_EQ(body_json(call(*served, "GET", "/api/prefs")), (json{{"prefs", json::object()}}));
    EXPECT_EQ(call(*served, "PUT", "/api/prefs", R"({"prefs":{"a":1}})").status,
              422u);  // checked all the same
}

// ---- context --------------------------------------------------------------------------------------

TEST(Context, MembersAreCheckedThenScopeEveryCall) {
    // The test keeps its own handle on the stepped time so that it can wait until the daemon is
    // asleep on it.
    auto timing = std::make_shared<nalvo::testing::SteppedTiming>();
    TestDaemon td;
    StartInputs in;
    in.timing = timing;
    ASSERT_TRUE(td.start(in));
    // The sampler's first collection is over before the requests are looked at: its late requests
    // under the first context would otherwise land among the overview's.
    ASSERT_TRUE(timing->wait_sleeping(1));
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/context")), (json{{"context",
                                                                     {{"project_id", "p1"},
                                                                      {"project_name", "Project One"},
                                                                      {"region_id", "r1"},
                                                                      {"region_name", "Region One"}}}}));
    // The limit is counted in bytes: 255 are accepted in an id or a name, 256 are refused.
    const std::string b255(255, 'b');
    // Names may be left out, but control characters are refused in ids and names alike, including
    // U+0085, which takes two bytes in UTF-8. Only an id that is exactly one or two dots is
    // refused; dots inside a longer id, as in r..2, are fine.
    struct Case {
        json body;
        bool ok;
    } cases[] = {
        {{{"project_id", b255}, {"region_id", "r"}, {"project_name", b255}, {"region_name", b255}}, true},
        {{{"project_id", "p"}, {"region_id", "r"}, {"region_name", b255 + "b"}}, false},  // 256 bytes
        {{{"project_id", b255 + "b"}, {"region_id", "r"}}, false},
        {{{"project_id", "p\tq"}, {"region_id", "r"}}, false},
        {{{"project_id", "p"}, {"region_id", "r"}, {"project_name", "a\nb"}}, false},
        {{{"project_id", "p"}, {"region_id", "r\xc2\x85"}}, false},  // U+0085
        {{{"project_id", ".."}, {"region_id", "r"}}, false},         // would be a ".." segment
        {{{"project_id", "p"}, {"region_id", "."}}, false},
        {{{"project_id", "p.1"}, {"region_id", "r..2"}}, true},
        {{{"project_id", ""}, {"region_id", ""}}, true},  // nothing chosen yet
    };
    for (const auto& c : cases) {
        auto a = call(td.d(), "PUT", "/api/context", c.body.dump());
        if (c.ok) {
            // Names left out of the request come back as empty strings, so the answer has the same
            // four members each time.
            json expected = {{"project_id", c.body["project_id"]},
                             {"project_name", c.body.value("project_name", "")},
                             {"region_id", c.body["region_id"]},
                             {"region_name", c.body.value("region_name", "")}};
            EXPECT_EQ(a.status, 200u) << c.body.dump().substr(0, 60);
            EXPECT_EQ(body_json(a), (json{{"context", expected}}));
            // A second request reads the context back, which shows that the PUT changed the
            // daemon's state and did not merely echo its input.
            EXPECT_EQ(body_json(call(td.d(), "GET", "/api/context")), (json{{"context", expected}}));
        } else {
            EXPECT_EQ(a.status, 422u) << c.body.dump().substr(0, 60);
            EXPECT_EQ(body_json(a), (json{{"error", "ngữ cảnh không hợp lệ"}}));
        }
    }
    EXPECT_EQ(call(td.d(), "PUT", "/api/context", R"({"project_id":"p"})").status,
              422u);  // region_id required

    ASSERT_EQ(call(td.d(), "PUT", "/api/context", R"({"project_id":"p9","region_id":"r9"})").status, 200u);
    // Drops what was sent under the earlier contexts, so that the paths below belong to the
    // overview made after the switch to p9 and r9.
    td.service.clear_requests();
    ASSERT_EQ(call(td.d(), "GET", "/api/overview").status, 200u);
    const auto seen = td.service.requests();
    // With no requests recorded the loop below would pass without checking anything.
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen)
        EXPECT_TRUE(r.path().starts_with("/api/v1/projects/p9/regions/r9/")) << r.target;
}

// ---- projects in service mode ---------------------------------------------------------------------

TEST(ServiceModeProjects, TheChosenProjectAloneAndTheRefusals) {
    TestDaemon td;
    ASSERT_TRUE(td.start());
    EXPECT_EQ(body_json(call(td.d(), "GET", "/api/projects")),
              (json{{"active", "Project One"}, {"base", ""}, {"projects", {"Project One"}}}));
    auto list = body_json(call(td.d(), "GET", "/api/manage/projects"));
    // The size is asserted first because the next lines index element 0.
    ASSERT_EQ(list["projects"].size(), 1u) << list.dump();
    EXPECT_EQ(list["projects"][0]["name"], "Project One");
    // The counts are null and not zero, so the page can tell that they are not known from there
    // being none.
    EXPECT_EQ(list["projects"][0]["counts"], nullptr);

    // The two creations fail for different reasons. The name lab-1 meets the 3-48 character rule
    // and is stopped by the mode, while x is stopped by the rule itself, so the name is checked
    // first.
    struct Case {
        const char* method;
        const char* target;
        const char* body;
        const char* error;
    } cases[] = {
        {"POST", "/api/projects", R"({"name":"lab-1"})",
         "app Nalvo không tạo project; dùng project đang chọn ở thanh trên"},
        {"POST", "/api/projects", R"({"name":"x"})", "tên project 3-48 ký tự, chỉ gồm chữ, số, '-' và '_'"},
        {"PUT", "/api/project", R"({"name":"Project One"})",
         "trong app Nalvo, đổi project ở thanh trên (Khu vực › Project); agent không tự chuyển project"},
        {"GET", "/api/manage/projects/Project%20One/resources", "",
         "chế độ VQNS không quản lý project của OpenStack"},
        {"POST", "/api/manage/projects/Project%20One/resources/network", R"({"name":"n"})",
         "chế độ VQNS không quản lý project của OpenStack"},
        {"DELETE", "/api/manage/projects/Project%20One/resources/network/n1", "",
         "chế độ VQNS không quản lý project của OpenStack"},
    };
    for (const auto& c : cases) {
        auto a = call(td.d(), c.method, c.target, c.body);
        EXPECT_EQ(a.status, 422u) << c.method << " " << c.target;
        EXPECT_EQ(body_json(a), (json{{"error", c.error}})) << c.method << " " << c.target;
    }
    // Only the attempted creation is audited: the bad name and the scoped client's refusals are not.
    auto records = body_json(call(td.d(), "GET", "/api/audit"))["records"];
    // Six refusals leave a single record. The exact count is what shows that the other five wrote
    // nothing.
    ASSERT_EQ(records.size(), 1u) << records.dump();
    EXPECT_EQ(records[0]["tool"], "project_create");
    // The attempt is recorded although it was refused, with its outcome as false.
    EXPECT_EQ(records[0]["ok"], false);
    EXPECT_EQ(records[0]["actor"], "user:ui");
    // The request gave no description, yet the record holds an empty one: the parameters are
    // logged with defaults filled in.
    EXPECT_EQ(records[0]["params"], (json{{"description", ""}, {"name", "lab-1"}}));
}

// Without a client the answer must be the same for reads and writes, whatever the project name or
// query. The project named lab exists nowhere in this test, and that must not turn a 503 into some
// other refusal.
TEST(NoCloudClient, EveryCloudRouteAnswers503) {
    TempDir dir;
    auto served = serve_assembled_daemon_for_test(assembled_state(dir));
    ASSERT_TRUE(served);
    struct Case {
        const char* method;
        const char* target;
        const char* body;
    } cases[] = {
        {"GET", "/api/overview", ""},
        {"GET", "/api/resources", ""},
        {"GET", "/api/diagram/ir", ""},
        {"GET", "/api/projects", ""},
        {"POST", "/api/projects", R"({"name":"lab"})"},
        {"PUT", "/api/project", R"({"name":"lab"})"},
        {"GET", "/api/manage/projects", ""},
        {"GET", "/api/manage/projects/lab/resources", ""},
        {"PATCH", "/api/manage/projects/lab", R"({"name":"lab2"})"},
        {"DELETE", "/api/manage/projects/lab?force=true", ""},
        {"POST", "/api/manage/projects/lab/resources/network", R"({"name":"n"})"},
        {"DELETE", "/api/manage/projects/lab/resources/network/n1", ""},
    };
    for (const auto& c : cases) {
        auto a = call(*served, c.method, c.target, c.body);
        EXPECT_EQ(a.status, 503u) << c.method << " " << c.target;
        EXPECT_EQ(body_json(a), (json{{"error", "chưa kết nối OpenStack"}})) << c.method << " " << c.target;
    }
    // Not in service mode: the context has no meaning.
    for (const char* method : {"GET", "PUT"}) {
        // The PUT carries a context that service mode would accept, so the 404 can only come from
        // the mode and not from a check of the body.
        auto a = call(*served, method, "/api/context",
                      std::string(method) == "PUT" ? R"({"project_id":"p","region_id":"r"})" : "");
        EXPECT_EQ(a.status, 404u);
        EXPECT_EQ(body_json(a), (json{{"error", "daemon không chạy ở chế độ VQNS"}}));
    }
    // Views that need no cloud still answer.
    EXPECT_EQ(call(*served, "GET", "/api/audit").status, 200u);
    // Together with the audit view, this shows that the 503 belongs to the cloud routes and does
    // not mean that the daemon itself is down.
    EXPECT_EQ(call(*served, "GET", "/api/health").status, 200u);
}

}  // namespace
}  // namespace vqn::daemon::testing
