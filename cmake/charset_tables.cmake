# The answer decoder's built-in charsets: charset_tables.py writes them into the build tree from
# this machine's iconv, so the phone build gets them from the machine that builds it too.
# Included by src/status/CMakeLists.txt; MARLUNE_CHARSET_TABLES names the generated source.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(MARLUNE_CHARSET_TABLES ${CMAKE_CURRENT_BINARY_DIR}/charset_tables.cpp)
add_custom_command(OUTPUT ${MARLUNE_CHARSET_TABLES}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/charset_tables.py ${MARLUNE_CHARSET_TABLES}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/charset_tables.py
  COMMENT "Generating the charset tables from this machine's iconv"
  VERBATIM)
