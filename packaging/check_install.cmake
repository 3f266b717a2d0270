# Installs the build into a scratch prefix and checks that every file is where the units
# and the README say. Run by ctest (packaging_install).
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
foreach(f sbin/zelkora-pam ${UNIT_DIR}/zelkora-pam.service ${UNIT_DIR}/zelkora-pam.socket
          ${DOC_DIR}/zlk.ini.example ${DOC_DIR}/dev.ini.example ${DOC_DIR}/copyright
          ${DOC_DIR}/changelog.gz share/man/man8/zelkora-pam.8.gz share/man/man8/pam_zelkora.8.gz
          ${PAM_DIR}/pam_zelkora.so share/pam-configs/zelkora share/pam-configs/zelkora-failed)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ ${PREFIX}/${UNIT_DIR}/zelkora-pam.service service)
if(NOT service MATCHES "ExecStart=${PREFIX}/sbin/zelkora-pam -f /")
  message(FATAL_ERROR "service unit does not start the installed binary: ${service}")
endif()
if(NOT service MATCHES "ExecReload=${PREFIX}/sbin/zelkora-pam -t -f /[^\n]*\nExecReload=/bin/kill -HUP \\$MAINPID")
  message(FATAL_ERROR "service unit does not check the configuration before the SIGHUP of a reload")
endif()
if(NOT service MATCHES "\nType=notify\n")
  message(FATAL_ERROR "service unit does not wait for the agent's readiness")
endif()
file(STRINGS ${PREFIX}/${UNIT_DIR}/zelkora-pam.socket listens REGEX "^ListenStream=")
list(LENGTH listens n)
if(NOT n EQUAL 3)
  message(FATAL_ERROR "socket unit must list three sockets (module, FTP, admin): ${listens}")
endif()
file(REMOVE_RECURSE ${PREFIX})
