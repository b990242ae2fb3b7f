// Keystone password sign-in: the request body, the strict reading of the token answer and the
// order of its failures (status before header, header before body).
#include "vqn-openstack/keystone.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/strict_json.hpp"
#include "vqn-openstack/client.hpp"

namespace vqn::openstack {

namespace sj = nalvo::core::strict_json;
using nalvo::core::fail;

namespace {

namespace record = nalvo::core::json_record;

// "interface" and "url" must be present, while "region" may be absent or null. One endpoint that
// breaks this fails its service, then the catalog, and so the whole sign-in.
[[nodiscard]] Result<Endpoint> read_endpoint(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, Endpoint>, 3> kFields{
        record::field<&Endpoint::interface, &sj::read_string>("interface"),
        record::field<&Endpoint::url, &sj::read_string>("url"),
        record::optional_field<&Endpoint::region, &sj::read_string_or_null>("region"),
    };
    return sj::read_record(v, "struct Endpoint with 3 elements", kFields);
}

// An absent endpoint list is an empty one; a present one must be an array (null refused).
[[nodiscard]] Result<Service> read_service(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, Service>, 2> kFields{
        record::field<&Service::type, &sj::read_string>("type"),
        record::optional_field<&Service::endpoints, &sj::read_array_of<Endpoint, &read_endpoint>>(
            "endpoints"),
    };
    return sj::read_record(v, "struct Service with 2 elements", kFields);
}

// Holds only the part of a domain object that the sign-in keeps; an absent id stays "".
struct DomainRef {
    std::string id;
};

// One shape serves the user, the project and each role of the token answer. Since id and name are
// both optional in the JSON, either can be empty here.
struct Named {
    std::string id;
    std::string name;
    std::optional<std::string> domain_id;  // present when a domain object was given
};

// Absent texts read as "", null ones are refused.
[[nodiscard]] Result<DomainRef> read_domain_ref(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, DomainRef>, 1> kFields{
        record::optional_field<&DomainRef::id, &sj::read_string>("id"),
    };
    return sj::read_record(v, "struct DomainRef with 1 element", kFields);
}

// A domain given as null is no domain.
[[nodiscard]] Result<std::optional<std::string>> read_domain_id(const sj::Value& v) {
    if (v.is_null()) return std::optional<std::string>{};
    auto d = read_domain_ref(v);
    if (!d) return std::unexpected(d.error());
    // An object without an id gives a present but empty string, while null gives no value.
    // parse_token_body turns both into an empty project_domain_id.
    return std::optional<std::string>(std::move(d->id));
}

[[nodiscard]] Result<Named> read_named(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, Named>, 3> kFields{
        record::optional_field<&Named::id, &sj::read_string>("id"),
        record::optional_field<&Named::name, &sj::read_string>("name"),
        record::optional_field<&Named::domain_id, &read_domain_id>("domain"),
    };
    return sj::read_record(v, "struct Named with 3 elements", kFields);
}

// A Named member that may be absent or null.
[[nodiscard]] Result<std::optional<Named>> optional_named(const sj::Value* v) {
    // Both cases are a success holding an empty optional, so callers must test the Result first
    // and the optional inside it second.
    if (!v || v->is_null()) return std::optional<Named>{};
    auto n = read_named(*v);
    if (!n) return std::unexpected(n.error());
    return std::optional<Named>(std::move(*n));
}

// A list member: absent gives an empty list, present must be an array (null refused).
template <class T, class F>
[[nodiscard]] Result<std::vector<T>> list_or_empty(const sj::Value* v, F&& read) {
    // The null pointer means the member was absent. A JSON null is a real value, so it goes on to
    // read_array and is refused there.
    if (!v) return std::vector<T>{};
    return sj::read_array<T>(*v, read);
}

// Accepts bytes 0x20 to 0x7E, space included, and refuses an empty text. Control characters such
// as CR and LF, DEL and every byte from 0x80 up fail, so an accepted token can stand in a header
// line.
bool plain_visible_ascii(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7F;
    });
}

}  // namespace

// Trailing slashes go first so that the "/v3" test sees the real end of the path. Bases ending in
// "/v3/", "/v3" or neither all lead to a single "/v3/auth/tokens": "host/v3/" and "host" give the
// same URL.
std::string keystone_token_url(const std::string& auth_url) {
    std::string base = auth_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.ends_with("/v3")) return base + "/auth/tokens";
    return base + "/v3/auth/tokens";
}

// The id wins when both are given, and with neither the domain is the one with id "default". Both
// parameters have the same type and the name comes first, so swapped arguments would still
// compile.
json keystone_domain_json(const std::optional<std::string>& name, const std::optional<std::string>& id) {
    if (id) return json{{"id", *id}};
    if (name) return json{{"name", *name}};
    return json{{"id", "default"}};
}

// A project id is sent alone because it names one project by itself, whereas a project name is
// unique only within a domain and needs one beside it. With neither, the call fails before any
// request is made.
Result<json> keystone_auth_body(const OsCredentials& c) {
    json project;
    if (c.project_id) {
        project = json{{"id", *c.project_id}};
    } else if (c.project_name) {
        project = json{{"domain", keystone_domain_json(c.project_domain_name, c.project_domain_id)},
                       {"name", *c.project_name}};
    } else {
        return fail(nalvo::core::Code::InvalidInput, kMsgNeedProject);
    }
    json user{{"domain", keystone_domain_json(c.user_domain_name, c.user_domain_id)},
              {"name", c.username},
              {"password", c.password}};
    return json{{"auth",
                 {{"identity", {{"methods", json::array({"password"})}, {"password", {{"user", user}}}}},
                  {"scope", {{"project", project}}}}}};
}

// Reads everything before filling the result, so a malformed member gives an error and no
// half-filled KeystoneAuth. The token itself is not in the body: keystone_authenticate adds it
// from the header.
Result<KeystoneAuth> parse_token_body(const std::string& body) {
    auto doc = sj::parse(body);
    if (!doc) return std::unexpected(doc.error());
    // The flag marks "token" as required, which is why its pointer can be dereferenced below
    // without a null check.
    auto top = sj::record_fields(*doc, "struct TokenBody with 1 element", {{"token", true}});
    if (!top) return std::unexpected(top.error());
    // The order of this list fixes the indexes f[0] to f[4] used below, so a member added in the
    // middle shifts the later ones. An absent member arrives as a null pointer.
    auto info = sj::record_fields(
        *(*top)[0], "struct TokenInfo with 5 elements",
        {{"catalog", false}, {"roles", false}, {"methods", false}, {"user", false}, {"project", false}});
    if (!info) return std::unexpected(sj::in_field("token", info.error()));
    const auto& f = *info;
    // Puts the member's path in front of the reader's error, so a bad role list is reported under
    // "token.roles".
    auto where = [](const char* field, const Error& e) {
        return std::unexpected(sj::in_field(std::string("token.") + field, e));
    };

    auto catalog = list_or_empty<Service>(f[0], read_service);
    if (!catalog) return where("catalog", catalog.error());
    auto roles = list_or_empty<Named>(f[1], read_named);
    if (!roles) return where("roles", roles.error());
    auto methods = list_or_empty<std::string>(f[2], sj::read_string);
    if (!methods) return where("methods", methods.error());
    auto user = optional_named(f[3]);
    if (!user) return where("user", user.error());
    auto project = optional_named(f[4]);
    if (!project) return where("project", project.error());

    KeystoneAuth auth;
    auth.catalog = std::move(*catalog);
    // The star unwraps the Result, already known to be good; the condition tests the optional
    // inside. Without a user or a project the matching fields keep their defaults.
    if (*user) {
        auth.names.user_name = (*user)->name;
        auth.ids.user_id = (*user)->id;
    }
    if (*project) {
        auth.names.project_name = (*project)->name;
        auth.ids.project_id = (*project)->id;
        auth.ids.project_domain_id = (*project)->domain_id.value_or("");
    }
    // Every role adds a name but only roles with an id add an id, so the two lists cannot be
    // paired by index. A role "a" without id followed by "b" with id "7" gives names "a", "b" and
    // ids "7".
    for (const auto& r : *roles) {
        auth.names.role_names.push_back(r.name);
        if (!r.id.empty()) auth.ids.role_ids.push_back(r.id);
    }
    auth.names.methods = std::move(*methods);
    return auth;
}

// The copy includes the password, so the result can be used for a sign-in of its own.
OsCredentials clone_os_credentials(const OsCredentials& credentials) {
    return credentials;
}

boost::asio::awaitable<Result<KeystoneAuth>> keystone_authenticate(http::Client client,
                                                                   OsCredentials credentials,
                                                                   nalvo::core::Runtime& runtime) {
    const std::string url = keystone_token_url(credentials.auth_url);
    auto body = keystone_auth_body(credentials);
    if (!body) co_return std::unexpected(body.error());

    http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = nalvo::core::dump(*body);
    request.body_limit = kMaxAnswerBytes;
    request.body_limit_mode = http::BodyLimit::Fail;
    // Lets an answer whose body could not be read come back with body_failure set instead of as a
    // send error. The status and the token header can then be judged first, and body_failure is
    // looked at only after both.
    request.answer_on_read_failure = true;

    auto answer = co_await client.send_async(std::move(request), runtime);
    if (!answer) {
        // Nothing usable arrived: the URL is ours, the cause is the layer's category text.
        co_return std::unexpected(
            nalvo::core::wrap_error(kMsgKeystoneUnreachable + url, answer.error().error()));
    }
    auto checked = check_response_status(std::move(*answer), kLabelKeystone);
    if (!checked) co_return std::unexpected(checked.error());

    auto token = checked->header(kSubjectTokenHeader);
    // An answer with a good status but no usable token counts as the cloud's error, and its body
    // is not parsed.
    if (!token || !plain_visible_ascii(*token))
        co_return nalvo::core::fail(nalvo::core::Code::Upstream, kMsgNoSubjectToken);
    std::string token_text(*token);

    if (checked->body_failure)
        co_return std::unexpected(
            nalvo::core::wrap_error(kMsgKeystoneInvalid, checked->body_failure->error()));
    auto parsed = parse_token_body(checked->body);
    if (!parsed)
        co_return nalvo::core::fail(nalvo::core::Code::Upstream, kMsgKeystoneInvalid, parsed.error());
    // parse_token_body leaves this field alone, so the result is complete only from here on.
    parsed->token = std::move(token_text);
    co_return std::move(*parsed);
}

}  // namespace vqn::openstack
