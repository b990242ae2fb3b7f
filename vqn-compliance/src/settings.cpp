// The compliance settings: their locks, the settings file read at start and rewritten after every
// change, and the level, attestation and anchor routes.
#include "vqn-compliance/settings.hpp"

#include <array>
#include <utility>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/strict_json.hpp"
#include "core/unicode.hpp"
#include "vqn-compliance/controls.hpp"

namespace vqn::compliance {
namespace {

namespace core = nalvo::core;
namespace route = nalvo::core::route;
namespace record = nalvo::core::json_record;
namespace sj = nalvo::core::strict_json;
using nlohmann::json;

// ---- the settings file ----

[[nodiscard]] core::Result<std::string> read_text(const json& v) {
    if (const std::string* s = core::json_text(v)) return *s;
    return core::fail(core::Code::InvalidInput, "expected a string");
}

[[nodiscard]] core::Result<std::uint64_t> read_u64(const json& v) {
    if (auto n = core::json_unsigned(v)) return *n;
    return core::fail(core::Code::InvalidInput, "expected a non-negative integer");
}

// An attestation of the file: an object of its three members (others ignored) or an array of
// exactly by, note and at_ms. The texts are never shown: one failure discards them all.
struct FileWording {
    // These members are what read_record takes its rules and wording from. The messages carry at
    // most a key and the reader's own message.
    static constexpr record::Order kOrder = record::Order::Fields;
    static constexpr record::Arrays kArrays = record::Arrays::Exact;
    static core::Error not_a_record(const json&, std::string_view) {
        return core::Error{"not an attestation", {}, core::Code::InvalidInput};
    }
    static core::Error wrong_length(std::size_t, std::string_view, std::size_t) {
        return core::Error{"not an attestation", {}, core::Code::InvalidInput};
    }
    static core::Error missing(std::string_view key) {
        return core::Error{std::string(key) + " missing", {}, core::Code::InvalidInput};
    }
    static core::Error duplicate(std::string_view key) {
        return core::Error{std::string(key) + " twice", {}, core::Code::InvalidInput};
    }
    static core::Error in_member(std::string_view key, const core::Error& e) {
        return core::reworded(e, std::string(key) + ": " + e.message);
    }
    // The index is dropped, so both forms of an attestation report a fault alike, for example
    // "note: expected a string".
    static core::Error in_element(std::size_t, std::string_view key, const core::Error& e) {
        return in_member(key, e);
    }
};

// The order of the table is also the order of the elements in the array form, so reordering it
// would change how such attestations are read.
[[nodiscard]] core::Result<Attestation> read_file_attestation(const json& v) {
    static constexpr std::array<record::Field<json, Attestation>, 3> kFields{
        record::field<&Attestation::by, &read_text>("by"),
        record::field<&Attestation::note, &read_text>("note"),
        record::field<&Attestation::at_ms, &read_u64>("at_ms"),
    };
    return record::read_record<FileWording>(v, "attestation", kFields);
}

// One bad attestation rejects the whole map. An empty object is not a failure: it gives an empty
// map, which the caller stores, while nullopt leaves the stored one alone. Keys are not checked
// against the known controls.
std::optional<AttestationMap> read_file_attestations(const json& v) {
    if (!v.is_object()) return std::nullopt;
    AttestationMap out;
    for (auto it = v.begin(); it != v.end(); ++it) {
        auto a = read_file_attestation(*it);
        if (!a) return std::nullopt;
        out.emplace(it.key(), std::move(*a));
    }
    return out;
}

// ---- request bodies ----

struct LevelBody {
    std::uint8_t level = 0;
};

// An absent or null by or note stays empty, and compliance_attest treats that like blank text.
struct AttestBody {
    std::string id;
    std::optional<std::string> by;
    std::optional<std::string> note;
};

// Limits the number to eight bits only; the narrower range of 1 to 5 is checked by the route,
// which has its own message for it.
[[nodiscard]] core::Result<std::uint8_t> read_u8(const sj::Value& v) {
    return sj::read_integer<std::uint8_t>(v, "u8");
}

constexpr std::array<record::Field<sj::Value, LevelBody>, 1> kLevelBody{
    record::field<&LevelBody::level, &read_u8>("level"),
};

constexpr std::array<record::Field<sj::Value, AttestBody>, 3> kAttestBody{
    record::field<&AttestBody::id, &sj::read_string>("id"),
    record::optional_field<&AttestBody::by, &sj::read_string_or_null>("by"),
    record::optional_field<&AttestBody::note, &sj::read_string_or_null>("note"),
};

// By now the change is already in memory and stays in effect there. Each save writes the whole
// settings, so a later successful one includes it.
route::Answer save_failure(const core::Error& e) {
    return route::api_error_response({500, e.full()});
}

// The anchor answer of a file's text: its last line that is not blank, parsed, or null.
json last_anchor(std::string_view text) {
    // Walks back from the end, so only the tail is looked at. For "a\nb\n" the first step finds an
    // empty line after the last break, the second finds "b". The loop stops at 0 because end - 1
    // would wrap round and search the whole text again.
    std::size_t end = text.size();
    while (end > 0) {
        const std::size_t lf = text.rfind('\n', end - 1);
        const std::size_t begin = lf == std::string_view::npos ? 0 : lf + 1;
        std::string_view line = text.substr(begin, end - begin);
        end = lf == std::string_view::npos ? 0 : lf;
        if (core::unicode::trim(line).empty()) continue;
        // The search ends at this line even when it does not parse; an earlier anchor is never
        // given in its place.
        auto parsed = core::parse_untrusted(line);
        return parsed ? std::move(*parsed) : json(nullptr);
    }
    return json(nullptr);
}

}  // namespace

// The keys must match those read_file_attestation reads, since this object is also what the
// settings file holds.
json serialize_attestation(const Attestation& a) {
    return json{{"at_ms", a.at_ms}, {"by", a.by}, {"note", a.note}};
}

std::uint8_t compliance_level(const ComplianceState& state) {
    std::shared_lock lock(state.level_lock);
    return state.level;
}

// Returns a copy, so a report can be evaluated or a file written without holding the lock.
AttestationMap attestations_snapshot(const ComplianceState& state) {
    std::shared_lock lock(state.attestations_lock);
    return state.attestations;
}

// A file that cannot be read, is not UTF-8 or does not parse leaves the state as it was, without
// an error. The level and the attestations are taken independently, so a fault in one does not
// discard the other.
void load_compliance_settings(ComplianceState& state) {
    if (!state.settings_path) return;
    auto text = core::read_file(*state.settings_path);
    if (!text || !core::unicode::is_valid_utf8(*text)) return;
    auto doc = core::parse_untrusted(*text);
    if (!doc) return;
    if (auto level = core::json_unsigned(core::json_get(*doc, "level"));
        level && *level >= 1 && *level <= 5) {
        std::unique_lock lock(state.level_lock);
        state.level = static_cast<std::uint8_t>(*level);
    }
    if (auto attestations = read_file_attestations(core::json_get(*doc, "attestations"))) {
        std::unique_lock lock(state.attestations_lock);
        state.attestations = std::move(*attestations);
    }
}

std::string compliance_settings_text(std::uint8_t level, const AttestationMap& attestations) {
    json members = json::object();
    for (const auto& [id, a] : attestations) members[id] = serialize_attestation(a);
    return core::dump(json{{"attestations", std::move(members)}, {"level", level}}, 2);
}

// Without a settings path this succeeds and writes nothing, so changes last only in memory.
// Callers must have released the level and attestation locks: the copies below take both, and
// would wait forever on one held across this call.
boost::asio::awaitable<core::Result<void>> save_compliance_settings(ComplianceState& state) {
    if (!state.settings_path) co_return core::Result<void>{};
    co_return co_await core::blocking(state.runtime, [&]() -> core::Result<void> {
        // Held across the copy and the write: a save that copied older members can never be written
        // after one that copied newer ones.
        std::lock_guard save(state.save_lock);
        const std::uint8_t level = compliance_level(state);
        const AttestationMap attestations = attestations_snapshot(state);
        // The mode is octal: only the owner may read and write the file.
        return core::replace_file(*state.settings_path, compliance_settings_text(level, attestations), 0600);
    });
}

boost::asio::awaitable<route::Answer> compliance_level_get(std::shared_ptr<ComplianceState> state,
                                                           route::Request) {
    // Read once, so that the level and the scope in the answer agree even if another request
    // changes the level meanwhile.
    const std::uint8_t level = compliance_level(*state);
    co_return route::json_response(json{{"level", level}, {"scope", scope_json(level_scope(level))}});
}

boost::asio::awaitable<route::Answer> compliance_level_put(std::shared_ptr<ComplianceState> state,
                                                           route::Request request) {
    auto body = route::extract_json_body(request, "struct LevelBody", kLevelBody);
    if (!body) co_return std::move(body.error());
    if (body->level < 1 || body->level > 5)
        co_return route::api_error_response({422, std::string(kLevelRange)});
    {
        // The block ends the lock before the save, which takes the same lock to copy the level.
        std::unique_lock lock(state->level_lock);
        state->level = body->level;
    }
    if (auto saved = co_await save_compliance_settings(*state); !saved) co_return save_failure(saved.error());
    co_return route::json_response(json{{"level", body->level}});
}

// A blank or missing by withdraws the attestation; any other text adds one or replaces the earlier
// one. Only controls assessed manually are accepted.
boost::asio::awaitable<route::Answer> compliance_attest(std::shared_ptr<ComplianceState> state,
                                                        route::Request request) {
    auto body = route::extract_json_body(request, "struct AttestBody", kAttestBody);
    if (!body) co_return std::move(body.error());
    const Control* control = find_control(body->id);
    if (!control) co_return route::api_error_response({422, std::string(kNoSuchControl)});
    if (control->method != Method::Manual)
        co_return route::api_error_response({422, std::string(kAutomaticControl)});
    const std::string_view by = body->by ? core::unicode::trim(*body->by) : std::string_view();
    if (by.empty()) {
        // Erasing an id that has no attestation changes nothing and is still answered as saved.
        // The note is not looked at here, not even its length.
        std::unique_lock lock(state->attestations_lock);
        state->attestations.erase(body->id);
    } else {
        const std::string_view note = body->note ? core::unicode::trim(*body->note) : std::string_view();
        // Lengths are counted in characters after trimming, not in bytes: "ế" as one code point
        // counts 1 although it takes three bytes. A text of exactly the maximum is accepted.
        if (core::unicode::scalar_count(by) > kMaxAttesterChars ||
            core::unicode::scalar_count(note) > kMaxNoteChars)
            co_return route::api_error_response({422, std::string(kAttestationTooLong)});
        // The time comes from the state's clock and not from the request, so a client cannot
        // choose it.
        Attestation a{std::string(by), std::string(note), state->clock()};
        std::unique_lock lock(state->attestations_lock);
        state->attestations.insert_or_assign(body->id, std::move(a));
    }
    if (auto saved = co_await save_compliance_settings(*state); !saved) co_return save_failure(saved.error());
    co_return route::json_response(json{{"saved", true}});
}

// With no path, an unreadable file, text that is not UTF-8 or no usable last line, the answer
// holds a null anchor instead of an error.
boost::asio::awaitable<route::Answer> compliance_anchor(std::shared_ptr<ComplianceState> state,
                                                        route::Request) {
    json anchor(nullptr);
    if (state->anchor_path) {
        const std::filesystem::path& path = *state->anchor_path;
        // The path is captured by reference; it belongs to the state, which this coroutine's
        // shared pointer keeps alive during the read.
        auto text = co_await core::blocking(state->runtime, [&] { return core::read_file(path); });
        if (text && core::unicode::is_valid_utf8(*text)) anchor = last_anchor(*text);
    }
    co_return route::json_response(json{{"anchor", std::move(anchor)}});
}

}  // namespace vqn::compliance
