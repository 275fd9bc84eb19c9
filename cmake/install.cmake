# Where `cmake --install` puts Wirelark, after the freedesktop standards, and the Debian
# package that `make package` builds from the same tree.
include(GNUInstallDirs)

set(WIRELARK_APP_ID org.wirelark.Wirelark)
set(WIRELARK_LINUX_DIR ${CMAKE_CURRENT_SOURCE_DIR}/resources/linux)

install(TARGETS wirelark RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${WIRELARK_LINUX_DIR}/${WIRELARK_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${WIRELARK_LINUX_DIR}/icons/${WIRELARK_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 22 24 32 48 64 128 256 512)
  install(FILES ${WIRELARK_LINUX_DIR}/icons/${WIRELARK_APP_ID}-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${WIRELARK_APP_ID}.png)
endforeach()
configure_file(${WIRELARK_LINUX_DIR}/${WIRELARK_APP_ID}.metainfo.xml
               ${CMAKE_CURRENT_BINARY_DIR}/${WIRELARK_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${WIRELARK_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The Debian package. dpkg-shlibdeps finds the packages of every library the executable
# links; what it cannot see is listed by hand: the QML modules the screens import, which are
# loaded by name at run time, and the plugins Qt loads the same way.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wirelark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Wirelark")
set(CPACK_PACKAGE_CONTACT "Wirelark developers <dev@wirelark.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Network test tool: send TCP, UDP and SSL packets and keep every exchange")
set(CPACK_PACKAGE_DESCRIPTION
    "Wirelark keeps a list of packets (name, address, port, TCP, UDP or SSL, payload as ASCII\n"
    "with escapes or as HEX) and sends any of them with one click, while it runs a UDP and a\n"
    "TCP server of its own. Every packet sent, every failed send and everything received lands\n"
    "in one durable traffic log, browsed newest first as ASCII, HEX or raw text.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://wirelark.org/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(WIRELARK_RUNTIME_PACKAGES
  qml6-module-qtquick
  qml6-module-qtquick-controls
  qml6-module-qtquick-templates
  qml6-module-qtquick-layouts
  qml6-module-qtquick-window
  qml6-module-qtquick-dialogs
  # The repeat screen draws its round-trip chart and histogram with Qt Quick Shapes.
  qml6-module-qtquick-shapes
  # The file dialog's own QML lists folders with it.
  qml6-module-qt-labs-folderlistmodel
  qml6-module-qtqml
  qml6-module-qtqml-models
  qml6-module-qtqml-workerscript
  # The SVG image and icon plugins: every symbol and the application icon are SVG.
  libqt6svg6
  # QtKeychain opens libsecret with dlopen when it first stores or reads the password, so
  # dpkg-shlibdeps cannot see it; without it no password can be kept.
  libsecret-1-0)
list(JOIN WIRELARK_RUNTIME_PACKAGES ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# The password is kept in the desktop's Secret Service; without one the program still runs
# and says so on the settings screen.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)
