# What each room of the program may include, as the README's Layout draws it:
#
#   cmake -DSOURCE=src -P include-rules.cmake
#
# - text/ includes nothing of the crawl (sorvelshe/);
# - the URL, MIME and head rules (sorvelshe/url.*, sorvelshe/responsehead.*,
#   text/mimetype.*) include nothing of the client: not sorvelshe/http.h;
# - only sorvelshe/http.cpp includes libcurl and OpenSSL;
# - the window (main.cpp, sorvelui/) includes of the crawl only
#   sorvelshe/sorvelshe.h, and nothing of text/.
# Each include that breaks a rule is named; any makes the check fail.
cmake_minimum_required(VERSION 3.25)
get_filename_component(SOURCE "${SOURCE}" ABSOLUTE)
if(NOT IS_DIRECTORY "${SOURCE}")
  message(FATAL_ERROR "SOURCE names no directory: ${SOURCE}")
endif()

file(GLOB_RECURSE files RELATIVE "${SOURCE}" "${SOURCE}/*.cpp" "${SOURCE}/*.h")
if(NOT files)
  message(FATAL_ERROR "no sources in ${SOURCE}")
endif()
set(broken)
foreach(file IN LISTS files)
  file(STRINGS "${SOURCE}/${file}" includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" included "${line}")
    set(rule)
    if(file MATCHES "^text/" AND included MATCHES "^sorvelshe/")
      set(rule "text/ includes nothing of the crawl")
    elseif(file MATCHES "^(sorvelshe/(url|responsehead)|text/mimetype)\\." AND included STREQUAL "sorvelshe/http.h")
      set(rule "the URL, MIME and head rules include nothing of the client")
    elseif(NOT file STREQUAL "sorvelshe/http.cpp" AND included MATCHES "^(curl|openssl)/")
      set(rule "only sorvelshe/http.cpp includes libcurl and OpenSSL")
    elseif(file MATCHES "^(main\\.cpp|sorvelui/)" AND included MATCHES "^(sorvelshe|text)/"
           AND NOT included STREQUAL "sorvelshe/sorvelshe.h")
      set(rule "the window includes of the crawl only sorvelshe/sorvelshe.h")
    endif()
    if(rule)
      list(APPEND broken "${file} includes ${included}: ${rule}")
    endif()
  endforeach()
endforeach()
if(broken)
  list(JOIN broken "\n" report)
  message(FATAL_ERROR "${report}")
endif()
list(LENGTH files count)
message(STATUS "the ${count} sources in ${SOURCE} keep to the include rules")
