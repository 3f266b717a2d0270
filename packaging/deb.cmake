# The Debian package (dev/package): CPack's DEB generator packs exactly what the install
# rules lay out, from this configure step. The paths in the units, the maintainer
# scripts, the manual pages and the binary come from the same cache settings, so they
# cannot disagree. A debian/ directory with dpkg-buildpackage would configure a second
# tree inside the source directory by its own rules and add debhelper as a build
# dependency for four short maintainer scripts.
# lintian reports no error and no warning on this package. It carries one override, for
# the conffile's mode 0640 (stage_conffile.cmake.in); packaging_deb_contents fails on any
# other.
# The defaults of mod_db_path and shared_key_file, which the package creates.
set(ZLK_DEB_STORE_DIR ${ZLK_UNIT_STATE_DIR}/db)
if(DEFINED ZLK_DEFAULT_KEY_FILE)
  set(ZLK_DEB_KEY_FILE ${ZLK_DEFAULT_KEY_FILE})
else()
  set(ZLK_DEB_KEY_FILE ${ZLK_UNIT_STATE_DIR}/key)
endif()
get_filename_component(ZLK_DEB_CONFIG_DIR ${ZLK_DEFAULT_CONFIG} DIRECTORY)

set(CPACK_PACKAGE_NAME zelkora-pam)
set(CPACK_PACKAGE_VERSION ${ZLK_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZLK_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "brute-force protection agent for PAM services and FTP")
# The long description; CPack puts the summary before it and indents each line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The zelkora-pam agent counts failed logins per account, client address and
account/address pair, and locks them out for a while once too many fail. The
PAM module pam_zelkora asks it before every password check of sshd, Dovecot
or any other PAM service; cPanel's FTP daemon authenticates through it.

The agent is started by systemd socket activation and keeps its lockouts in a
LevelDB store.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dev/package configures the tree with the prefix /usr, which the units' ExecStart= names.
# Staged through DESTDIR, so that absolute install destinations (the PAM module
# directory) land in the package as such.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
# Library dependencies from the binaries (dpkg-shlibdeps); the maintainer scripts use
# deb-systemd-helper and deb-systemd-invoke.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")

set(_deb ${CMAKE_CURRENT_BINARY_DIR}/deb)
configure_file(deb/postinst.in ${_deb}/postinst @ONLY)
configure_file(deb/prerm ${_deb}/prerm COPYONLY)
configure_file(deb/postrm.in ${_deb}/postrm @ONLY)
configure_file(deb/conffiles.in ${_deb}/conffiles @ONLY)
configure_file(deb/stage_conffile.cmake.in ${_deb}/stage_conffile.cmake @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_deb}/postinst ${_deb}/prerm ${_deb}/postrm ${_deb}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${_deb}/stage_conffile.cmake)

include(CPack)
