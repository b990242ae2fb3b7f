// The parse driver shared by the JSON layer's two builders (nlohmann's values and the strict
// tree): the size check, a depth guard in front of the builder, and every failure as a JsonError.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/unicode.hpp"

namespace nalvo::core::json_detail {

// Passes each SAX event on to `Builder` and stops the parse at the first array or object opened
// past `max_depth`: nothing deeper is ever read, let alone built, so neither the builder's stack nor
// the parser's grows with the text.
template <class Json, class Builder>
class DepthGuard {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    DepthGuard(Builder& builder, std::size_t max_depth) : builder_(builder), max_depth_(max_depth) {}

    bool null() { return builder_.null(); }
    bool boolean(bool v) { return builder_.boolean(v); }
    bool number_integer(number_integer_t v) { return builder_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return builder_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& text) { return builder_.number_float(v, text); }
    bool string(string_t& v) { return builder_.string(v); }
    bool binary(binary_t& v) { return builder_.binary(v); }
    bool start_object(std::size_t n) { return enter() && builder_.start_object(n); }
    bool key(string_t& k) { return builder_.key(k); }
    bool end_object() {
        --depth_;
        return builder_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && builder_.start_array(n); }
    bool end_array() {
        --depth_;
        return builder_.end_array();
    }
    bool parse_error(std::size_t read, const std::string&, const nlohmann::detail::exception& ex) {
        fault = JsonError{JsonFault::Syntax, ex.what()};
        fault_read = read;
        return false;
    }

    std::optional<JsonError> fault;
    // How many characters the parser had read when the syntax fault arose (0 for other faults).
    std::size_t fault_read = 0;

private:
    bool enter() {
        if (depth_ >= max_depth_) {
            fault = JsonError{JsonFault::TooDeep, fmt::format("nesting deeper than {} levels", max_depth_)};
            return false;
        }
        ++depth_;
        return true;
    }

    Builder& builder_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
};

// The fault of a raw NUL byte at `offset`, worded and placed as the parser places its own.
inline JsonError nul_fault(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is no line feed
    const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    return JsonError{JsonFault::Syntax,
                     fmt::format("[json.exception.parse_error.101] parse error at line {}, column {}: syntax "
                                 "error - a raw NUL byte (U+0000) is not allowed in JSON text",
                                 line, offset - line_start + 1)};
}

// The outcome of a parse of `text` that ended with `ok` and the guard's fault. nlohmann's lexer
// takes a raw NUL as the end of the input, so "{}\0<anything>" would pass as "{}" and what follows
// the NUL would never be read. No JSON text holds one (inside a string it must be escaped): the
// first raw NUL is a syntax fault at its place, unless the parse failed before reaching it.
template <class Guard>
std::optional<JsonError> outcome(std::string_view text, bool ok, const Guard& guard) {
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        const bool failed_before = guard.fault && guard.fault_read <= nul;
        if (!failed_before) return nul_fault(text, nul);
    }
    if (guard.fault) return guard.fault;
    if (!ok) return JsonError{JsonFault::Syntax, "syntax error"};
    return std::nullopt;
}

// Feeds the whole text to `sax` as events; the guard behind it holds the first fault.
template <class Json, class Sax, class Guard>
std::optional<JsonError> parse_events(std::string_view text, Sax& sax, Guard& guard) {
    bool ok = false;
    try {
        ok = Json::sax_parse(text, &sax, Json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        // Only a failed allocation gets here: every parse fault arrives through parse_error.
        if (!guard.fault) guard.fault = JsonError{JsonFault::Syntax, e.what()};
    }
    return outcome(text, ok, guard);
}

inline std::optional<JsonError> size_fault(std::string_view text, const JsonLimits& limits) {
    if (text.size() <= limits.max_bytes) return std::nullopt;
    return JsonError{JsonFault::TooLarge, fmt::format("document larger than {} bytes", limits.max_bytes)};
}

// A reader of well-formed JSON text that hands `sax` the events nlohmann's parser would, in the
// same order and with the same values, with `*reached` where nlohmann's lexer would have read to at
// each (just past the token; one character further after a number, which the lexer ends by looking
// at the character after it), many times faster than that lexer, which takes one character at a
// time through its input and keeps a copy of each. It reads only what it reads exactly as
// nlohmann does and declines everything else with false: every fault, a number with a fraction or
// an exponent (nlohmann converts those in the process's locale) or of more than 18 digits, a
// byte-order mark, a raw NUL, an event its handler refused. A declined text is parsed again by
// nlohmann's parser, which gives its answer and its fault's own text and place.
template <class Json, class Sax>
class FastReader {
public:
    FastReader(std::string_view text, Sax& sax, const char** reached)
        : text_(text), p_(text.data()), end_(text.data() + text.size()), sax_(sax), reached_(reached) {}

    [[nodiscard]] bool run() {
        if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xEF) return false;
        std::string open;  // 'o' or 'a' for each container open, innermost last
        for (;;) {
            // A value begins.
            skip_white();
            if (p_ == end_) return false;
            switch (*p_) {
                case '{':
                    mark(++p_);
                    if (!sax_.start_object(static_cast<std::size_t>(-1))) return false;
                    skip_white();
                    if (p_ != end_ && *p_ == '}') {
                        mark(++p_);
                        if (!sax_.end_object()) return false;
                        break;
                    }
                    open += 'o';
                    if (!key()) return false;
                    continue;
                case '[':
                    mark(++p_);
                    if (!sax_.start_array(static_cast<std::size_t>(-1))) return false;
                    skip_white();
                    if (p_ != end_ && *p_ == ']') {
                        mark(++p_);
                        if (!sax_.end_array()) return false;
                        break;
                    }
                    open += 'a';
                    continue;
                case '"':
                    if (!string() || !sax_.string(buffer_)) return false;
                    break;
                case 't':
                    if (!literal("true") || !sax_.boolean(true)) return false;
                    break;
                case 'f':
                    if (!literal("false") || !sax_.boolean(false)) return false;
                    break;
                case 'n':
                    if (!literal("null") || !sax_.null()) return false;
                    break;
                default:
                    if (!number()) return false;
                    break;
            }
            // A value ended: what follows it in its container, or the end of the text.
            for (;;) {
                skip_white();
                if (open.empty()) return p_ == end_;
                if (p_ == end_) return false;
                const bool in_object = open.back() == 'o';
                if (*p_ == ',') {
                    ++p_;
                    if (in_object && !key()) return false;
                    break;
                }
                if (*p_ != (in_object ? '}' : ']')) return false;
                mark(++p_);
                open.pop_back();
                if (!(in_object ? sax_.end_object() : sax_.end_array())) return false;
            }
        }
    }

private:
    using string_t = typename Json::string_t;

    void mark(const char* at) { *reached_ = at; }

    void skip_white() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // A member's name and the colon after it.
    bool key() {
        skip_white();
        if (p_ == end_ || *p_ != '"' || !string() || !sax_.key(buffer_)) return false;
        skip_white();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        mark(p_);
        return true;
    }

    // An integer of at most 18 digits, which fits both of nlohmann's integer types.
    bool number() {
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        const char* digits = p_;
        std::uint64_t magnitude = 0;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
            magnitude = magnitude * 10 + static_cast<unsigned>(*p_++ - '0');
        const std::size_t count = static_cast<std::size_t>(p_ - digits);
        if (count == 0 || count > 18 || (*digits == '0' && count > 1)) return false;
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        mark(p_ == end_ ? p_ : p_ + 1);
        if (negative) return sax_.number_integer(-static_cast<std::int64_t>(magnitude));
        return sax_.number_unsigned(magnitude);
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u"; -1 when they are not.
    int code_unit() {
        if (end_ - p_ < 4) return -1;
        int unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex(*p_++);
            if (digit < 0) return -1;
            unit = unit * 16 + digit;
        }
        return unit;
    }

    // The escape after a backslash, decoded into the buffer.
    bool escape() {
        if (p_ == end_) return false;
        switch (*p_++) {
            case '"':
                buffer_ += '"';
                return true;
            case '\\':
                buffer_ += '\\';
                return true;
            case '/':
                buffer_ += '/';
                return true;
            case 'b':
                buffer_ += '\b';
                return true;
            case 'f':
                buffer_ += '\f';
                return true;
            case 'n':
                buffer_ += '\n';
                return true;
            case 'r':
                buffer_ += '\r';
                return true;
            case 't':
                buffer_ += '\t';
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        const int first = code_unit();
        if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return false;
        if (first < 0xD800 || first > 0xDBFF) {
            unicode::append_utf8(buffer_, static_cast<char32_t>(first));
            return true;
        }
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
        p_ += 2;
        const int second = code_unit();
        if (second < 0xDC00 || second > 0xDFFF) return false;
        unicode::append_utf8(buffer_,
                             static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)));
        return true;
    }

    // The length of the well-formed UTF-8 sequence at p_ (its first byte 0x80 or above), or 0. A
    // U+FFFD written out is well-formed.
    std::size_t sequence() const {
        const auto at = static_cast<std::size_t>(p_ - text_.data());
        std::size_t next = at;
        if (unicode::next_scalar(text_, next) == unicode::kReplacement &&
            text_.substr(at, next - at) != "\xEF\xBF\xBD")
            return 0;
        return next - at;
    }

    // The string at p_ (its opening quote) into the buffer, p_ past its closing quote.
    bool string() {
        buffer_.clear();
        ++p_;
        for (;;) {
            const char* run = p_;
            while (p_ != end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
                ++p_;
            }
            buffer_.append(run, p_);
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                mark(++p_);
                return true;
            }
            if (c == '\\') {
                ++p_;
                if (!escape()) return false;
            } else if (c >= 0x80) {
                const std::size_t n = sequence();
                if (n == 0) return false;
                buffer_.append(p_, n);
                p_ += n;
            } else {
                return false;  // a control character
            }
        }
    }

    std::string_view text_;
    const char* p_;
    const char* end_;
    Sax& sax_;
    const char** reached_;
    string_t buffer_;
};

// A pointer into the text that records, in `*reached`, how far the parser has read: what a SAX
// event sees there is the offset just past the token it reports (or one character further, where
// the lexer had to look ahead).
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator() = default;
    CountingIterator(const char* p, const char** reached) : p_(p), reached_(reached) {}
    reference operator*() const { return *p_; }
    CountingIterator& operator++() {
        ++p_;
        if (reached_) *reached_ = p_;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

private:
    const char* p_ = nullptr;
    const char** reached_ = nullptr;
};

// run_sax, with `*reached` following the parser through the text.
template <class Json, class Builder>
std::optional<JsonError> run_sax_counting(std::string_view text, const JsonLimits& limits, Builder& builder,
                                          const char** reached) {
    if (auto fault = size_fault(text, limits)) return fault;
    DepthGuard<Json, Builder> guard(builder, limits.max_depth);
    *reached = text.data();
    bool ok = false;
    try {
        ok = Json::sax_parse(CountingIterator(text.data(), reached),
                             CountingIterator(text.data() + text.size(), nullptr), &guard,
                             Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::exception& e) {
        if (!guard.fault) guard.fault = JsonError{JsonFault::Syntax, e.what()};
    }
    return outcome(text, ok, guard);
}

// A parse of the whole text into `builder` by the fast reader, with `*reached` following it: true
// when it read the text whole, false when it declined it (what it built then is to be dropped).
template <class Json, class Builder>
bool run_fast_counting(std::string_view text, const JsonLimits& limits, Builder& builder,
                       const char** reached) {
    if (size_fault(text, limits)) return false;
    using Guard = DepthGuard<Json, Builder>;
    Guard guard(builder, limits.max_depth);
    *reached = text.data();
    try {
        return FastReader<Json, Guard>(text, guard, reached).run();
    } catch (const std::exception&) {
        return false;  // a failed allocation: the full parse meets it again and reports it
    }
}

// Runs one parse of the whole text into `builder`; nothing when it succeeded.
template <class Json, class Builder>
std::optional<JsonError> run_sax(std::string_view text, const JsonLimits& limits, Builder& builder) {
    if (auto fault = size_fault(text, limits)) return fault;
    DepthGuard<Json, Builder> guard(builder, limits.max_depth);
    return parse_events<Json>(text, guard, guard);
}

}  // namespace nalvo::core::json_detail
