# Writes the module zip from its parts (cmake -P, variables from CMakeLists.txt), with fixed
# modes and times, then runs the zip check; a zip that fails it is not left behind, nor one of
# the other kind (OTHER_ZIP). Writes changelog.md beside it, and update.json when the module has
# an update URL.
file(REMOVE_RECURSE ${STAGE})
set(android ${STAGE}/META-INF/com/google/android)
file(MAKE_DIRECTORY ${android} ${STAGE}/webroot)

set(data OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(program ${data} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
foreach(part
    META-INF/com/google/android/update-binary META-INF/com/google/android/updater-script
    customize.sh service.sh action.sh uninstall.sh marlunectl skip_mount
    webroot/index.html webroot/marlune.js webroot/style.css)
  file(COPY_FILE ${SOURCE_DIR}/${part} ${STAGE}/${part})
endforeach()
file(COPY_FILE ${MODULE_PROP} ${STAGE}/module.prop)
file(COPY_FILE ${CA_BUNDLE} ${STAGE}/cacert.pem)
execute_process(COMMAND ${STRIP} -o ${STAGE}/marlune ${BINARY} COMMAND_ERROR_IS_FATAL ANY)
foreach(companion plays now refresh)
  string(TOUPPER ${companion} variable)
  execute_process(COMMAND ${STRIP} -o ${STAGE}/marlune-${companion} ${${variable}_BINARY}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(CHMOD_RECURSE ${STAGE} FILE_PERMISSIONS ${data} DIRECTORY_PERMISSIONS ${program})
file(CHMOD ${STAGE}/marlune ${STAGE}/marlune-plays ${STAGE}/marlune-now ${STAGE}/marlune-refresh
     ${STAGE}/marlunectl ${android}/update-binary PERMISSIONS ${program})

set(unchecked ${ZIP}.unchecked)
file(REMOVE ${ZIP} ${unchecked} ${OTHER_ZIP})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf ${unchecked} --format=zip --mtime=2000-01-01
          META-INF customize.sh service.sh action.sh uninstall.sh marlunectl skip_mount
          module.prop marlune marlune-plays marlune-now marlune-refresh cacert.pem webroot
  WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CHECK} ${unchecked} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${unchecked})
  message(FATAL_ERROR "the module zip failed its check")
endif()
file(RENAME ${unchecked} ${ZIP})

file(COPY_FILE ${SOURCE_DIR}/changelog.md ${OUTPUT_DIR}/changelog.md)
if(NOT UPDATE_URL)
  file(REMOVE ${OUTPUT_DIR}/update.json)
  return()
endif()
file(WRITE ${OUTPUT_DIR}/update.json
  "{\n"
  "  \"version\": \"v${VERSION}\",\n"
  "  \"versionCode\": ${VERSION_CODE},\n"
  "  \"zipUrl\": \"${ZIP_URL}\",\n"
  "  \"changelog\": \"${CHANGELOG_URL}\"\n"
  "}\n")
