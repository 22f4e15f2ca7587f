# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged install: Debian
# wants man pages and changelogs compressed with gzip -9n.
file(GLOB_RECURSE documents
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/*.1"
  "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/hushreel/changelog")
foreach(document IN LISTS documents)
  execute_process(COMMAND ${CPACK_HUSHREEL_GZIP} -9nf "${document}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${document} failed")
  endif()
endforeach()
