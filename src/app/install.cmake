# The installed copy and the update installer (included by this directory's CMakeLists).
#
# `cmake --install` makes one self-contained directory, <prefix>/Corvane, holding
# bin/corvane (and the curtain's watchdog beside it) and the marker share/corvane/bundle; scripts/package-release.sh packs that
# directory into an update package.
set(CORVANE_APP_ID "com.kestrowan.Corvane" CACHE STRING "Application identifier (reverse DNS)")
target_sources(corvane_app PRIVATE install_linux.cc login_linux.cc unpack.cc)
target_link_libraries(corvane_app PUBLIC corvane_proto PRIVATE LibArchive::LibArchive)
target_compile_definitions(corvane_app PRIVATE CORVANE_APP_ID="${CORVANE_APP_ID}")

set(CORVANE_BUNDLE_DIR "Corvane" CACHE STRING "Name of the installed directory under the prefix")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/bundle "${CORVANE_APP_ID}\n")
install(TARGETS corvane corvane-curtain-guard RUNTIME DESTINATION ${CORVANE_BUNDLE_DIR}/bin COMPONENT app)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bundle DESTINATION ${CORVANE_BUNDLE_DIR}/share/corvane
        COMPONENT app)
# The version text of this build, for the release script.
file(WRITE ${CMAKE_BINARY_DIR}/corvane-version.txt "${CORVANE_VERSION_TEXT}\n")

# The apt repository an organisation serves its Debian packages from (scripts/package-apt-repo.sh,
# served by corvane-signal --updates), and the public release key that signs it. With both
# set, the corvane package (scripts/package-deb.sh) installs an apt source for it, so that
# `apt upgrade` updates the app; without them the package says it is updated by installing
# the next package file.
set(CORVANE_APT_REPOSITORY "" CACHE STRING
    "apt repository of the Debian packages, e.g. https://signal.example.org/updates/ (empty: none)")
set(CORVANE_APT_KEY "" CACHE FILEPATH "Public OpenPGP key that signs that repository")
if((CORVANE_APT_REPOSITORY STREQUAL "") AND NOT (CORVANE_APT_KEY STREQUAL ""))
  message(FATAL_ERROR "CORVANE_APT_KEY is set without CORVANE_APT_REPOSITORY")
endif()
if(NOT (CORVANE_APT_REPOSITORY STREQUAL "") AND (CORVANE_APT_KEY STREQUAL ""))
  message(FATAL_ERROR "CORVANE_APT_REPOSITORY needs CORVANE_APT_KEY, the key that signs it")
endif()
