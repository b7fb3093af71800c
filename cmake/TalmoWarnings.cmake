# Warnings every target of ours is built with.
# -Wno-restrict: g++ 12 reports false overlaps inside std::string concatenation at -O2.
function(talmo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
endfunction()
