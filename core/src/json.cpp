// The JSON layer: a value builder behind the depth guard, the one writer, and the loose look-ups.
#include "core/json.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

#include "core/unicode.hpp"
#include "json_sax.hpp"

namespace nalvo::core {
namespace {

// Builds a nlohmann value from SAX events without recursion: every open array or object is a
// pointer on `open_`. A member given twice is assigned again, so the last value stays.
template <class Json>
class ValueBuilder {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t&) { return false; }  // JSON text has none
    bool start_object(std::size_t) {
        open_.push_back(place(Json(Json::value_t::object)));
        return true;
    }
    bool key(string_t& k) {
        member_ = &(*open_.back())[std::move(k)];
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open_.push_back(place(Json(Json::value_t::array)));
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    Json take() { return std::move(root_); }

private:
    // Puts a value where the innermost open container expects it. A container's own address stays
    // valid while it is open: nothing is added to its parent until it is closed.
    Json* place(Json v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& top = *open_.back();
        if (top.is_array()) {
            auto& elements = top.template get_ref<typename Json::array_t&>();
            elements.push_back(std::move(v));
            return &elements.back();
        }
        *member_ = std::move(v);
        return member_;
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }

    Json root_;
    std::vector<Json*> open_;
    Json* member_ = nullptr;
};

// In front of the depth guard: the top-level member `member` gets a depth limit of its own.
// Containers nested past it, and everything inside them, are read but passed on to nobody, so any
// depth costs neither stack nor memory; the parser itself keeps one bit per open level.
template <class Next>
class MemberDepthFront {
public:
    using Json = nlohmann::json;

    MemberDepthFront(Next& next, std::string_view member, std::size_t max_depth)
        : next_(next), member_(member), max_depth_(max_depth) {}

    bool null() { return skipping_ > 0 || next_.null(); }
    bool boolean(bool v) { return skipping_ > 0 || next_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return skipping_ > 0 || next_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return skipping_ > 0 || next_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& text) {
        return skipping_ > 0 || next_.number_float(v, text);
    }
    bool string(Json::string_t& v) { return skipping_ > 0 || next_.string(v); }
    bool binary(Json::binary_t& v) { return skipping_ > 0 || next_.binary(v); }
    bool key(Json::string_t& k) {
        if (skipping_ > 0) return true;
        if (depth_ == 1) in_member_ = k == member_;
        return next_.key(k);
    }
    bool start_object(std::size_t n) { return open() || next_.start_object(n); }
    bool start_array(std::size_t n) { return open() || next_.start_array(n); }
    bool end_object() { return close() || next_.end_object(); }
    bool end_array() { return close() || next_.end_array(); }
    bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& ex) {
        return next_.parse_error(at, token, ex);
    }

    bool member_too_deep = false;

private:
    // True when the container is skipped; otherwise it goes on to the next layer.
    bool open() {
        if (skipping_ > 0 || (in_member_ && depth_ > max_depth_)) {
            ++skipping_;
            member_too_deep = true;
            return true;
        }
        ++depth_;
        return false;
    }
    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        --depth_;
        return false;
    }

    Next& next_;
    std::string_view member_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;     // containers open and passed on; the top-level object is 1
    std::size_t skipping_ = 0;  // containers open and skipped
    bool in_member_ = false;
};

// In front of the depth guard: only the top-level value and its scalar members or elements go on;
// every container inside it is read and checked but passed on to nobody.
template <class Next>
class ShallowFront {
public:
    using Json = nlohmann::json;

    explicit ShallowFront(Next& next) : next_(next) {}

    bool null() { return skipping_ > 0 || next_.null(); }
    bool boolean(bool v) { return skipping_ > 0 || next_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return skipping_ > 0 || next_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return skipping_ > 0 || next_.number_unsigned(v); }
    bool number_float(Json::number_float_t v, const Json::string_t& text) {
        return skipping_ > 0 || next_.number_float(v, text);
    }
    bool string(Json::string_t& v) { return skipping_ > 0 || next_.string(v); }
    bool binary(Json::binary_t& v) { return skipping_ > 0 || next_.binary(v); }
    bool key(Json::string_t& k) { return skipping_ > 0 || next_.key(k); }
    bool start_object(std::size_t n) { return open() || next_.start_object(n); }
    bool start_array(std::size_t n) { return open() || next_.start_array(n); }
    bool end_object() { return close() || next_.end_object(); }
    bool end_array() { return close() || next_.end_array(); }
    bool parse_error(std::size_t at, const std::string& token, const nlohmann::detail::exception& ex) {
        return next_.parse_error(at, token, ex);
    }

private:
    bool open() {
        if (skipping_ > 0 || top_open_) {
            ++skipping_;
            return true;
        }
        top_open_ = true;
        return false;
    }
    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        return false;
    }

    Next& next_;
    bool top_open_ = false;
    std::size_t skipping_ = 0;
};

template <class Json>
std::string dump_replacing(const Json& value, int indent) {
    return value.dump(indent, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

const nlohmann::json kSharedNull = nullptr;

// Whether any of the eight bytes in `block` is a control character, a quote, a backslash or not
// ASCII: the bytes a string cannot be copied over as they are.
bool needs_care(std::uint64_t block) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHigh = 0x8080808080808080u;
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t below_space = (block - 0x20 * kOnes) & ~block & kHigh;
    return ((block & kHigh) | below_space | has_zero(block ^ ('"' * kOnes)) |
            has_zero(block ^ ('\\' * kOnes))) != 0;
}

// How many bytes from the start of `text` can be copied as they are, looked at a block at a time
// (sixteen with SSE2, eight otherwise) up to the block that holds the first byte that cannot.
std::size_t plain_run(std::string_view text) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; text.size() - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        // Signed, bytes from 0x80 on are below the space too: not ASCII needs care as well.
        const __m128i care = _mm_or_si128(
            _mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (const int mask = _mm_movemask_epi8(care); mask != 0)
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; text.size() - i >= 8; i += 8) {
        std::uint64_t block;
        std::memcpy(&block, text.data() + i, sizeof block);
        if (needs_care(block)) break;
    }
    return i;
}

// The escape dump writes for an ASCII byte that cannot stand as it is.
void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\r':
            out += "\\r";
            return;
        default: {
            constexpr char kHex[] = "0123456789abcdef";
            const char text[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(text, sizeof text);
        }
    }
}

// The quoted form of `text` when it is well-formed UTF-8, false (and `out` as it was) otherwise:
// only the writer with the replacing handler knows how many U+FFFD an ill-formed run becomes.
bool append_well_formed_string(std::string& out, std::string_view text) {
    const std::size_t start = out.size();
    out.reserve(start + text.size() + 2);
    out += '"';
    std::size_t copied = 0;  // text before this index is in `out`
    std::size_t i = 0;
    while (true) {
        i += plain_run(text.substr(i));
        if (i >= text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t next = i;
            if (unicode::next_scalar(text, next) == unicode::kReplacement &&
                text.substr(i, next - i) != "\xEF\xBF\xBD") {
                out.resize(start);
                return false;
            }
            i = next;
        } else if (c < 0x20 || c == '"' || c == '\\') {
            out.append(text, copied, i - copied);
            append_escape(out, c);
            copied = ++i;
        } else {
            ++i;
        }
    }
    out.append(text, copied, text.size() - copied);
    out += '"';
    return true;
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace

template <class Json>
JsonResult<Json> parse_untrusted(std::string_view text, const JsonLimits& limits) {
    ValueBuilder<Json> builder;
    if (auto fault = json_detail::run_sax<Json>(text, limits, builder))
        return std::unexpected(std::move(*fault));
    return builder.take();
}

template JsonResult<nlohmann::json> parse_untrusted(std::string_view, const JsonLimits&);
template JsonResult<nlohmann::ordered_json> parse_untrusted(std::string_view, const JsonLimits&);

JsonResult<JsonWithMemberLimit> parse_untrusted_with_member_limit(std::string_view text,
                                                                  const JsonLimits& limits,
                                                                  std::string_view member,
                                                                  std::size_t member_max_depth) {
    if (auto fault = json_detail::size_fault(text, limits)) return std::unexpected(std::move(*fault));
    using Builder = ValueBuilder<nlohmann::json>;
    using Guard = json_detail::DepthGuard<nlohmann::json, Builder>;
    Builder builder;
    Guard guard(builder, limits.max_depth);
    MemberDepthFront<Guard> front(guard, member, member_max_depth);
    if (auto fault = json_detail::parse_events<nlohmann::json>(text, front, guard))
        return std::unexpected(std::move(*fault));
    JsonWithMemberLimit out{builder.take(), front.member_too_deep};
    // What was built of a member too deep is a torso without its deepest parts: it goes.
    if (out.member_too_deep && out.value.is_object()) out.value.erase(std::string(member));
    return out;
}

JsonResult<nlohmann::json> parse_untrusted_shallow(std::string_view text, const JsonLimits& limits) {
    if (auto fault = json_detail::size_fault(text, limits)) return std::unexpected(std::move(*fault));
    using Builder = ValueBuilder<nlohmann::json>;
    using Guard = json_detail::DepthGuard<nlohmann::json, Builder>;
    Builder builder;
    Guard guard(builder, limits.max_depth);
    ShallowFront<Guard> front(guard);
    if (auto fault = json_detail::parse_events<nlohmann::json>(text, front, guard))
        return std::unexpected(std::move(*fault));
    return builder.take();
}

std::string dump(const nlohmann::json& value, int indent) {
    return dump_replacing(value, indent);
}

std::string dump(const nlohmann::ordered_json& value, int indent) {
    return dump_replacing(value, indent);
}

void dump_string_append(std::string& out, std::string_view text) {
    if (!append_well_formed_string(out, text)) out += dump_replacing(nlohmann::json(text), -1);
}

void dump_append(std::string& out, const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
            out += "null";
            return;
        case Type::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Type::number_integer:
            append_integer(out, value.get<std::int64_t>());
            return;
        case Type::number_unsigned:
            append_integer(out, value.get<std::uint64_t>());
            return;
        case Type::string:
            dump_string_append(out, value.get_ref<const std::string&>());
            return;
        case Type::array: {
            out += '[';
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ',';
                first = false;
                dump_append(out, item);
            }
            out += ']';
            return;
        }
        case Type::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out += ',';
                first = false;
                dump_string_append(out, key);
                out += ':';
                dump_append(out, item);
            }
            out += '}';
            return;
        }
        default:
            // Floating-point numbers (their shortest round-trip form) and the rest: the writer's own.
            out += dump_replacing(value, -1);
    }
}

const nlohmann::json& json_get(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return kSharedNull;
    const auto it = value.find(key);
    return it == value.end() ? kSharedNull : *it;
}

const std::string* json_text(const nlohmann::json& value) {
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

std::optional<std::uint64_t> json_unsigned(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

bool json_true(const nlohmann::json& value) {
    return value.is_boolean() && value.get<bool>();
}

}  // namespace nalvo::core
