# systemd-analyze verify of both units, the service written as at install time but with
# ExecStart on the build tree's binary: verify fails on a binary that does not exist.
# Needs no running systemd. Any message counts as a failure: verify only warns about an
# unknown or misspelt setting, and systemd then ignores that setting.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DRELAY_BINDIR=... -P verify-units.cmake
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(NOT SYSTEMD_ANALYZE)
  message(FATAL_ERROR "systemd-analyze not found (Debian package systemd)")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
configure_file("${SOURCE_DIR}/kestrune-relay.service.in" "${WORK_DIR}/kestrune-relay.service"
               @ONLY)
configure_file("${SOURCE_DIR}/kestrune-relay.socket" "${WORK_DIR}/kestrune-relay.socket"
               COPYONLY)

execute_process(
  COMMAND "${SYSTEMD_ANALYZE}" verify --man=no
          "${WORK_DIR}/kestrune-relay.socket" "${WORK_DIR}/kestrune-relay.service"
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify failed (exit status ${status}):\n${output}")
endif()
message(STATUS "systemd-analyze verify: both units clean")
