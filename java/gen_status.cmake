# Turns the link's status table into vorn.rcxcomm.Status:
#   cmake -DIN=rcx_status.h -DOUT=Status.java -P gen_status.cmake
# Each X(RCX_NAME, code, "message") row becomes the constant NAME = code, its
# message the constant's documentation.
file(READ "${IN}" header)
string(REGEX MATCHALL "X\\(RCX_[A-Z_]+, -?[0-9]+, \"[^\"]*\"\\)" rows "${header}")
if(NOT rows)
  message(FATAL_ERROR "${IN}: no rows of RCX_STATUS_TABLE")
endif()
set(constants "")
foreach(row IN LISTS rows)
  string(REGEX MATCH "X\\(RCX_([A-Z_]+), (-?[0-9]+), \"([^\"]*)\"\\)" _ "${row}")
  string(APPEND constants "    /** ${CMAKE_MATCH_2}: \"${CMAKE_MATCH_3}\". */
    public static final int ${CMAKE_MATCH_1} = ${CMAKE_MATCH_2};
")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the status table of rcxcomm/rcx_status.h by gen_status.cmake;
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
# Rewritten only when it changed, so that an unchanged table rebuilds nothing.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
