# Compile flags of the libFuzzer build (TAVI_FUZZ=ON), included by the top
# CMakeLists.txt before any library is defined: every library gets coverage
# instrumentation and the sanitizers, the fuzz targets alone link libFuzzer's
# main (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "TAVI_FUZZ needs clang (libFuzzer); configure with CMAKE_CXX_COMPILER=clang++-16")
endif()
if(TAVI_SANITIZE)
  message(FATAL_ERROR "TAVI_FUZZ brings its own sanitizers; leave TAVI_SANITIZE off")
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)

# libstdc++ 12 offers <expected> only when __cpp_concepts >= 202002L. Clang 16
# implements what <expected> needs (conditionally trivial special members)
# but still reports 201907L, so the macro is raised for this build alone,
# and only if <expected> does not compile without it.
include(CheckCXXSourceCompiles)
set(tavi_expected_probe [=[
#include <expected>
#include <string>
int main() {
  std::expected<std::string, int> e = std::unexpected(3);
  return e ? 1 : e.error() - 3;
}
]=])
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("${tavi_expected_probe}" TAVI_EXPECTED_AS_IS)
if(NOT TAVI_EXPECTED_AS_IS)
  set(CMAKE_REQUIRED_FLAGS "-std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined")
  check_cxx_source_compiles("${tavi_expected_probe}" TAVI_EXPECTED_WITH_CONCEPTS_2020)
  if(NOT TAVI_EXPECTED_WITH_CONCEPTS_2020)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot compile <expected> with this standard library")
  endif()
  add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L;-Wno-macro-redefined>")
endif()
unset(CMAKE_REQUIRED_FLAGS)
