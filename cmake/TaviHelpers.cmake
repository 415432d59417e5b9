# Small helpers shared by every folder's CMakeLists.txt.

# tavi_copy_bundle(<target>): puts the core's resource bundle beside the
# target's binary, so the lookup's "executable's own folder" step finds it.
function(tavi_copy_bundle target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${TAVI_BUNDLE_SOURCE}"
            "$<TARGET_FILE_DIR:${target}>/TaviCore_TaviCore.bundle"
    VERBATIM)
endfunction()

# tavi_add_test(NAME <name> LABELS <labels...> SOURCES <files...> LIBS <libs...>
#               [ENVIRONMENT <k=v...>] [TIMEOUT <s>] [PREFIX <cmd...>])
# A GoogleTest executable registered as one ctest entry with the given labels.
function(tavi_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS;ENVIRONMENT;PREFIX" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tavi_copy_bundle(${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_PREFIX} $<TARGET_FILE:${T_NAME}>)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()
