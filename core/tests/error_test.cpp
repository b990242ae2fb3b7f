// The error type: wrapping keeps what kind of failure it is and the status, full() joins the
// causes in order, and passing an error on keeps all of it.
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/http.hpp"

namespace {

using nalvo::core::Code;
using nalvo::core::Error;
using nalvo::core::Result;

// One row of the wrapping table. `inner` is wrapped once for each entry of `outer`, and the result
// is compared with `full` and `causes`; its code and status must still be those of `inner`. With
// an empty `outer` the error stays as it was built.
struct WrapCase {
    const char* why;
    Error inner;
    std::vector<std::string> outer;  // messages wrapped around `inner`, innermost first
    std::string full;
    // Nearest cause first, without the outermost message, since that one becomes the error's own
    // `message`. The texts of `full` are therefore that message followed by these, joined with ":
    // ".
    std::vector<std::string> causes;
};

TEST(Error, WrappingKeepsCodeStatusAndCausesInOrder) {
    const WrapCase cases[] = {
        {"no wrap: the message alone", Error{"no session"}, {}, "no session", {}},
        {"one wrap",
         Error{"network: Connection Failed", {}, Code::Unavailable},
         {"sign-in failed"},
         "sign-in failed: network: Connection Failed",
         {"network: Connection Failed"}},
        {"two wraps, nearest cause first",
         Error{"Keystone trả 401 Unauthorized: no", {}, Code::Unauthorized, 401},
         {"token refused", "cannot list servers"},
         "cannot list servers: token refused: Keystone trả 401 Unauthorized: no",
         {"token refused", "Keystone trả 401 Unauthorized: no"}},
        {"a cause that has causes of its own",
         Error{"cannot write f", {"disk full"}, Code::Storage},
         {"evidence not saved"},
         "evidence not saved: cannot write f: disk full",
         {"cannot write f", "disk full"}},
    };
    for (const auto& c : cases) {
        // A copy, because the loop below overwrites it while `c.inner` is still needed for
        // comparing code and status.
        Error e = c.inner;
        // Each round moves the current message to the front of the causes and puts `m` in its
        // place. In the 401 row, "token refused" and then "cannot list servers" leave the causes
        // {"token refused", "Keystone trả 401 Unauthorized: no"}.
        for (const auto& m : c.outer) e = nalvo::core::wrap_error(m, e);
        EXPECT_EQ(e.full(), c.full) << c.why;
        EXPECT_EQ(e.causes, c.causes) << c.why;
        // The wrapping call is given no code, so the code can only come from the wrapped error:
        // Unauthorized and 401 must outlast two wraps.
        EXPECT_EQ(e.code, c.inner.code) << c.why;
        EXPECT_EQ(e.http_status, c.inner.http_status) << c.why;
    }
}

// The forms differ in where the code comes from: the default Internal, a code given outright, one
// derived from the HTTP status, one taken over from the cause, or a given one that overrides the
// cause's.
TEST(Error, FailFormsSetCodeAndStatus) {
    const Result<int> plain = nalvo::core::fail("no session");
    // The outer parentheses are needed: the preprocessor splits macro arguments at commas inside
    // braces, but not at those inside parentheses.
    EXPECT_EQ(plain.error(), (Error{"no session", {}, Code::Internal, std::nullopt}));

    const Result<int> coded = nalvo::core::fail(Code::NotFound, "file not found");
    EXPECT_EQ(coded.error(), (Error{"file not found", {}, Code::NotFound, std::nullopt}));

    const Result<int> answered = nalvo::core::fail_http(409, "nova trả 409 Conflict: busy");
    EXPECT_EQ(answered.error(), (Error{"nova trả 409 Conflict: busy", {}, Code::Conflict, 409}));

    // No code is given here, so both Conflict and 409 are inherited, and the earlier message
    // becomes the only cause.
    const Result<int> wrapped = nalvo::core::fail("cannot resize", answered.error());
    EXPECT_EQ(wrapped.error(),
              (Error{"cannot resize", {"nova trả 409 Conflict: busy"}, Code::Conflict, 409}));

    // A reader's refusal of a peer's answer is the peer's failure.
    const Error refused{"missing field `id`", {}, Code::InvalidInput};
    // The explicit Upstream wins over the cause's InvalidInput, while the cause's text is still
    // kept.
    const Result<int> relabelled = nalvo::core::fail(Code::Upstream, "bad answer", refused);
    EXPECT_EQ(relabelled.error(),
              (Error{"bad answer", {"missing field `id`"}, Code::Upstream, std::nullopt}));
}

// Each unequal line changes one field of `base`: the code, the status, the status being absent, or
// the causes. The other tests here compare whole errors, so they depend on equality looking at
// these fields.
TEST(Error, EqualityTellsCodeAndStatusApart) {
    const Error base{"m", {}, Code::Upstream, 500};
    EXPECT_EQ(base, (Error{"m", {}, Code::Upstream, 500}));
    EXPECT_NE(base, (Error{"m", {}, Code::Internal, 500}));  // the same text, another kind
    EXPECT_NE(base, (Error{"m", {}, Code::Upstream, 502}));
    EXPECT_NE(base, (Error{"m", {}, Code::Upstream, std::nullopt}));
    EXPECT_NE(base, (Error{"m", {"c"}, Code::Upstream, 500}));
}

TEST(Error, PassingOnOrRewordingKeepsTheRest) {
    const Error inner{"cannot read f", {"permission denied"}, Code::Storage, std::nullopt};
    const Result<std::string> failed = std::unexpected(inner);
    // The value type changes from string to void, and the error has to cross over with its
    // message, causes, code and status intact.
    const Result<void> copied = nalvo::core::pass_error(failed);
    EXPECT_EQ(copied.error(), inner);

    // Unlike wrapping, rewording replaces the message without turning the old one into a cause, so
    // the causes still hold just "permission denied".
    const Error told = nalvo::core::reworded(inner, "evidence: " + inner.message);
    EXPECT_EQ(told, (Error{"evidence: cannot read f", {"permission denied"}, Code::Storage, std::nullopt}));

    // A separate result for the rvalue form, since it may be left emptied by the move.
    Result<std::string> movable = std::unexpected(inner);
    const Result<int> moved = nalvo::core::pass_error(std::move(movable));
    EXPECT_EQ(moved.error(), inner);
}

// The mapping is not one to one: 400 and 422 share InvalidInput, and 503 stands apart from the
// other 5xx rows. The status cannot be recovered from the code, which is why an error carries
// both.
TEST(Error, StatusCodes) {
    const struct {
        int status;
        Code code;
    } cases[] = {
        {400, Code::InvalidInput}, {401, Code::Unauthorized}, {403, Code::Forbidden},   {404, Code::NotFound},
        {409, Code::Conflict},     {422, Code::InvalidInput}, {503, Code::Unavailable}, {500, Code::Upstream},
        {502, Code::Upstream},     {429, Code::Upstream},  // no kind of its own
        {302, Code::Upstream},  // redirects are not followed: a failure like any other answer
    };
    for (const auto& c : cases) EXPECT_EQ(nalvo::core::code_for_status(c.status), c.code) << c.status;
}

TEST(Error, ExchangeFailuresKeepTheirTextAndNameTheirKind) {
    using nalvo::core::http::Failure;
    using nalvo::core::http::FailureKind;
    // All rows use the same text, so the kind may influence the code alone and never the message.
    const struct {
        FailureKind kind;
        Code code;
    } cases[] = {
        {FailureKind::InvalidRequest, Code::InvalidInput},   // nothing was sent
        {FailureKind::BadUrl, Code::InvalidInput},           //
        {FailureKind::ConnectionFailed, Code::Unavailable},  // the peer was not reached
        {FailureKind::TimedOut, Code::Unavailable},          //
        {FailureKind::ReadFailed, Code::Unavailable},        // the connection was lost mid-answer
        {FailureKind::BadStatus, Code::Upstream},            // an answer that cannot be read
        {FailureKind::BodyTooLarge, Code::Upstream},         //
        {FailureKind::Aborted, Code::Internal},              // stopped from our side
    };
    for (const auto& c : cases) {
        const Failure f{c.kind, "Some Word"};
        const Error e = f.error();
        EXPECT_EQ(e.message, "network: Some Word");
        EXPECT_EQ(e.code, c.code) << static_cast<int>(c.kind);
        // A failed exchange has no status to report, not even for BadStatus, where something did
        // arrive.
        EXPECT_FALSE(e.http_status);
    }
}

}  // namespace
