# What a Debian package is expected to bring besides its programs: manual
# pages for tavictl(1), tavivpn(1) and tavitunnel(8), bash completion for
# tavictl and the application's AppStream entry. The man pages and the
# AppStream release are written from docs/man/*.in and the .in entry with the
# project's version and the date of the newest Debian changelog entry, then
# the pages are compressed (gzip -n: the same bytes every build).

# "Mon, 01 Dec 2025 12:00:00 +0300" in the changelog's newest trailer line.
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/debian/changelog" tavi_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT tavi_trailer MATCHES ", ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/debian/changelog: no date in its newest entry")
endif()
set(tavi_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND tavi_months "${CMAKE_MATCH_2}" tavi_month)
math(EXPR tavi_month "${tavi_month} + 1")
if(tavi_month LESS 10)
  set(tavi_month "0${tavi_month}")
endif()
set(TAVI_RELEASE_DATE "${CMAKE_MATCH_3}-${tavi_month}-${CMAKE_MATCH_1}")

set(tavi_man_sources "${PROJECT_SOURCE_DIR}/docs/man")
set(tavi_man_pages)
foreach(page tavictl.1 tavivpn.1 tavitunnel.8)
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section "${page}")
  set(roff "${CMAKE_CURRENT_BINARY_DIR}/man/${page}")
  configure_file("${tavi_man_sources}/${page}.in" "${roff}" @ONLY)
  add_custom_command(OUTPUT "${roff}.gz"
    COMMAND gzip -9n -c "${roff}" > "${roff}.gz"
    DEPENDS "${roff}"
    COMMENT "Compressing the manual page ${page}")
  list(APPEND tavi_man_pages "${roff}.gz")
  install(FILES "${roff}.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${section}")
endforeach()
add_custom_target(tavi_man_pages ALL DEPENDS ${tavi_man_pages})

install(FILES "${CMAKE_CURRENT_LIST_DIR}/completion/tavictl.bash"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME tavictl)

set(tavi_metainfo "${CMAKE_CURRENT_BINARY_DIR}/ru.tavivpn.tavivpn.metainfo.xml")
configure_file("${CMAKE_CURRENT_LIST_DIR}/ru.tavivpn.tavivpn.metainfo.xml.in" "${tavi_metainfo}" @ONLY)
install(FILES "${tavi_metainfo}" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
