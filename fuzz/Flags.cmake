# Compiler flags of the fuzz build (KELM_FUZZ=ON): every library gets libFuzzer's coverage
# instrumentation with ASan and UBSan; the fuzz targets themselves link the fuzzer runtime
# (fuzz/CMakeLists.txt). Needs clang 16 or later: clang 14 cannot compile libstdc++ 12's
# <expected>, and libstdc++ shows <expected> only to a compiler that announces C++20
# concepts, which clang 16 does not yet do on its own.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "KELM_FUZZ needs clang++ 16 or later (e.g. -DCMAKE_CXX_COMPILER=clang++-16)")
endif()
if(NOT KELM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KELM_FUZZ brings its own sanitizers; leave KELM_SANITIZE empty")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                    -fno-omit-frame-pointer -D__cpp_concepts=202002L -Wno-macro-redefined
                    -Wno-unknown-warning-option)
add_link_options(-fsanitize=address,undefined)
