# gyrant_install_pkgconfig(<template>)
#
# Configures a pkg-config template (<name>.pc.in) into the build tree and
# installs <name>.pc into ${CMAKE_INSTALL_LIBDIR}/pkgconfig. The template
# starts with
#
#   prefix=@GYRANT_PC_PREFIX@
#   libdir=@GYRANT_PC_LIBDIR@
#   includedir=@GYRANT_PC_INCLUDEDIR@
#
# and may use every other @VARIABLE@ of the calling directory
# (@PROJECT_VERSION@, ...). The prefix is found from the file's own place
# (${pcfiledir}), so the installed tree works wherever it lands: under
# `cmake --install --prefix`, a DESTDIR staging folder, or a copied
# sysroot, whatever CMAKE_INSTALL_PREFIX was at configure time. When the
# library or include folder is given as an absolute path, the file names
# those absolute paths instead.
function(gyrant_install_pkgconfig template)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

  if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
    set(GYRANT_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
    set(GYRANT_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
    set(GYRANT_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})
    set(pc_dir ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)
  else()
    # From <prefix>/<libdir>/pkgconfig back up to <prefix>: one ".." per
    # folder, so lib/x86_64-linux-gnu/pkgconfig gives ../../..
    file(RELATIVE_PATH up /prefix/${pc_dir} /prefix)
    string(REGEX REPLACE "/$" "" up ${up})
    set(GYRANT_PC_PREFIX "\${pcfiledir}/${up}")
    set(GYRANT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(GYRANT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
  endif()

  configure_file(${template} ${CMAKE_CURRENT_BINARY_DIR}/${name} @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${name} DESTINATION ${pc_dir})
endfunction()
