# The Debian package: what `cmake --install` lays out, under /usr.
#   cpack --config build/CPackConfig.cmake -G DEB -B build/package
set(CPACK_PACKAGE_NAME moletrail)
set(CPACK_PACKAGE_VENDOR "Quillmoor")
# Whoever builds the package for others names themselves here.
set(MOLETRAIL_PACKAGE_MAINTAINER "Moletrail developers <developers@moletrail.invalid>"
    CACHE STRING "The Debian package's Maintainer field")
set(CPACK_PACKAGE_CONTACT ${MOLETRAIL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Keeps an SSH connection open and offers it as a local SOCKS proxy")
# The lines of the long description stay within 80 columns, as dpkg shows it.
set(CPACK_PACKAGE_DESCRIPTION
    "Moletrail keeps an SSH connection open and offers it on this machine as a
SOCKS proxy. The package holds its main application (moletrail-agent),
which reconnects by itself, the command-line front end moletrail,
askpass-helper, which answers ssh's questions from the desktop keyring or a
password dialog, and login-launcher with its autostart entry and a systemd
user unit.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The installed files name their installed paths (the autostart entry, the
# unit): installing through DESTDIR keeps the prefix /usr in them.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://moletrail.invalid/")
# The runtime libraries come from dpkg-shlibdeps; the programs ssh,
# ssh-keygen and the relay are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-client, connect-proxy")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")

# Debian's copyright file names the license and points to the full text
# in /usr/share/common-licenses; a native package's changelog is
# changelog.gz beside it. The changelog's top entry is this version.
include(${CMAKE_CURRENT_LIST_DIR}/Gzip.cmake)
install(FILES ${PROJECT_SOURCE_DIR}/resources/debian/copyright DESTINATION share/doc/moletrail)
file(STRINGS ${PROJECT_SOURCE_DIR}/resources/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^moletrail \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "resources/debian/changelog begins with '${changelog_top}': "
        "its top entry is for version ${PROJECT_VERSION}")
endif()
moletrail_gzip(${PROJECT_SOURCE_DIR}/resources/debian/changelog
    ${PROJECT_BINARY_DIR}/debian/changelog.gz)
add_custom_target(moletrail_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION share/doc/moletrail)

include(CPack)
