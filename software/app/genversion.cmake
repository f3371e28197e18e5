# Writes version.cpp with the source commit of this build; run at every build, it
# rewrites the file only when the commit changed, so nothing recompiles otherwise.
#   cmake -DSOURCE_DIR=... -DTEMPLATE=... -DOUTPUT=... -DKELVANE_VERSION=...
#         -DKELVANE_DFU_UTIL_VERSION_LINE=... -P genversion.cmake
set(KELVANE_COMMIT unknown)
find_package(Git QUIET)
if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} describe --always --dirty --abbrev=12
        OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND commit)
        set(KELVANE_COMMIT ${commit})
    endif()
endif()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
