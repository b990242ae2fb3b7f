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

// Runs one parse of the whole text into `builder`; nothing when it succeeded.
template <class Json, class Builder>
std::optional<JsonError> run_sax(std::string_view text, const JsonLimits& limits, Builder& builder) {
    if (auto fault = size_fault(text, limits)) return fault;
    DepthGuard<Json, Builder> guard(builder, limits.max_depth);
    return parse_events<Json>(text, guard, guard);
}

}  // namespace nalvo::core::json_detail
