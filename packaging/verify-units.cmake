# systemd-analyze verify of the units, the services written as at install time but with
# ExecStart on the build tree's programs: verify fails on a program that does not exist.
# Needs no running systemd. Any message counts as a failure: verify only warns about an
# unknown or misspelt setting, and systemd then ignores that setting. Then the relay's
# sandbox, as systemd-analyze security rates it: an exposure above 2.0 fails.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DRELAY_BINDIR=... -DRELAY_SBINDIR=... -P verify-units.cmake
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(NOT SYSTEMD_ANALYZE)
  message(FATAL_ERROR "systemd-analyze not found (Debian package systemd)")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
configure_file("${SOURCE_DIR}/kestrune-relay.service.in" "${WORK_DIR}/kestrune-relay.service"
               @ONLY)
configure_file("${SOURCE_DIR}/kestrune-relay-firewall.service.in"
               "${WORK_DIR}/kestrune-relay-firewall.service" @ONLY)
configure_file("${SOURCE_DIR}/kestrune-relay.socket" "${WORK_DIR}/kestrune-relay.socket"
               COPYONLY)

execute_process(
  COMMAND "${SYSTEMD_ANALYZE}" verify --man=no
          "${WORK_DIR}/kestrune-relay.socket" "${WORK_DIR}/kestrune-relay.service"
          "${WORK_DIR}/kestrune-relay-firewall.service"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify failed (exit status ${status}):\n${output}")
endif()
message(STATUS "systemd-analyze verify: the three units are clean")

# The threshold is in tenths of the exposure that the listing shows (0.0 to 10.0).
execute_process(
  COMMAND "${SYSTEMD_ANALYZE}" security --offline=yes --threshold=20 --no-pager
          "${WORK_DIR}/kestrune-relay.service"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
string(REGEX MATCH "Overall exposure level[^\n]*" overall "${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "systemd-analyze security: the relay's sandbox has worn thin "
                      "(over 2.0, exit status ${status}):\n${output}")
endif()
message(STATUS "systemd-analyze security: ${overall}")
