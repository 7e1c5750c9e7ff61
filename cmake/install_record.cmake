# Where an install records the folders it made: one record per DESTDIR (the same DESTDIR written
# with or without a trailing slash is one), beside the install manifest in `folder`, so installs
# into other DESTDIRs neither take over nor drop what an install into this one made.
# Used by the install rules (cmake/install.cmake) and by cmake/uninstall.cmake.
function(tarnwick_install_record out folder destdir)
  if(NOT destdir STREQUAL "")
    cmake_path(NORMAL_PATH destdir)
    string(REGEX REPLACE "(.)/+$" "\\1" destdir "${destdir}")
  endif()
  string(SHA256 key "${destdir}")
  string(SUBSTRING "${key}" 0 16 key)
  set(${out} "${folder}/install_folders/${key}.txt" PARENT_SCOPE)
endfunction()
