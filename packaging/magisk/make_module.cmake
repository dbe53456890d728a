# Writes the module zip from the files module_files.txt lists (cmake -P, variables from
# CMakeLists.txt) through zip_module.py, every time in it ZIP_TIME, then runs the zip check with
# that time; a zip that fails it is not left behind. Writes changelog.md beside it, and
# update.json when the module has an update URL.
include(${SOURCE_DIR}/module_files.cmake)
marlune_read_module_files(${SOURCE_DIR}/module_files.txt)

# Each file staged from where it comes from: this directory, the repository's top folder, a file
# the build made (FILE_<path>) or a program stripped of its symbols.
file(REMOVE_RECURSE ${STAGE})
foreach(path IN LISTS MODULE_FILES)
  get_filename_component(directory ${STAGE}/${path} DIRECTORY)
  file(MAKE_DIRECTORY ${directory})
  if(MODULE_FROM_${path} STREQUAL "source")
    file(COPY_FILE ${SOURCE_DIR}/${path} ${STAGE}/${path})
  elseif(MODULE_FROM_${path} STREQUAL "top")
    file(COPY_FILE ${TOP_DIR}/${path} ${STAGE}/${path})
  elseif(MODULE_FROM_${path} STREQUAL "program")
    execute_process(COMMAND ${STRIP} -o ${STAGE}/${path} ${FILE_${path}} COMMAND_ERROR_IS_FATAL ANY)
  else()
    file(COPY_FILE ${FILE_${path}} ${STAGE}/${path})
  endif()
endforeach()

set(unchecked ${ZIP}.unchecked)
file(REMOVE ${ZIP} ${unchecked})
execute_process(COMMAND ${PYTHON} ${SOURCE_DIR}/zip_module.py ${STAGE} ${unchecked} ${ZIP_TIME}
                COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ZIP_TIME}
                        ${PYTHON} ${SOURCE_DIR}/check_module.py ${unchecked}
                RESULT_VARIABLE status)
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
