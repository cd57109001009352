# Included by the install script (cmake --install, and cpack's install into its
# staging directory): the directories that an install makes.
#
# CMake makes a missing destination directory, and its missing parents, with
# mkdir(2), so the installer's umask takes bits off their mode: 0750 under
# umask 027, 0700 under 077, where other users could not reach the program. And
# install_manifest.txt lists files only, so a removal by the manifest leaves
# those directories behind. So the install notes, before it puts anything in
# place, which directories it is about to make; afterwards it sets them to
# CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS and appends them to the
# manifest, deepest first and with a trailing slash, after the files. A
# directory that was there before the install, such as /usr/local/bin or a
# share/applications that other programs use, is neither changed nor listed.
# Like the files, they are listed without DESTDIR.
#
# The manifest holds the last install only, so an install into a place where
# an earlier one made the directories finds them there and could not tell
# them from others'. So every install also notes the directories it made, or
# found made by an earlier install, in install_directories.txt beside the
# manifest (with DESTDIR, one a line), keeping what it notes of other places:
# installed into P, then Q, then P again, the last manifest lists P's
# directories as the first did.

# The install script sets no policies; these functions keep the ones they
# are defined under.
cmake_policy(VERSION 3.25)

# Before anything is installed: sets sorvel_made_directories to the missing
# ones among the destination directories (relative to the prefix, or
# absolute) and their parents, and sorvel_earlier_directories to those that
# an earlier install made and that are still there (as the notes in
# `binary_dir` or the previous install's manifest say), so that installing
# again into the same place still lists them; notes them all.
function(sorvel_note_made_directories destinations binary_dir)
  set(made)
  set(candidates)
  foreach(destination IN LISTS destinations)
    if(IS_ABSOLUTE "${destination}")
      set(directory "${destination}")
    else()
      set(directory "${CMAKE_INSTALL_PREFIX}/${destination}")
    endif()
    cmake_path(NORMAL_PATH directory)
    string(REGEX REPLACE "(.)/+$" "\\1" directory "${directory}")
    while(NOT directory STREQUAL "/" AND NOT directory STREQUAL "")
      list(APPEND candidates "${directory}")
      if(NOT IS_DIRECTORY "$ENV{DESTDIR}${directory}")
        list(APPEND made "${directory}")
      endif()
      cmake_path(GET directory PARENT_PATH directory)
    endwhile()
  endforeach()

  # The manifest's name as the install script gives it, after its component,
  # and the notes' name likewise.
  if(CMAKE_INSTALL_COMPONENT)
    set(manifest "${binary_dir}/install_manifest_${CMAKE_INSTALL_COMPONENT}.txt")
    set(notes "${binary_dir}/install_directories_${CMAKE_INSTALL_COMPONENT}.txt")
  else()
    set(manifest "${binary_dir}/install_manifest.txt")
    set(notes "${binary_dir}/install_directories.txt")
  endif()
  set(noted)
  if(EXISTS "${notes}")
    file(STRINGS "${notes}" noted)
  endif()
  set(listed)
  if(EXISTS "${manifest}")
    file(STRINGS "${manifest}" listed REGEX "/$")
    list(TRANSFORM listed REPLACE "/$" "")
  endif()
  list(REMOVE_DUPLICATES candidates)
  list(REMOVE_DUPLICATES made)
  set(earlier)
  foreach(directory IN LISTS candidates)
    set(path "$ENV{DESTDIR}${directory}")
    if((path IN_LIST noted OR directory IN_LIST listed) AND IS_DIRECTORY "${path}"
       AND NOT directory IN_LIST made)
      list(APPEND earlier "${directory}")
    endif()
    # This install's notes of its own place replace the earlier ones.
    list(REMOVE_ITEM noted "${path}")
  endforeach()
  foreach(directory IN LISTS made earlier)
    list(APPEND noted "$ENV{DESTDIR}${directory}")
  endforeach()
  list(REMOVE_DUPLICATES noted)
  list(SORT noted)
  # Noted before anything is made: an install that fails half-way still
  # leaves its directories to the next one's list.
  list(JOIN noted "\n" content)
  if(noted)
    string(APPEND content "\n")
  endif()
  file(WRITE "${notes}" "${content}")
  set(sorvel_made_directories "${made}" PARENT_SCOPE)
  set(sorvel_earlier_directories "${earlier}" PARENT_SCOPE)
endfunction()

# After everything is installed: gives the directories this install made the
# default directory permissions, and appends them and the earlier ones to
# CMAKE_INSTALL_MANIFEST_FILES, deepest first.
function(sorvel_list_made_directories)
  foreach(directory IN LISTS sorvel_made_directories)
    file(CHMOD "$ENV{DESTDIR}${directory}" PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endforeach()
  set(directories ${sorvel_made_directories} ${sorvel_earlier_directories})
  list(REMOVE_DUPLICATES directories)
  # In reverse order of the names, a directory comes before its parent.
  list(SORT directories)
  list(REVERSE directories)
  set(entries ${CMAKE_INSTALL_MANIFEST_FILES})
  foreach(directory IN LISTS directories)
    list(APPEND entries "${directory}/")
  endforeach()
  set(CMAKE_INSTALL_MANIFEST_FILES "${entries}" PARENT_SCOPE)
endfunction()
