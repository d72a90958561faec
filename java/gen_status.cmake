# Turns the link's status table into code:
#   cmake -DIN=rcx_status.h -DOUT=Status.java -P gen_status.cmake
#   cmake -DIN=rcx_status.h -DLANG=python -DOUT=status.py -P gen_status.cmake
# Each X(RCX_NAME, code, "message") row becomes the constant NAME = code, its
# message the constant's documentation (Java, the default); Python also gets
# NAMES, each code's name, and asks the library for the messages.
file(READ "${IN}" header)
string(REGEX MATCHALL "X\\(RCX_[A-Z_]+, -?[0-9]+, \"[^\"]*\"\\)" rows "${header}")
if(NOT rows)
  message(FATAL_ERROR "${IN}: no rows of RCX_STATUS_TABLE")
endif()
if(NOT DEFINED LANG)
  set(LANG java)
endif()
set(constants "")
set(names "")
foreach(row IN LISTS rows)
  string(REGEX MATCH "X\\(RCX_([A-Z_]+), (-?[0-9]+), \"([^\"]*)\"\\)" _ "${row}")
  if(LANG STREQUAL "java")
    string(APPEND constants "    /** ${CMAKE_MATCH_2}: \"${CMAKE_MATCH_3}\". */
    public static final int ${CMAKE_MATCH_1} = ${CMAKE_MATCH_2};
")
  else()
    string(APPEND constants "${CMAKE_MATCH_1} = ${CMAKE_MATCH_2}\n")
    string(APPEND names "    ${CMAKE_MATCH_2}: \"RCX_${CMAKE_MATCH_1}\",\n")
  endif()
endforeach()
if(LANG STREQUAL "java")
  set(text "// Generated from the status table of rcxcomm/rcx_status.h by gen_status.cmake;
// edit the table, not this file.
package vorn.rcxcomm;

/**
 * The library's status codes by name: what {@link Tower}'s natives return when they fail, and what
 * {@link TowerException#code()} gives. {@link Tower#strerror(int)} gives each one's message.
 */
public final class Status {
${constants}
    private Status() {}
}
")
elseif(LANG STREQUAL "python")
  set(text "# Generated from the status table of rcxcomm/rcx_status.h by gen_status.cmake;
# edit the table, not this file.
\"\"\"The library's status codes by name: what a failed call returns, and TowerError.status.\"\"\"

${constants}
NAMES = {
${names}}
\"\"\"Each code's name in the C interface, such as \"RCX_NO_RESPONSE\".\"\"\"
")
else()
  message(FATAL_ERROR "LANG must be java or python, not '${LANG}'")
endif()
file(WRITE "${OUT}.tmp" "${text}")
# Rewritten only when it changed, so that an unchanged table rebuilds nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
