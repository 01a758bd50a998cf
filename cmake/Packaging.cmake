# The Debian package: what `cmake --install` lays out, under /usr.
#   cpack --config build/CPackConfig.cmake -G DEB -B build/package
set(CPACK_PACKAGE_NAME moletrail)
set(CPACK_PACKAGE_VENDOR "Quillmoor")
set(CPACK_PACKAGE_CONTACT "Moletrail developers <moletrail@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Keeps an SSH connection open and offers it as a local SOCKS proxy")
set(CPACK_PACKAGE_DESCRIPTION
    "Moletrail keeps an SSH connection open and offers it on this machine as a SOCKS proxy. \
The package holds its main application (moletrail-agent), which reconnects by itself, the \
command-line front end moletrail, askpass-helper, which answers ssh's questions from the \
desktop keyring or a password dialog, and login-launcher with its autostart entry and a systemd \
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

# The license, where Debian keeps it.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION share/doc/moletrail RENAME copyright)

include(CPack)
