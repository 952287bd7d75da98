# Run by cpack once the components are staged, before the packages are made.
# dpkg-shlibdeps reads debian/shlibs.local in the directory it runs in, which
# for each component is that component's staging directory; CPack removes
# that debian/ again before it packs the files.
message(STATUS "shlibs.local for ${CPACK_COMPONENTS_ALL} in ${CPACK_TEMPORARY_DIRECTORY}")
foreach(component ${CPACK_COMPONENTS_ALL})
  file(COPY ${CPACK_SHLIBS_LOCAL} DESTINATION ${CPACK_TEMPORARY_DIRECTORY}/${component}/debian)
endforeach()
