# Run by cpack on each package it made, before it copies the package to the
# build directory (CPACK_POST_BUILD_SCRIPTS).
#
# A .deb is an ar archive of debian-binary, control.tar.* and data.tar.*, each
# member behind a 60-byte text header. CPack writes into each header's mode
# field the mode that its umask gave the member's file, 0664 under umask 002,
# and no CPack setting changes that. dpkg-deb writes 0644 whatever the umask;
# so does this, in place, so that the package's bytes do not depend on the
# umask it was made under.
set(member_mode "100644  ")  # the field's 8 characters
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  file(READ "${package}" magic LIMIT 8)
  if(NOT magic STREQUAL "!<arch>\n")
    message(FATAL_ERROR "${package} is no ar archive")
  endif()
  file(SIZE "${package}" package_size)
  get_filename_component(mode_file "${package}.mode" ABSOLUTE)
  file(WRITE "${mode_file}" "${member_mode}")
  set(offset 8)
  while(offset LESS package_size)
    # Header: name[16] mtime[12] uid[6] gid[6] mode[8] size[10] "`\n".
    file(READ "${package}" header OFFSET ${offset} LIMIT 60)
    string(LENGTH "${header}" header_length)
    string(SUBSTRING "${header}" 58 2 terminator)
    if(NOT header_length EQUAL 60 OR NOT terminator STREQUAL "`\n")
      message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
    endif()
    string(SUBSTRING "${header}" 40 8 mode)
    if(NOT mode STREQUAL member_mode)
      math(EXPR mode_offset "${offset} + 40")
      execute_process(COMMAND dd "if=${mode_file}" "of=${package}" bs=1 seek=${mode_offset}
                              conv=notrunc status=none
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
    string(SUBSTRING "${header}" 48 10 member_size)
    string(STRIP "${member_size}" member_size)
    # Members start at even offsets.
    math(EXPR offset "${offset} + 60 + ${member_size} + ${member_size} % 2")
  endwhile()
  file(REMOVE "${mode_file}")
endforeach()
