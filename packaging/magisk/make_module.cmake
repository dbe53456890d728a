# Writes the module zip from the files module_files.txt lists (cmake -P, variables from
# CMakeLists.txt), with their modes and fixed times, then runs the zip check; a zip that fails it
# is not left behind, nor one of the other kind (OTHER_ZIP). Writes changelog.md beside it, and
# update.json when the module has an update URL.
include(${SOURCE_DIR}/module_files.cmake)
marlune_read_module_files(${SOURCE_DIR}/module_files.txt)
set(mode_644 OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(mode_755 ${mode_644} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)

# Each file staged from where it comes from: this directory, a file the build made (FILE_<path>)
# or a program stripped of its symbols.
file(REMOVE_RECURSE ${STAGE})
set(top_level)
foreach(path IN LISTS MODULE_FILES)
  get_filename_component(directory ${STAGE}/${path} DIRECTORY)
  file(MAKE_DIRECTORY ${directory})
  if(MODULE_FROM_${path} STREQUAL "source")
    file(COPY_FILE ${SOURCE_DIR}/${path} ${STAGE}/${path})
  elseif(MODULE_FROM_${path} STREQUAL "program")
    execute_process(COMMAND ${STRIP} -o ${STAGE}/${path} ${FILE_${path}} COMMAND_ERROR_IS_FATAL ANY)
  else()
    file(COPY_FILE ${FILE_${path}} ${STAGE}/${path})
  endif()
  string(REGEX REPLACE "/.*" "" name ${path})
  list(APPEND top_level ${name})
endforeach()
list(REMOVE_DUPLICATES top_level)

file(CHMOD_RECURSE ${STAGE} FILE_PERMISSIONS ${mode_644} DIRECTORY_PERMISSIONS ${mode_755})
foreach(path IN LISTS MODULE_FILES)
  file(CHMOD ${STAGE}/${path} PERMISSIONS ${mode_${MODULE_MODE_${path}}})
endforeach()

set(unchecked ${ZIP}.unchecked)
file(REMOVE ${ZIP} ${unchecked} ${OTHER_ZIP})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E tar cf ${unchecked} --format=zip --mtime=2000-01-01 ${top_level}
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
