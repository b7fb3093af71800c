# Script mode: writes OUT, a C++ source that carries the bytes of IN (an empty IN, or none, carries
# nothing) and defines std::string_view talmo::embedded::SYMBOL(). The bytes are included by the
# assembler, which is quick for large files; the file's SHA-256 is written into the source so that
# a compiler cache sees a new object whenever the bytes change.
if(IN AND EXISTS "${IN}")
  file(SIZE "${IN}" size)
  file(SHA256 "${IN}" hash)
else()
  set(size 0)
  set(hash "none")
endif()
set(body "// Generated: ${SYMBOL}, ${size} bytes, sha256 ${hash}.\n#include <string_view>\n\n")
if(size GREATER 0)
  string(APPEND body
    "asm(\".pushsection .rodata.talmo_${SYMBOL},\\\"a\\\",@progbits\\n\"\n"
    "    \".balign 16\\n\"\n"
    "    \"talmo_${SYMBOL}_begin:\\n\"\n"
    "    \".incbin \\\"${IN}\\\"\\n\"\n"
    "    \"talmo_${SYMBOL}_end:\\n\"\n"
    "    \".popsection\\n\");\n\n"
    "extern \"C\" const char talmo_${SYMBOL}_begin[];\n"
    "extern \"C\" const char talmo_${SYMBOL}_end[];\n\n"
    "namespace talmo::embedded {\n"
    "std::string_view ${SYMBOL}() {\n"
    "  return std::string_view(talmo_${SYMBOL}_begin, static_cast<size_t>(talmo_${SYMBOL}_end - talmo_${SYMBOL}_begin));\n"
    "}\n"
    "}  // namespace talmo::embedded\n")
else()
  string(APPEND body "namespace talmo::embedded {\nstd::string_view ${SYMBOL}() { return {}; }\n}  // namespace talmo::embedded\n")
endif()
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
