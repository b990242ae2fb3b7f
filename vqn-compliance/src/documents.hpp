// The embedded bytes of the standard's two documents (generated at build time from data/).
#pragma once

#include <string_view>

#include "core/strict_json.hpp"

namespace vqn::compliance::detail {

// The documents are the build's own input and may be replaced by the official texts, which are
// longer than the embedded wording: as large as any answer the system reads, but no deeper.
inline constexpr nalvo::core::JsonLimits kDocumentLimits{.max_depth = nalvo::core::strict_json::kMaxDepth,
                                                         .max_bytes = 64u << 20};

std::string_view kb_document_bytes();
std::string_view index_document_bytes();

}  // namespace vqn::compliance::detail
