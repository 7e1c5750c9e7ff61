# What `make install` (cmake --install) puts under the prefix: the three programs; the project's
# shared libraries they load, in <libdir>/tarnwick and found through a run path relative to the
# program, so a tree staged with DESTDIR (or moved as a whole) runs where it lies; the desktop
# entry and the icon under the XDG data folders of the prefix; and the systemd units, system and
# user, whose ExecStart names the installed daemon. The prefix of those texts is the one the
# install runs with (cmake --install --prefix), not the one the tree was configured with.
include(GNUInstallDirs)

set(tarnwick_programs tarnwickd tarnwick-cli tarnwick-app)
set(TARNWICK_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/tarnwick)

# The project's shared libraries that `targets` load, directly or through one another.
function(tarnwick_product_libraries out)
  tarnwick_link_closure(reached "LINK_LIBRARIES;INTERFACE_LINK_LIBRARIES" ${ARGN})
  set(found)
  foreach(t ${reached})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "SHARED_LIBRARY" AND t MATCHES "^tarnwick_")
      list(APPEND found ${t})
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The folders the rules below install into, under the prefix. Before the first file is copied, the
# install records each of them (and any folder above them) that is not there yet, beside its
# manifest, in a record of its DESTDIR's own (cmake/install_record.cmake): `make uninstall` with
# that DESTDIR removes those once they are empty, and never a folder that was there before. The
# folders an earlier install into the same DESTDIR made and that are still there stay on its
# record; an install into another DESTDIR leaves that record alone.
set(tarnwick_install_folders ${CMAKE_INSTALL_BINDIR} ${TARNWICK_INSTALL_LIBDIR}
    ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps ${CMAKE_INSTALL_DATADIR}/applications
    lib/systemd/system lib/systemd/user)
foreach(size 32 48 64 128 256)
  list(APPEND tarnwick_install_folders ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(CODE "
  include(\"${PROJECT_SOURCE_DIR}/cmake/install_record.cmake\")
  tarnwick_install_record(record \"${CMAKE_BINARY_DIR}\" \"\$ENV{DESTDIR}\")
  set(made)
  if(EXISTS \"\${record}\")
    file(STRINGS \"\${record}\" before)
    foreach(folder IN LISTS before)
      if(IS_DIRECTORY \"\${folder}\" AND NOT IS_SYMLINK \"\${folder}\")
        list(APPEND made \"\${folder}\")
      endif()
    endforeach()
  endif()
  foreach(relative ${tarnwick_install_folders})
    set(folder \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${relative}\")
    cmake_path(NORMAL_PATH folder)
    while(NOT EXISTS \"\${folder}\" AND NOT IS_SYMLINK \"\${folder}\")
      list(APPEND made \"\${folder}\")
      cmake_path(GET folder PARENT_PATH parent)
      if(parent STREQUAL folder)
        break()
      endif()
      set(folder \"\${parent}\")
    endwhile()
  endforeach()
  list(REMOVE_DUPLICATES made)
  list(JOIN made \"\\n\" text)
  file(WRITE \"\${record}\" \"\${text}\")
")

tarnwick_product_libraries(tarnwick_installed_libraries ${tarnwick_programs})
file(RELATIVE_PATH tarnwick_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR}
     ${CMAKE_INSTALL_FULL_LIBDIR}/tarnwick)
set_target_properties(${tarnwick_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/${tarnwick_bin_to_lib}")
install(TARGETS ${tarnwick_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(tarnwick_installed_libraries)
  set_target_properties(${tarnwick_installed_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${tarnwick_installed_libraries} LIBRARY DESTINATION ${TARNWICK_INSTALL_LIBDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/app/ui/assets/tarnwick-icon.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME io.tarnwick.Tarnwick.svg)
# The same icon drawn at the theme's usual fixed sizes (gdk-pixbuf's SVG loader, which the tray
# already needs), for desktops that do not look at the scalable one. Not in the sanitizer builds,
# which ship nothing: the drawing program would run instrumented at build time.
if(NOT TARNWICK_ASAN AND NOT TARNWICK_TSAN AND NOT TARNWICK_FUZZ)
  pkg_check_modules(GDK_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
  add_executable(tarnwick-icon-render ${PROJECT_SOURCE_DIR}/app/icons/icon_render.cpp)
  target_compile_options(tarnwick-icon-render PRIVATE ${TARNWICK_WARNINGS})
  target_link_libraries(tarnwick-icon-render PRIVATE PkgConfig::GDK_PIXBUF)
  set(tarnwick_icon_pngs)
  foreach(size 32 48 64 128 256)
    set(png ${CMAKE_BINARY_DIR}/icons/${size}/io.tarnwick.Tarnwick.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}
      COMMAND tarnwick-icon-render ${PROJECT_SOURCE_DIR}/app/ui/assets/tarnwick-icon.svg ${size} ${png}
      DEPENDS tarnwick-icon-render ${PROJECT_SOURCE_DIR}/app/ui/assets/tarnwick-icon.svg
      COMMENT "Drawing the ${size}x${size} icon" VERBATIM)
    list(APPEND tarnwick_icon_pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(tarnwick-icons ALL DEPENDS ${tarnwick_icon_pngs})
else()
  add_custom_target(tarnwick-icons)
endif()

# The texts that name installed paths are written when installing, with the prefix of that run.
set(tarnwick_generated ${CMAKE_BINARY_DIR}/install-generated)
install(CODE "
  set(TW_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(TW_APP_EXEC \"\${TW_BINDIR}/tarnwick-app\")
  set(TW_APP_ICON io.tarnwick.Tarnwick)
  configure_file(${PROJECT_SOURCE_DIR}/daemon/tarnwickd.service.in
                 ${tarnwick_generated}/system/tarnwickd.service @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/daemon/tarnwickd-user.service.in
                 ${tarnwick_generated}/user/tarnwickd.service @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/app/shell/io.tarnwick.Tarnwick.desktop.in
                 ${tarnwick_generated}/io.tarnwick.Tarnwick.desktop @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
       FILES ${tarnwick_generated}/system/tarnwickd.service)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\" TYPE FILE
       FILES ${tarnwick_generated}/user/tarnwickd.service)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\"
       TYPE FILE FILES ${tarnwick_generated}/io.tarnwick.Tarnwick.desktop)
")

# The install rules themselves, on this tree: into temporary folders only (tests/install_test.sh).
if(BUILD_TESTING AND NOT TARNWICK_ASAN AND NOT TARNWICK_TSAN AND NOT TARNWICK_FUZZ)
  add_test(NAME install_tree
           COMMAND ${PROJECT_SOURCE_DIR}/tests/install_test.sh ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(install_tree PROPERTIES LABELS install)
endif()
