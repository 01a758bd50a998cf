# Files installed compressed, as Debian keeps manual pages and changelogs:
# gzip -9 without the file's name or time, so the same input gives the same
# bytes.
#   moletrail_gzip(INPUT OUTPUT)   a build rule writing OUTPUT from INPUT
# Run as a script (cmake -DINPUT=... -DOUTPUT=... -P Gzip.cmake) it does one.
if(CMAKE_SCRIPT_MODE_FILE)
    find_program(GZIP_PROGRAM gzip REQUIRED)
    execute_process(COMMAND ${GZIP_PROGRAM} -9 -n -c
        INPUT_FILE "${INPUT}" OUTPUT_FILE "${OUTPUT}.new" COMMAND_ERROR_IS_FATAL ANY)
    file(RENAME "${OUTPUT}.new" "${OUTPUT}")
    return()
endif()
include_guard(GLOBAL)

function(moletrail_gzip input output)
    get_filename_component(directory ${output} DIRECTORY)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${directory}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output}
            -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
        DEPENDS ${input} ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
        VERBATIM)
endfunction()
