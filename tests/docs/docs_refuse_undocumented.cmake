# Runs Doxygen with the documentation's own settings on a header that holds
# one undocumented public function, and fails unless Doxygen refuses it.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/undocumented.h [=[
/** @brief A documented class. */
class Documented
{
public:
    /** A documented function. */
    void documented();
    void undocumented();
};
]=])
file(WRITE ${WORK_DIR}/Doxyfile "@INCLUDE = ${DOXYFILE}
INPUT = ${WORK_DIR}/undocumented.h
OUTPUT_DIRECTORY = ${WORK_DIR}
USE_MDFILE_AS_MAINPAGE =
GENERATE_QHP = NO
")
execute_process(COMMAND ${DOXYGEN} ${WORK_DIR}/Doxyfile
    WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE rc
    ERROR_VARIABLE warnings)
if(rc EQUAL 0)
    message(FATAL_ERROR "Doxygen accepted an undocumented public function")
endif()
if(NOT warnings MATCHES "Member undocumented\\(\\) \\(function\\) of class Documented is not documented")
    message(FATAL_ERROR "Doxygen failed, but not for the undocumented function:\n${warnings}")
endif()
message("Doxygen refused the undocumented function:\n${warnings}")
