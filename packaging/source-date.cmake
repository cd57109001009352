# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE).
#
# CPack stamps every file of the package, and every member of its ar archive,
# with SOURCE_DATE_EPOCH when that is set, and with the time of packing when it
# is not. When the caller sets none, this takes the date of the changelog's top
# entry, as dpkg-buildpackage does, so that the same sources give the same
# package whenever they are packed.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND dpkg-parsechangelog --file "${CPACK_SORVEL_CHANGELOG}" --show-field Timestamp
                  OUTPUT_VARIABLE timestamp OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(ENV{SOURCE_DATE_EPOCH} "${timestamp}")
endif()
