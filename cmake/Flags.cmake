# Warnings, hardening and sanitizers, applied per target so that third-party
# code (GoogleTest, Google Benchmark) keeps its own flags.

if(MOLETRAIL_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "MOLETRAIL_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
    endif()
    set(MOLETRAIL_SANITIZE ON)
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(MOLETRAIL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

set(MOLETRAIL_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wold-style-cast -Wnon-virtual-dtor
    -Wcast-align -Wformat=2 -Wimplicit-fallthrough)

set(MOLETRAIL_HARDENING -fstack-protector-strong -fstack-clash-protection)
if(NOT MOLETRAIL_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    list(APPEND MOLETRAIL_HARDENING -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()

# Full RELRO, and position-independent executables for every program.
add_link_options(-Wl,-z,relro,-z,now)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported()

# Each function and object in a section of its own: a program or module
# linked with --gc-sections then takes from the static libraries only the
# code it can reach, not every object file it touches whole. askpass-helper's
# body, which pulls single functions out of large files, keeps half its code.
set(MOLETRAIL_SECTIONS -ffunction-sections -fdata-sections)

function(moletrail_target_flags target)
    target_compile_options(${target} PRIVATE ${MOLETRAIL_WARNINGS} ${MOLETRAIL_HARDENING}
        ${MOLETRAIL_SECTIONS})
    if(MOLETRAIL_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()
