# Where updates come from: the package adds the product's apt repository to
# apt's sources (/etc/apt/sources.list.d/tavivpn.sources, deb822, a
# configuration file) with the repository's public key as its only signer
# (/usr/share/keyrings/tavivpn-archive-keyring.asc). scripts/repo builds such
# a repository (suite stable, component main).
set(TAVI_APT_REPOSITORY "" CACHE STRING
    "apt repository the package adds to apt's sources (empty: https://<TAVI_API_HOST>/apt)")
set(TAVI_APT_SIGNING_KEY "" CACHE FILEPATH
    "ASCII-armoured OpenPGP public key that signs that repository (empty in a tree with tests: a throw-away test key made in the build tree)")

if(TAVI_APT_REPOSITORY STREQUAL "")
  set(TAVI_APT_REPOSITORY_EFFECTIVE "https://${TAVI_API_HOST}/apt")
else()
  set(TAVI_APT_REPOSITORY_EFFECTIVE "${TAVI_APT_REPOSITORY}")
endif()

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE TAVI_DEB_ARCHITECTURE
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE tavi_dpkg_status ERROR_QUIET)
if(NOT tavi_dpkg_status EQUAL 0)
  set(TAVI_DEB_ARCHITECTURE amd64)
  message(STATUS "dpkg is not here to name this machine's architecture: the Debian package is built for amd64")
endif()

set(tavi_apt_sources "${CMAKE_CURRENT_BINARY_DIR}/apt/tavivpn.sources")
configure_file("${CMAKE_CURRENT_LIST_DIR}/apt/tavivpn.sources.in" "${tavi_apt_sources}" @ONLY)

# The key: the one named, or in a test tree a key pair made once in the
# build tree (its secret half signs the tests' repositories and stays there).
set(tavi_apt_key "${TAVI_APT_SIGNING_KEY}")
if(tavi_apt_key STREQUAL "" AND BUILD_TESTING)
  set(TAVI_APT_TEST_KEY_DIR "${CMAKE_BINARY_DIR}/apt-test-key")
  set(tavi_apt_key "${TAVI_APT_TEST_KEY_DIR}/public.asc")
  add_custom_command(OUTPUT "${tavi_apt_key}"
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/apt-test-key" "${TAVI_APT_TEST_KEY_DIR}"
    COMMENT "Making the throw-away signing key of the test apt repository")
  add_custom_target(tavi_apt_test_key ALL DEPENDS "${tavi_apt_key}")
elseif(NOT tavi_apt_key STREQUAL "")
  file(READ "${tavi_apt_key}" tavi_key_head LIMIT 64)
  if(NOT tavi_key_head MATCHES "^-----BEGIN PGP PUBLIC KEY BLOCK-----")
    message(FATAL_ERROR "TAVI_APT_SIGNING_KEY: ${tavi_apt_key} is not an ASCII-armoured OpenPGP public key")
  endif()
endif()

# /etc for the /usr prefix, <prefix>/etc otherwise; known only at install
# time (cpack installs with the package's prefix). file(INSTALL) adds DESTDIR.
install(CODE "
  if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")
    set(tavi_etc \"/etc\")
  else()
    set(tavi_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  file(INSTALL \"${tavi_apt_sources}\" DESTINATION \"\${tavi_etc}/apt/sources.list.d\"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)")
if(tavi_apt_key STREQUAL "")
  install(CODE "message(FATAL_ERROR \"The package needs the apt repository's public key: configure with -DTAVI_APT_SIGNING_KEY=FILE\")")
else()
  install(FILES "${tavi_apt_key}" DESTINATION "${CMAKE_INSTALL_DATADIR}/keyrings"
          RENAME tavivpn-archive-keyring.asc)
endif()
install(FILES "${CMAKE_CURRENT_LIST_DIR}/apt/lintian-overrides"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME tavivpn)

# dpkg keeps the administrator's changes to the sources file and to the
# start-at-login entry (application.cmake).
set(tavi_debian_conffiles "${CMAKE_CURRENT_BINARY_DIR}/conffiles")
file(WRITE "${tavi_debian_conffiles}" "/etc/apt/sources.list.d/tavivpn.sources\n"
                                      "/etc/xdg/autostart/tavivpn.desktop\n")
