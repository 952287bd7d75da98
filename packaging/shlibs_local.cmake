# Run by cpack once the components are staged, before the packages are made.
# dpkg-shlibdeps reads debian/shlibs.local in the directory it runs in, which
# for each component is that component's staging directory; CPack removes
# that debian/ again once it has run dpkg-shlibdeps. It runs it only where
# `file` calls something dynamically linked (a shared object that needs no
# library, as the test plug-in, is called static-pie), so the file goes only
# to the components whose libraries it names.
message(STATUS "shlibs.local for ${CPACK_SHLIBS_LOCAL_COMPONENTS} in ${CPACK_TEMPORARY_DIRECTORY}")
foreach(component ${CPACK_SHLIBS_LOCAL_COMPONENTS})
  file(COPY ${CPACK_SHLIBS_LOCAL} DESTINATION ${CPACK_TEMPORARY_DIRECTORY}/${component}/debian)
endforeach()
