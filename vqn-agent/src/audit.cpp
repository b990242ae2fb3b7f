// Audit records: names, redaction, the one serialization, the hash, the line reader and the chain
// check over a snapshot.
#include "vqn-agent/audit.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>

#include "audit_line.hpp"
#include "core/codec.hpp"
#include "core/fatal.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/strict_json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "json_tree.hpp"

namespace vqn::agent {
namespace {

namespace sj = nalvo::core::strict_json;
using nalvo::core::fail;

// The position of a name is the numeric value of its Decision: decision_name indexes with the enum
// and parse_decision casts the index back. The order must follow the enumerators. The names are
// also part of the hashed line text, so renaming one makes stored records that carry it fail
// is_intact.
constexpr std::array<std::string_view, 7> kDecisionNames = {
    "auto_safe", "trusted", "plan_approved", "approved", "denied", "blocked_plan_mode", "blocked_policy",
};

// Parts of member names that mark a secret, compared with letters lower-cased and separators
// ("_", "-", ".", " ") removed, so "client_secret", "userData" and "private-key" all match.
constexpr std::array<std::string_view, 7> kSecretNameParts = {
    "password", "passwd", "passphrase", "secret", "token", "userdata", "privatekey",
};

bool is_secret_name(std::string_view name) {
    std::string folded;
    folded.reserve(name.size());
    for (char c : name) {
        if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
        folded += nalvo::core::text::ascii_lower(c);
    }
    // The parts are searched for anywhere in the folded name, so "access_token" and "max_tokens"
    // both match through "token".
    for (auto part : kSecretNameParts) {
        if (folded.find(part) != std::string::npos) return true;
    }
    // "adminPass", "rootpass": a name that ends in "pass" is a password too.
    return folded.ends_with("pass");
}

// Walks objects and arrays recursively and decides by member name alone. A string inside an array,
// or a bare scalar at the top, stays as it is, even if its text looks like a secret.
void redact_in_place(json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (is_secret_name(it.key())) {
                // The whole value goes, whatever its type, so an object or array under a secret
                // name is replaced without being searched. Running the redaction again gives the
                // same result.
                it.value() = std::string(kRedacted);
            } else {
                redact_in_place(it.value());
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value) redact_in_place(item);
    }
}

// Writes a timestamp in decimal. Values up to 64 bits take the to_chars path, whose 20-character
// buffer just fits 18446744073709551615; larger ones are built by hand below.
void append_u128(std::string& out, TsMs v) {
    if (v <= std::numeric_limits<std::uint64_t>::max()) {
        char digits[20];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(v)).ptr);
        return;
    }
    // Wider than 64 bits: one digit at a time.
    char digits[40];
    char* end = digits + sizeof digits;
    char* at = end;
    // Digits come out lowest first, so the buffer fills from its end backwards:
    // 18446744073709551616 stores its final 6 first and its leading 1 last. The largest 128-bit
    // value has 39 digits, which fits in 40.
    do {
        *--at = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    out.append(at, end);
}

// Every member but the first, ts_ms, which the head writes itself.
void append_key(std::string& out, std::string_view key) {
    // The key is copied without escaping, so it must be a plain name that needs none. The leading
    // comma relies on a member already being in `out`.
    out += ",\"";
    out += key;
    out += "\":";
}

void append_string_member(std::string& out, std::string_view key, std::string_view text) {
    append_key(out, key);
    nalvo::core::dump_string_append(out, text);
}

// With `bound`, params too large for a line a reader would take give their size and SHA-256 in
// their place, so whoever holds the call's arguments can still show which they were.
void append_params(std::string& out, const json& params, bool bound) {
    append_key(out, "params");
    // Marks where the value starts, after the key. The params are written straight into the line
    // and measured there, so the usual small value needs no second buffer.
    const std::size_t at = out.size();
    nalvo::core::dump_append(out, params);
    const std::size_t bytes = out.size() - at;
    // A value of exactly kMaxAuditParamsBytes is still kept whole.
    if (!bound || bytes <= kMaxAuditParamsBytes) return;
    detail::Sha256 digest;
    // The digest has to be taken before the resize below cuts this text away. It covers the params
    // as serialized here, which for an appended record means after redaction.
    digest.update(std::string_view(out).substr(at));
    const json reduced{{"bytes", bytes}, {"omitted", true}, {"sha256", digest.hex()}};
    out.resize(at);
    nalvo::core::dump_append(out, reduced);
}

// The line without its closing brace, so the hash member can follow.
std::string serialize_open(const AuditRecord& r) {
    std::string out;
    // A stored line must be reproduced byte for byte to check its hash. Params already reduced
    // when written are just a small object here, and reducing again by size could only make the
    // text differ from the line.
    detail::append_audit_head(out, r, detail::Params::AsTheyAre);
    detail::append_audit_chain(out, r.seq, r.prev);
    return out;
}

// ---- reading ------------------------------------------------------------------------------

namespace record = nalvo::core::json_record;
using record::field;
using record::optional_field;

// A record is an object only; every member is located first, so one given twice is refused.
struct RecordWording : sj::Wording {
    static constexpr record::Arrays kArrays = record::Arrays::None;
};

// An unsigned integer of any width the record allows; digits beyond 64 bits arrive as a
// floating-point token and are read back from their text.
Result<TsMs> read_ts(const sj::Value& v) {
    if (const auto* u = std::get_if<std::uint64_t>(&v.data)) return TsMs{*u};
    // A negative integer falls through to the type error at the end instead of wrapping to a huge
    // timestamp.
    if (const auto* i = std::get_if<std::int64_t>(&v.data); i && *i >= 0) return static_cast<TsMs>(*i);
    if (const auto* f = std::get_if<sj::Float>(&v.data)) {
        const std::string& t = f->text;
        // Only bare digits pass, so "1.0" and "1e3" are refused although they are floating-point
        // tokens too. 39 digits is the length of the largest 128-bit value, but not every 39-digit
        // number fits, hence the check in the loop.
        if (!t.empty() && t.size() <= 39 &&
            std::all_of(t.begin(), t.end(), nalvo::core::text::is_ascii_digit)) {
            TsMs out = 0;
            for (char c : t) {
                const TsMs next = out * 10 + static_cast<unsigned>(c - '0');
                // Unsigned arithmetic wraps on overflow, and dividing back by ten then no longer
                // gives `out`. For 340282366920938463463374607431768211456, which is 2^128, the
                // last step wraps to 0, and 0 / 10 differs from the 38 digits read so far.
                if (next / 10 != out)
                    return fail(nalvo::core::Code::InvalidInput,
                                "invalid value: " + sj::describe(v) + ", expected u128");
                out = next;
            }
            return out;
        }
    }
    return fail(nalvo::core::Code::InvalidInput, "invalid type: " + sj::describe(v) + ", expected u128");
}

Result<std::uint64_t> read_u64(const sj::Value& v) {
    return sj::read_integer<std::uint64_t>(v, "u64");
}

template <class T, auto Read>
Result<std::optional<T>> or_null(const sj::Value& v) {
    // A null counts as a successful read of an unset value, not as an error. The writer itself
    // stores an unset `ok` this way.
    if (v.is_null()) return std::optional<T>();
    auto r = Read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
}

Result<Risk> read_risk(const sj::Value& v) {
    auto text = sj::read_string(v);
    if (!text) return std::unexpected(text.error());
    auto risk = parse_risk(*text);
    if (!risk)
        return fail(nalvo::core::Code::InvalidInput,
                    "unknown variant `" + *text + "`, expected one of `safe`, `medium`, `high`");
    return *risk;
}

Result<Decision> read_decision(const sj::Value& v) {
    auto text = sj::read_string(v);
    if (!text) return std::unexpected(text.error());
    auto decision = parse_decision(*text);
    if (!decision)
        return fail(nalvo::core::Code::InvalidInput, "unknown variant `" + *text + "`, expected a decision");
    return *decision;
}

Result<ChecklistItem> read_checklist_item(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, ChecklistItem>, 2> kFields{
        field<&ChecklistItem::clause, &sj::read_string>("clause"),
        field<&ChecklistItem::checked, &sj::read_bool>("checked"),
    };
    return record::read_record<RecordWording>(v, "struct ChecklistItem", kFields);
}

Result<AuditRecord> read_audit_record(const sj::Value& v) {
    // The members from `ok` on are read as optional. That lets a record without seq, prev and hash
    // parse, which verify_audit_chain needs in order to count such lines as legacy.
    static constexpr std::array<record::Field<sj::Value, AuditRecord>, 12> kFields{
        field<&AuditRecord::ts_ms, &read_ts>("ts_ms"),
        field<&AuditRecord::tool, &sj::read_string>("tool"),
        field<&AuditRecord::params, &detail::to_json>("params"),
        field<&AuditRecord::risk, &read_risk>("risk"),
        field<&AuditRecord::decision, &read_decision>("decision"),
        optional_field<&AuditRecord::ok, &or_null<bool, &sj::read_bool>>("ok"),
        optional_field<&AuditRecord::actor, &sj::read_string_or_null>("actor"),
        optional_field<&AuditRecord::source, &sj::read_string_or_null>("source"),
        optional_field<
            &AuditRecord::checklist,
            &or_null<std::vector<ChecklistItem>, &sj::read_array_of<ChecklistItem, &read_checklist_item>>>(
            "checklist"),
        optional_field<&AuditRecord::seq, &or_null<std::uint64_t, &read_u64>>("seq"),
        optional_field<&AuditRecord::prev, &sj::read_string_or_null>("prev"),
        optional_field<&AuditRecord::hash, &sj::read_string_or_null>("hash"),
    };
    return record::read_record<RecordWording>(v, "struct AuditRecord", kFields);
}

Result<Anchor> read_anchor(const sj::Value& v) {
    static constexpr std::array<record::Field<sj::Value, Anchor>, 3> kFields{
        field<&Anchor::seq, &read_u64>("seq"),
        field<&Anchor::hash, &sj::read_string>("hash"),
        field<&Anchor::ts_ms, &read_ts>("ts_ms"),
    };
    return record::read_record<RecordWording>(v, "struct Anchor", kFields);
}

// Whether `line` is exactly the stored form of `record` with a hash that matches. The reader
// ignores members it does not know and the hash covers only the record's own, so a line holding
// any byte beyond them (a member added, a repeat, other spacing or escapes) is an altered one.
bool is_intact(std::string_view line, const AuditRecord& record) {
    // Requires record.hash to be set, since it is dereferenced below; verify_audit_chain checks
    // that first.
    std::string text = serialize_open(record);
    detail::Sha256 digest;
    digest.update(text);
    // The hash covers the record as if it were closed right after its chain members:
    // `{...,"seq":1}` is hashed, while `{...,"seq":1,"hash":"..."}` is stored. write_batch and
    // audit_record_hash feed the digest the same bytes, and the three must stay in step.
    digest.update("}");
    if (digest.hex() != *record.hash) return false;
    detail::append_audit_hash(text, *record.hash);
    // A matching hash is not enough. A line with `"actor":null` reads as having no actor and could
    // hash correctly, but the rebuilt text leaves the member out and so differs.
    return text == line;
}

constexpr nalvo::core::JsonLimits kLineLimits{.max_depth = sj::kMaxDepth, .max_bytes = kMaxAuditLineBytes};

}  // namespace

namespace detail {

namespace {
// Fetched once: an implicit fetch per digest costs about as much as hashing a short line.
const EVP_MD* sha256_algorithm() {
    // Initialised on first use, once even when several threads arrive together. A failed fetch
    // leaves null for good, which the Sha256 constructor turns into a fatal error.
    static const EVP_MD* const kAlgorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return kAlgorithm;
}
}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || !sha256_algorithm() || EVP_DigestInit_ex2(ctx_.get(), sha256_algorithm(), nullptr) != 1)
        nalvo::core::fatal("SHA-256 is not available");
}

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) nalvo::core::fatal("SHA-256 failed");
}

std::string Sha256::hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &length) != 1) nalvo::core::fatal("SHA-256 failed");
    return nalvo::core::codec::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// The order and spelling of the members are part of what is hashed, so changing either makes
// existing lines fail verification. A new member has to be optional and left out when unset to
// keep old records' text the same.
void append_audit_head(std::string& out, const AuditRecord& r, Params params) {
    out += "{\"ts_ms\":";
    append_u128(out, r.ts_ms);
    append_string_member(out, "tool", r.tool);
    append_params(out, r.params, params == Params::Bounded);
    append_string_member(out, "risk", risk_name(r.risk));
    append_string_member(out, "decision", decision_name(r.decision));
    append_key(out, "ok");
    // Unlike the optional members after it, `ok` is written even when unset, as null.
    out += r.ok ? (*r.ok ? "true" : "false") : "null";
    if (r.actor) append_string_member(out, "actor", *r.actor);
    if (r.source) append_string_member(out, "source", *r.source);
    // A checklist that is set but empty is written as [], distinct from an unset one, which leaves
    // no member at all.
    if (r.checklist) {
        append_key(out, "checklist");
        out += '[';
        for (std::size_t i = 0; i < r.checklist->size(); ++i) {
            const ChecklistItem& item = (*r.checklist)[i];
            out += i == 0 ? "{\"clause\":" : ",{\"clause\":";
            nalvo::core::dump_string_append(out, item.clause);
            out += item.checked ? ",\"checked\":true}" : ",\"checked\":false}";
        }
        out += ']';
    }
}

// The first record of a chain has seq 1 and no prev; later ones carry the hash of the record
// before them. These bytes belong to the hashed text, so they are added before the digest is
// finished.
void append_audit_chain(std::string& out, std::optional<std::uint64_t> seq,
                        const std::optional<std::string>& prev) {
    if (seq) {
        append_key(out, "seq");
        out += std::to_string(*seq);
    }
    if (prev) append_string_member(out, "prev", *prev);
}

void append_audit_hash(std::string& out, std::string_view hash) {
    append_string_member(out, "hash", hash);
    out += '}';
}

}  // namespace detail

std::string_view decision_name(Decision decision) {
    return kDecisionNames[static_cast<std::size_t>(decision)];
}

// The match is exact and case-sensitive. An unknown name gives nullopt, which read_decision
// reports as invalid input.
std::optional<Decision> parse_decision(std::string_view name) {
    for (std::size_t i = 0; i < kDecisionNames.size(); ++i) {
        if (kDecisionNames[i] == name) return static_cast<Decision>(i);
    }
    return std::nullopt;
}

json redact_audit_params(json params) {
    redact_in_place(params);
    return params;
}

TsMs system_now_ms() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // A clock set before the epoch gives 0, because converting a negative count to the unsigned
    // TsMs would give an enormous time.
    return ms < 0 ? TsMs{0} : static_cast<TsMs>(ms);
}

// Leaves seq, prev and hash unset: the chain position is known only once the log is locked.
// AuditLog::append works those out itself and does not use values set in the record.
AuditRecord new_audit_record(std::string tool, json params, Risk risk, Decision decision,
                             std::optional<bool> ok, TsMs ts_ms) {
    AuditRecord r;
    r.ts_ms = ts_ms;
    r.tool = std::move(tool);
    r.params = redact_audit_params(std::move(params));
    r.risk = risk;
    r.decision = decision;
    r.ok = ok;
    return r;
}

AuditRecord audit_record_with_origin(AuditRecord record, std::optional<std::string> actor,
                                     std::optional<std::string> source) {
    // An argument that is not given keeps what the record already has, so this cannot clear an
    // origin.
    if (actor) record.actor = std::move(actor);
    if (source) record.source = std::move(source);
    return record;
}

// Params are written at full size here, so for oversized ones the text differs from the line
// AuditLog::append stores, which holds their size and digest instead.
std::string serialize_audit_record(const AuditRecord& record) {
    std::string out = serialize_open(record);
    if (record.hash) {
        detail::append_audit_hash(out, *record.hash);
    } else {
        out += '}';
    }
    return out;
}

// Any hash already in the record is ignored, so this can be called before or after it is set.
std::string audit_record_hash(const AuditRecord& record) {
    detail::Sha256 digest;
    digest.update(serialize_open(record));
    digest.update("}");
    return digest.hex();
}

std::string serialize_anchor(const Anchor& anchor) {
    std::string out = "{\"seq\":" + std::to_string(anchor.seq) + ",\"hash\":";
    nalvo::core::dump_string_append(out, anchor.hash);
    out += ",\"ts_ms\":";
    append_u128(out, anchor.ts_ms);
    out += '}';
    return out;
}

// Checks form only. Whether the hash fits the content and the record follows its predecessor is
// left to verify_audit_chain.
Result<AuditRecord> parse_audit_record(std::string_view line) {
    auto doc = sj::parse(line, kLineLimits);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return read_audit_record(*doc);
}

Result<Anchor> parse_anchor(std::string_view line) {
    auto doc = sj::parse(line, kLineLimits);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return read_anchor(*doc);
}

// Start with `pos` at 0 and pass it back unchanged until nullopt. "a\n\nb\n" gives "a", "" and
// "b": blank lines are returned so callers can count them, but the final line feed adds no empty
// line. The views point into `text` and live no longer than it does.
std::optional<std::string_view> audit_lines_next(std::string_view text, std::size_t& pos) {
    if (pos >= text.size()) return std::nullopt;
    const std::size_t lf = text.find('\n', pos);
    std::string_view line;
    if (lf == std::string_view::npos) {
        line = text.substr(pos);
        pos = text.size();
    } else {
        line = text.substr(pos, lf - pos);
        pos = lf + 1;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Makes one pass over the log, following the chain up to the first broken line, then compares the
// anchors with the hashes gathered on the way. Line numbers start at 1 and include blank lines.
ChainCheck verify_audit_chain(std::string_view log_text, std::optional<std::string_view> anchor_text) {
    ChainCheck out;
    struct Link {
        std::uint64_t seq;
        std::string hash;
    };
    std::optional<Link> last;
    std::map<std::uint64_t, std::string> hash_by_seq;
    std::size_t pos = 0;
    std::uint64_t line_no = 0;
    while (auto line = audit_lines_next(log_text, pos)) {
        ++line_no;
        const bool blank = nalvo::core::unicode::trim(*line).empty();
        Result<AuditRecord> record = blank ? fail("blank") : parse_audit_record(*line);
        // Gathered before the chain checks, and also after a break, so anchors can be compared
        // with the whole log. If a seq occurs twice, the later line's hash replaces the earlier
        // one.
        if (anchor_text && record && record->seq && record->hash) hash_by_seq[*record->seq] = *record->hash;
        // Only the first break is reported; past it, lines are read just for the map above.
        if (out.broken_line || blank) continue;
        auto breaks = [&] { out.broken_line = line_no; };
        if (!record) {
            breaks();
            continue;
        }
        // Records without a hash are accepted only ahead of the chain. Once a chained record has
        // been seen, one without a hash is a break.
        if (!record->hash) {
            if (last) {
                breaks();
            } else {
                ++out.legacy;
            }
            continue;
        }
        // After a record with seq 7 and hash h, the next must have seq 8 and prev h. The
        // UINT64_MAX test keeps seq + 1 from wrapping to 0. The first chained record must have seq
        // 1 and no prev, even when legacy lines come before it.
        const bool linked = last ? (record->prev == last->hash && record->seq && last->seq != UINT64_MAX &&
                                    *record->seq == last->seq + 1)
                                 : (!record->prev && record->seq == 1u);
        if (!linked || !is_intact(*line, *record)) {
            breaks();
            continue;
        }
        ++out.verified;
        // seq can be dereferenced because `linked` is true only when it is set.
        last = Link{*record->seq, *record->hash};
    }
    if (anchor_text) {
        // Gives the counter a value to increment, and lets anchor text without a readable line
        // report 0.
        out.anchors_checked = 0;
        std::size_t apos = 0;
        while (auto line = audit_lines_next(*anchor_text, apos)) {
            auto anchor = parse_anchor(*line);
            // Lines that do not parse, such as one cut off in mid-write, are skipped and not
            // counted.
            if (!anchor) continue;
            ++*out.anchors_checked;
            if (out.anchor_mismatch_seq) continue;
            auto it = hash_by_seq.find(anchor->seq);
            // An anchor whose seq is absent from the log is a mismatch too. This shows a log cut
            // short: with records 1 to 3 left and an anchor for 4, the chain itself still verifies
            // but 4 is reported.
            if (it == hash_by_seq.end() || it->second != anchor->hash) out.anchor_mismatch_seq = anchor->seq;
        }
    }
    return out;
}

}  // namespace vqn::agent
