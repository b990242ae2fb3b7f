// A shorthand for decoding one field of a record with the strict reader: on failure the error is
// returned prefixed with the field's name, so it says where in the document the fault is.
#pragma once

#include "core/strict_json.hpp"

#define READ_FIELD(dst, field, expr)                                                                         \
    do {                                                                                                     \
        auto read_field_result_ = (expr);                                                                    \
        if (!read_field_result_)                                                                             \
            return std::unexpected(::nalvo::core::strict_json::in_field(field, read_field_result_.error())); \
        dst = std::move(*read_field_result_);                                                                \
    } while (0)
