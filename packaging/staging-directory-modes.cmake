# Run by cpack once it has installed the package's files into its staging
# directory, before it packs them (CPACK_PRE_BUILD_SCRIPTS).
#
# cpack makes the staging directory's usr/ itself, before the install runs,
# with mkdir(2) under the packer's umask: 0700 under umask 077. The package's
# directories are 0755 whatever that umask, as the install makes its own.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(entry IN LISTS entries)
  if(IS_DIRECTORY "${entry}" AND NOT IS_SYMLINK "${entry}")
    file(CHMOD "${entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                      WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
