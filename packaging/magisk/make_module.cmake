# Writes the module zip from its parts (cmake -P, variables from CMakeLists.txt), with fixed
# modes and times, then runs the zip check; a zip that fails it is not left behind.
file(REMOVE_RECURSE ${STAGE})
set(android ${STAGE}/META-INF/com/google/android)
file(MAKE_DIRECTORY ${android} ${STAGE}/system/etc)

set(data OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(program ${data} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
file(COPY_FILE ${SOURCE_DIR}/META-INF/com/google/android/update-binary ${android}/update-binary)
file(COPY_FILE ${SOURCE_DIR}/META-INF/com/google/android/updater-script ${android}/updater-script)
file(COPY_FILE ${SOURCE_DIR}/customize.sh ${STAGE}/customize.sh)
file(COPY_FILE ${SOURCE_DIR}/service.sh ${STAGE}/service.sh)
file(COPY_FILE ${SOURCE_DIR}/system/etc/resolv.conf ${STAGE}/system/etc/resolv.conf)
file(COPY_FILE ${MODULE_PROP} ${STAGE}/module.prop)
file(COPY_FILE ${CA_BUNDLE} ${STAGE}/cacert.pem)
execute_process(COMMAND ${STRIP} -o ${STAGE}/marlune ${BINARY} COMMAND_ERROR_IS_FATAL ANY)

file(CHMOD_RECURSE ${STAGE} FILE_PERMISSIONS ${data} DIRECTORY_PERMISSIONS ${program})
file(CHMOD ${STAGE}/marlune ${android}/update-binary PERMISSIONS ${program})

set(unchecked ${ZIP}.unchecked)
file(REMOVE ${ZIP} ${unchecked})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf ${unchecked} --format=zip --mtime=2000-01-01
          META-INF customize.sh service.sh module.prop marlune cacert.pem system
  WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CHECK} ${unchecked} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${unchecked})
  message(FATAL_ERROR "the module zip failed its check")
endif()
file(RENAME ${unchecked} ${ZIP})
