# The package's version is the project's: the latest entry of debian/changelog must carry
# project(VERSION) exactly (the package is native, with no Debian revision).
#   cmake -DCHANGELOG=.../debian/changelog -DVERSION=x.y.z -P check-changelog-version.cmake
file(STRINGS "${CHANGELOG}" first LIMIT_COUNT 1)
if(NOT first MATCHES "^kestrune-relay \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG}: the first line is not an entry of kestrune-relay: ${first}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "debian/changelog is at ${CMAKE_MATCH_1}, CMakeLists.txt at ${VERSION}: "
                      "add an entry for ${VERSION} at the top of debian/changelog")
endif()
message(STATUS "debian/changelog and CMakeLists.txt both at ${VERSION}")
