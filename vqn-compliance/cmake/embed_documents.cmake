# Writes OUT, a C++ source that holds the bytes of KB and INDEX as arrays. Run with cmake -P.
function(embed_array var file out_var)
  file(READ ${file} hex HEX)
  file(SIZE ${file} size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Break the initializer into lines of 32 bytes so the file stays readable by tools.
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
  set(${out_var} "constexpr char ${var}[] = {\n${bytes}\n'\\0'};\nconstexpr std::size_t ${var}_size = ${size};\n" PARENT_SCOPE)
endfunction()

embed_array(kKbBytes ${KB} kb_src)
embed_array(kIndexBytes ${INDEX} index_src)
set(content "// Generated from data/tcvn14423-kb.json and data/tcvn14423-index.json; do not edit.
#include <cstddef>
#include <string_view>

namespace vqn::compliance::detail {
namespace {
${kb_src}
${index_src}
}  // namespace

std::string_view kb_document_bytes() { return {kKbBytes, kKbBytes_size}; }
std::string_view index_document_bytes() { return {kIndexBytes, kIndexBytes_size}; }

}  // namespace vqn::compliance::detail
")
file(WRITE ${OUT} "${content}")
