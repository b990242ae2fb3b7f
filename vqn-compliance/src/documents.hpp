// The embedded bytes of the standard's two documents (generated at build time from data/).
#pragma once

#include <string_view>

namespace vqn::compliance::detail {

std::string_view kb_document_bytes();
std::string_view index_document_bytes();

}  // namespace vqn::compliance::detail
