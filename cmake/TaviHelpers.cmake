# Small helpers shared by every folder's CMakeLists.txt.

# tavi_copy_bundle(<target>): puts the core's resource bundle beside the
# target's binary, so the lookup's "executable's own folder" step finds it.
function(tavi_copy_bundle target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${TAVI_BUNDLE_SOURCE}"
            "$<TARGET_FILE_DIR:${target}>/TaviCore_TaviCore.bundle"
    VERBATIM)
endfunction()

# tavi_require_link_targets(<consumer> <libs...>): each plain name among
# <libs> (not Namespace::Target, not a flag or path, not the system's dl) must
# be a target of this build once every folder is read. Checked at the end of
# the configure step, so the order of folders does not matter; a library that
# was renamed or removed is then a configure error, not a link line that
# names a missing file.
function(tavi_require_link_targets consumer)
  set(names)
  foreach(lib ${ARGN})
    if(lib MATCHES "^[A-Za-z][A-Za-z0-9_]*$" AND NOT lib IN_LIST CMAKE_DL_LIBS)
      list(APPEND names ${lib})
    endif()
  endforeach()
  if(names)
    # A deferred call reads its arguments when it runs: write them in now.
    string(REPLACE ";" " " names "${names}")
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY \"${PROJECT_SOURCE_DIR}\" CALL tavi_check_link_targets ${consumer} ${names})")
  endif()
endfunction()

function(tavi_check_link_targets consumer)
  foreach(name ${ARGN})
    if(NOT TARGET ${name})
      message(SEND_ERROR "${consumer} links ${name}, which is no target of this build")
    endif()
  endforeach()
endfunction()

# tavi_add_test(NAME <name> LABELS <labels...> SOURCES <files...> LIBS <libs...>
#               [ENVIRONMENT <k=v...>] [TIMEOUT <s>] [PREFIX <cmd...>])
# A GoogleTest executable registered as one ctest entry with the given labels.
function(tavi_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS;ENVIRONMENT;PREFIX" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  tavi_require_link_targets(${T_NAME} ${T_LIBS})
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
