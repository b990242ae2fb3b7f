// Argument decoding as the pages meet it: one row per failure form, through the real dispatcher.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "command_deps.hpp"
#include "core/runtime.hpp"
#include "reply_recorder.hpp"
#include "shell/command_families.hpp"
#include "shell/dispatcher.hpp"
#include "shell/run.hpp"
#include "shell/vqns/commands.hpp"
#include "shell/vqns/config.hpp"

namespace {

using nalvo::platform::RawBytes;
using nalvo::shell::CommandContext;
using nalvo::shell::Dispatcher;
using nlohmann::json;

// Builds a new registry on each call, so no state passes from one test's dispatcher to the next.
// The names are compared in order, so adding or reordering a registered state means updating this
// list. EXPECT is used because ASSERT can't return from a function that has a result.
std::shared_ptr<nalvo::platform::StateRegistry> registered_states() {
    auto states = std::make_shared<nalvo::platform::StateRegistry>();
    nalvo::shell::register_states(*states);
    EXPECT_EQ(states->names(), (std::vector<std::string>{"UpdateState", "PtyState", "S3State"}));
    return states;
}

// Built on first use and kept until the program exits, because contexts hold only a plain pointer
// to it. All dispatchers in these tests share it.
nalvo::core::Runtime& test_runtime() {
    static nalvo::core::Runtime runtime(2);
    return runtime;
}

// The registry is shared by ownership, while the runtime is only borrowed, so a context may be
// moved into a dispatcher without further care for lifetimes.
CommandContext test_context() {
    CommandContext context;
    context.states = registered_states();
    context.runtime = &test_runtime();
    return context;
}

// Sends one call and waits for its answer (at once or from its task).
nalvo::testing::Answered call(Dispatcher& dispatcher, const std::string& command,
                              nalvo::platform::IpcPayload payload) {
    nalvo::testing::ReplyRecorder recorder;
    // True is expected even for a call whose arguments are refused: the refusal travels through
    // the reply, not through this return value.
    EXPECT_TRUE(dispatcher.invoke_handler(nalvo::testing::request_for(command, std::move(payload)),
                                          recorder.reply()));
    // Blocks until the reply arrives, which lets one helper serve commands that answer at once and
    // those that answer from a task.
    return recorder.wait();
}

struct DecodeCase {
    // Becomes part of the test name, so it must be unique in the table and use only letters,
    // digits and underscores.
    const char* label;
    const char* command;
    const char* args;   // JSON text of the arguments
    const char* error;  // the whole answer text
};

// Lets the test framework print a failing row by its label; without it the parameter would be
// shown as raw bytes. It must stay in the same namespace as the struct to be found.
std::ostream& operator<<(std::ostream& os, const DecodeCase& c) {
    return os << c.label;
}

// Each error names the argument, the command and the reason. A number outside its range is an
// invalid value: 70000 exceeds 65535 for cols. A number of the wrong form is an invalid type, so
// 80.0 is refused although it is whole. An offset of 18446744073709551616, one above the 64-bit
// maximum, is read by the JSON parser as a floating-point number and so fails by type, not by
// range. A channel id of 4294967296 is one above the 32-bit maximum.
const DecodeCase kCases[] = {
    // A required key that is absent, also when the arguments are no object at all.
    {"missing_key", "s3_forget", R"({})",
     "invalid args `token` for command `s3_forget`: command s3_forget missing required key token"},
    {"array_arguments", "s3_forget", R"(["token"])",
     "invalid args `token` for command `s3_forget`: command s3_forget missing required key token"},
    {"string_arguments", "s3_forget", R"("token")",
     "invalid args `token` for command `s3_forget`: command s3_forget missing required key token"},
    {"null_arguments", "s3_forget", R"(null)",
     "invalid args `token` for command `s3_forget`: command s3_forget missing required key token"},
    {"key_case_matters", "s3_forget", R"({"Token": "t"})",
     "invalid args `token` for command `s3_forget`: command s3_forget missing required key token"},
    // Null is absent only for optional arguments; for a required one it is a wrong type.
    {"null_required", "s3_forget", R"({"token": null})",
     "invalid args `token` for command `s3_forget`: invalid type: got null, expected a string"},
    {"number_for_text", "save_download", R"({"fileName": 5, "text": "x"})",
     "invalid args `fileName` for command `save_download`: invalid type: got integer 5, expected a string"},
    // Only the first failing argument is reported.
    {"first_missing_only", "save_download", R"({})",
     "invalid args `fileName` for command `save_download`: command save_download missing required key "
     "fileName"},
    {"later_key_after_first_passes", "save_download", R"({"fileName": "a.txt"})",
     "invalid args `text` for command `save_download`: command save_download missing required key text"},
    {"boolean_wrong_type", "vqns_set_auto_renew", R"({"enabled": "yes"})",
     "invalid args `enabled` for command `vqns_set_auto_renew`: invalid type: got a string, expected a "
     "boolean"},
    {"optional_wrong_type", "s3_pick_save", R"({"fileName": "a", "title": 3})",
     "invalid args `title` for command `s3_pick_save`: invalid type: got integer 3, expected a string"},
    // Unsigned integers are range-checked, never wrapped or rounded.
    {"u16_too_large", "pty_resize", R"({"id": "t", "cols": 70000, "rows": 1})",
     "invalid args `cols` for command `pty_resize`: invalid value: got integer 70000, expected an unsigned "
     "16-bit "
     "integer"},
    {"u16_negative", "pty_resize", R"({"id": "t", "cols": -1, "rows": 1})",
     "invalid args `cols` for command `pty_resize`: invalid value: got integer -1, expected an unsigned "
     "16-bit "
     "integer"},
    {"u16_fraction", "pty_resize", R"({"id": "t", "cols": 1.5, "rows": 1})",
     "invalid args `cols` for command `pty_resize`: invalid type: got number 1.5, expected an unsigned "
     "16-bit "
     "integer"},
    {"u16_whole_float", "pty_resize", R"({"id": "t", "cols": 80.0, "rows": 1})",
     "invalid args `cols` for command `pty_resize`: invalid type: got number 80, expected an unsigned 16-bit "
     "integer"},
    {"u16_text", "pty_resize", R"({"id": "t", "cols": "80", "rows": 1})",
     "invalid args `cols` for command `pty_resize`: invalid type: got a string, expected an unsigned 16-bit "
     "integer"},
    {"u32_too_large", "pty_ack", R"({"id": "t", "bytes": 4294967296})",
     "invalid args `bytes` for command `pty_ack`: invalid value: got integer 4294967296, expected an "
     "unsigned 32-bit "
     "integer"},
    {"u64_beyond_64_bits", "s3_upload",
     R"({"transferId": "x", "token": "t", "url": "u", "offset": 18446744073709551616, "length": 1})",
     "invalid args `offset` for command `s3_upload`: invalid type: got number 1.8446744073709552e+19, "
     "expected an "
     "unsigned 64-bit integer"},
    // Records: a missing member, a member of the wrong type, the array form's length.
    {"header_missing_member", "s3_upload",
     R"({"transferId": "x", "token": "t", "url": "u", "headers": [{"name": "a"}], "offset": 0, "length": 1})",
     "invalid args `headers` for command `s3_upload`: element 0: missing field `value`"},
    {"headers_not_a_list", "s3_upload",
     R"({"transferId": "x", "token": "t", "url": "u", "headers": {"name": "a", "value": "b"}, "offset": 0})",
     "invalid args `headers` for command `s3_upload`: invalid type: got an object, expected a list"},
    {"agent_context_missing", "agent_start",
     R"({"context": {"projectId": "p", "projectName": "n", "regionName": "r"}})",
     "invalid args `context` for command `agent_start`: missing field `regionId`"},
    {"agent_context_not_record", "agent_context", R"({"context": "p"})",
     "invalid args `context` for command `agent_context`: invalid type: got a string, expected struct "
     "AgentContext"},
    {"config_null_member", "vqns_login",
     R"({"config": {"iam": "https://i", "loginPath": "/l", "refreshPath": "/r", "cloud": "https://c",
         "audit": null}, "email": "e", "password": "p", "remember": true})",
     "invalid args `config` for command `vqns_login`: field `audit`: invalid type: got null, expected a "
     "string"},
    {"config_missing_required", "vqns_restore", R"({"config": {"loginPath": "/l", "refreshPath": "/r"}})",
     "invalid args `config` for command `vqns_restore`: missing field `iam`"},
    {"config_array_too_long", "vqns_restore", R"({"config": ["a","b","c","d","e","f","g","h","i","j"]})",
     "invalid args `config` for command `vqns_restore`: invalid length 10, expected struct VqnsConfig with 9 "
     "elements"},
    {"config_array_too_short", "vqns_restore", R"({"config": ["https://i", "/l", "/r"]})",
     "invalid args `config` for command `vqns_restore`: invalid length 3, expected struct VqnsConfig with 9 "
     "elements"},
    {"config_array_bad_element", "vqns_restore", R"({"config": ["https://i", 7]})",
     "invalid args `config` for command `vqns_restore`: element 1 (`loginPath`): invalid type: got integer "
     "7, "
     "expected a string"},
    {"config_before_other_keys", "vqns_password_forgot", R"({"email": 5})",
     "invalid args `config` for command `vqns_password_forgot`: command vqns_password_forgot missing "
     "required key "
     "config"},
    {"dossier_nested_record", "dossier_export",
     R"({"dossier": {"folder": "f", "files": [{"rel": "a"}], "texts": []}})",
     "invalid args `dossier` for command `dossier_export`: field `files`: element 0: missing field `dest`"},
    {"dossier_missing_list", "dossier_export", R"({"dossier": {"folder": "f", "files": []}})",
     "invalid args `dossier` for command `dossier_export`: missing field `texts`"},
    // Channels.
    {"channel_wrong_type", "pty_open", R"({"id": "t", "cols": 80, "rows": 24, "onData": 3, "onExit": 4})",
     "invalid args `onData` for command `pty_open`: invalid type: got integer 3, expected a channel"},
    {"channel_bad_text", "pty_open",
     R"({"id": "t", "cols": 80, "rows": 24, "onData": "__nalvo_channel__:x", "onExit": 4})",
     "invalid args `onData` for command `pty_open`: invalid value: got a string, expected a channel"},
    {"channel_id_overflow", "pty_open",
     R"({"id": "t", "cols": 80, "rows": 24, "onData": "__nalvo_channel__:4294967296", "onExit": 4})",
     "invalid args `onData` for command `pty_open`: invalid value: got a string, expected a channel"},
};

// Holds no members: each row builds what it needs in the test body, so rows can run alone or in
// any order.
class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, AnswersTheArgumentErrorOnce) {
    const auto& c = GetParam();
    // Built from the real command registry, so a row checks the argument list that the command
    // itself declares, not a copy kept in the test.
    Dispatcher dispatcher(test_context(), nalvo::shell::testing::CommandsForTest().registry());
    const auto answered = call(dispatcher, c.command, json::parse(c.args));
    // The count catches a refusal that is followed by a second reply, for example from a body that
    // ran anyway.
    EXPECT_EQ(answered.count, 1);
    EXPECT_FALSE(answered.ok);
    // The entire text is compared, so rewording any part of an argument error breaks the rows that
    // show it.
    EXPECT_EQ(answered.value, json(c.error));
}

// Names each case by its label instead of its index, so adding a row in the middle doesn't rename
// the ones after it.
INSTANTIATE_TEST_SUITE_P(Cases, DecodeTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A bytes payload has no keys to look up, so decoding stops at the first declared one. An optional
// key fails as well: it counts as absent only when the arguments are JSON.
TEST(BytesPayload, FailsAtTheFirstKeyOfAnyKind) {
    struct Case {
        const char* command;
        const char* key;
    };
    // Each row pairs a command with the first key it declares; reordering a command's arguments
    // would change the key expected here.
    for (auto [command, key] :
         {Case{"save_download", "fileName"}, Case{"evidence_open", "rel"},
          Case{"s3_pick_upload", "title"} /* optional keys too */, Case{"pty_ack", "id"}}) {
        Dispatcher dispatcher(test_context(), nalvo::shell::testing::CommandsForTest().registry());
        // The bytes are deliberately not valid UTF-8. The expected answer quotes only the command
        // and the key, so none of them has to fit into a JSON string.
        const auto answered = call(dispatcher, command, RawBytes{"\xff\xfe not utf-8 \xc0"});
        EXPECT_EQ(answered.value, json(std::string("invalid args `") + key + "` for command `" + command +
                                       "`: command " + command + " expected a value for key " + key +
                                       " but the IPC call used a bytes payload"))
            << command;
    }
}

TEST(BytesPayload, CommandsWithoutKeysTakeRawBodies) {
    // Filled by the replacement body through a reference, so it must be declared before the
    // dispatcher that keeps that body.
    std::string seen;
    auto registry = nalvo::shell::testing::CommandsForTest().registry();
    // Removes the real command so that the stub registered next is the one that answers to this
    // name.
    registry.forget_for_test("evidence_save");
    registry.at_once("evidence_save", [&](nalvo::shell::CommandCall& c) {
        // The body is reached through a pointer that may be null; the fallback text makes a lost
        // payload visible in the comparison below.
        seen = c.raw_body() ? *c.raw_body() : "no body";
        // Answers with a request header, which shows that headers reach the body together with the
        // raw bytes. A missing header would throw here.
        return nalvo::shell::CommandAnswer(c.headers.at("x-item"));
    });
    Dispatcher dispatcher(test_context(), std::move(registry));
    // The explicit length is needed because the first byte is NUL; built from the literal alone,
    // the string would be empty.
    auto request = nalvo::testing::request_for("evidence_save", RawBytes{std::string("\0\xff", 2)});
    request.headers["x-item"] = "ctl-1";
    nalvo::testing::ReplyRecorder recorder;
    ASSERT_TRUE(dispatcher.invoke_handler(std::move(request), recorder.reply()));
    // No wait is needed: the stub is registered to run at once, so it has finished by the time
    // invoke_handler returns. The reply is read with now() for the same reason.
    EXPECT_EQ(seen, std::string("\0\xff", 2));
    EXPECT_EQ(recorder.now().value, json("ctl-1"));
}

// Argument structs of the shapes the commands use, to check what decoding hands over.
struct RequestArgs {
    std::string method;
    std::string path;
    // An optional type is what makes a key optional. The plain strings above are required, so
    // leaving either of them out is an error.
    std::optional<std::string> body;
    std::optional<std::string> idempotency_key;
    std::optional<std::string> target;
};
struct UploadArgs {
    // Only three of the upload keys are declared here. The JSON used below also has transferId,
    // token and url, which decoding passes over as unknown members.
    std::optional<std::vector<nalvo::shell::Header>> headers;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
struct ConfigArgs {
    nalvo::shell::vqns::VqnsConfig config;
};
using nalvo::shell::arg;
// Ties each member to its JSON key by pointer, so the two spellings may differ: idempotency_key is
// read from idempotencyKey. Keys match exactly, including case.
constexpr std::array kRequestArgs{
    arg<&RequestArgs::method>("method"), arg<&RequestArgs::path>("path"), arg<&RequestArgs::body>("body"),
    arg<&RequestArgs::idempotency_key>("idempotencyKey"), arg<&RequestArgs::target>("target")};
constexpr std::array kUploadArgs{arg<&UploadArgs::headers>("headers"), arg<&UploadArgs::offset>("offset"),
                                 arg<&UploadArgs::length>("length")};
// The second template argument supplies the reader for this record, which accepts both the object
// form and the array form.
constexpr std::array kConfigArgs{arg<&ConfigArgs::config, &nalvo::shell::vqns::read_vqns_config>("config")};

// Covers both ways of being absent: body and idempotencyKey are null, while target is not there at
// all. The unknown member holds nested values to show that its contents don't matter either.
TEST(Decoding, NullOptionalsAreAbsentAndExtraMembersIgnored) {
    const auto args = nalvo::shell::decode_typed_args(
        "vqns_request", kRequestArgs, json::parse(R"({"method": "GET", "path": "/api/v1/x", "body": null,
                        "idempotencyKey": null, "unknown": [1, {"deep": true}]})"));
    ASSERT_TRUE(args.has_value()) << args.error().message;
    EXPECT_FALSE(args->body.has_value());
    EXPECT_FALSE(args->idempotency_key.has_value());
    EXPECT_FALSE(args->target.has_value());
    EXPECT_EQ(args->method, "GET");
}

TEST(Decoding, RecordsAndNumbersArriveWhole) {
    // The headers mix both record forms in one list: an object with an extra member, which is
    // ignored, and a two-element array taken as name, then value.
    const auto upload = nalvo::shell::decode_typed_args(
        "s3_upload", kUploadArgs, json::parse(R"({"transferId": "x", "token": "t", "url": "https://s3/x",
                        "headers": [{"name": "x-amz-a", "value": "1", "other": 5}, ["content-type", "text/plain"]],
                        "offset": 18446744073709551615, "length": 0})"));
    ASSERT_TRUE(upload.has_value()) << upload.error().message;
    ASSERT_TRUE(upload->headers.has_value());
    EXPECT_EQ(*upload->headers,
              (std::vector<nalvo::shell::Header>{{"x-amz-a", "1"}, {"content-type", "text/plain"}}));
    // This is the largest unsigned 64-bit value. It would be rounded to 18446744073709551616 if it
    // passed through a double on the way, so equality shows that it stayed an integer.
    EXPECT_EQ(upload->offset, 18446744073709551615ull);

    // Decodes a config and flattens seven of its members into one array, so that a whole result
    // can be compared in a single line. The text must hold a valid config, because the result is
    // read right after the check.
    auto config_of = [](const char* text) {
        auto decoded = nalvo::shell::decode_typed_args("vqns_restore", kConfigArgs, json::parse(text));
        EXPECT_TRUE(decoded.has_value()) << decoded.error().message;
        const auto& c = decoded->config;
        // The order is that of the array form, with the logout path before the cloud address. In
        // the object example logout_path is an unknown key, so the fourth element is empty and its
        // number 5 raises no type error. In the array example five elements are enough, as the
        // last required member is the fifth; the table above shows that three are refused.
        return json{c.iam, c.login_path, c.refresh_path, c.logout_path, c.cloud, c.audit, c.mfa_path};
    };
    // Object form: other keys (a snake_case spelling included) are skipped; missing optionals are empty.
    EXPECT_EQ(config_of(R"({"config": {"iam": "https://i", "loginPath": "/l", "refreshPath": "/r",
                                        "cloud": "https://c", "logout_path": 5}})"),
              json::parse(R"(["https://i","/l","/r","","https://c","",""])"));
    // Array form: a short array fills the optional tail with empty texts.
    EXPECT_EQ(config_of(R"({"config": ["https://i", "/l", "/r", "/o", "https://c"]})"),
              json::parse(R"(["https://i","/l","/r","/o","https://c","",""])"));
}

// Absent and null must both leave the optional without a value, which differs from an empty list:
// a caller can still tell that no headers were given.
TEST(Decoding, OptionalHeadersMissingOrNullMeanNone) {
    for (const char* args : {R"({"transferId": "x", "token": "t", "url": "u", "offset": 0, "length": 0})",
                             R"({"transferId": "x", "token": "t", "url": "u", "headers": null, "offset": 0,
                                 "length": 0})"}) {
        auto decoded = nalvo::shell::decode_typed_args("s3_upload", kUploadArgs, json::parse(args));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_FALSE(decoded->headers.has_value());
    }
}

}  // namespace
