# install_symlink(<link> <target> COMPONENT <component>)
#
# Installs a symbolic link at <link> (relative to the install prefix) that
# leads to <target>: a path relative to the install prefix, or an absolute
# path outside it. The link is written relative to its own directory, worked
# out when installing, so it holds under any prefix and inside packages.
function(install_symlink link target)
  cmake_parse_arguments(L "" "COMPONENT" "" ${ARGN})
  if(NOT L_COMPONENT)
    message(FATAL_ERROR "install_symlink(${link}): COMPONENT is required")
  endif()
  install(CODE "
    set(link_path \"\${CMAKE_INSTALL_PREFIX}/${link}\")
    set(target_path \"${target}\")
    if(NOT IS_ABSOLUTE \"\${target_path}\")
      set(target_path \"\${CMAKE_INSTALL_PREFIX}/\${target_path}\")
    endif()
    get_filename_component(link_dir \"\${link_path}\" DIRECTORY)
    file(RELATIVE_PATH link_value \"\${link_dir}\" \"\${target_path}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${link_dir}\")
    file(REMOVE \"\$ENV{DESTDIR}\${link_path}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${link_path} -> \${link_value}\")
    file(CREATE_LINK \"\${link_value}\" \"\$ENV{DESTDIR}\${link_path}\" SYMBOLIC)
  " COMPONENT ${L_COMPONENT})
endfunction()
