# Gives an installed conftrial its owner and mode. Without a group: root, set-user-ID, runnable
# by everyone (4755). With a group: root and that group, runnable by root and the group's
# members only (4750). Used by the install rules, and by the tests on a copy of the program:
#   cmake -D CONFTRIAL_FILE=<path> [-D CONFTRIAL_GROUP=<group>] -P install-setuid.cmake
if(NOT CONFTRIAL_FILE)
  message(FATAL_ERROR "install-setuid.cmake: CONFTRIAL_FILE is not set")
endif()
if(CONFTRIAL_GROUP)
  set(conftrial_owner "0:${CONFTRIAL_GROUP}")
  set(conftrial_mode 4750)
else()
  set(conftrial_owner "0:0")
  set(conftrial_mode 4755)
endif()
# chown clears the set-user-ID bit, so the mode is set after it.
execute_process(COMMAND chown "${conftrial_owner}" "${CONFTRIAL_FILE}" RESULT_VARIABLE chown_status)
if(NOT chown_status EQUAL 0)
  message(FATAL_ERROR "cannot give ${CONFTRIAL_FILE} the owner ${conftrial_owner}: install as root")
endif()
execute_process(COMMAND chmod "${conftrial_mode}" "${CONFTRIAL_FILE}" RESULT_VARIABLE chmod_status)
if(NOT chmod_status EQUAL 0)
  message(FATAL_ERROR "cannot give ${CONFTRIAL_FILE} the mode ${conftrial_mode}")
endif()
message(STATUS "Set owner ${conftrial_owner} and mode ${conftrial_mode}: ${CONFTRIAL_FILE}")
