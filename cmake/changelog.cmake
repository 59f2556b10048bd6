# SPDX-License-Identifier: MIT
# Reads CHANGELOG.md, which is kept in the Keep a Changelog form, and
# writes what the packages need from it: the release date of this version
# for the manual page, and the same history as a Debian and an RPM
# changelog, so that no package keeps a copy of its own.

# What stands for a ";" of an entry's text in the lists below.
set(record_demo_semicolon "<semicolon>")

# The whole history, newest first, as lists: record_demo_releases holds
# each released version; for each, record_demo_<version>_date its date and
# record_demo_<version>_items its entries, each one line of plain text.
# record_demo_unreleased_items holds the entries under "Unreleased", the
# changes since the newest release, which a snapshot is made of.
function(read_changelog file)
  file(STRINGS "${file}" lines)
  set(releases "")
  set(version "")
  set(item "")
  foreach(line IN LISTS lines ITEMS "## [end]")
    if(line MATCHES "^## |^### |^- |^$")
      if(NOT item STREQUAL "" AND NOT version STREQUAL "")
        plain_text("${item}" item)
        # An item is one element of a list, which a ";" would split.
        string(REPLACE ";" "${record_demo_semicolon}" item "${item}")
        list(APPEND items_${version} "${item}")
      endif()
      set(item "")
    endif()
    if(line MATCHES "^## \\[([0-9][^]]*)\\] - ([0-9]+-[0-9]+-[0-9]+)$")
      set(version "${CMAKE_MATCH_1}")
      set(date "${CMAKE_MATCH_2}")
      check_release_date("${file}" ${version} ${date})
      check_release_version("${file}" ${version})
      if(version IN_LIST releases)
        message(FATAL_ERROR "${file}: version ${version} has two entries; "
          "each release has one")
      endif()
      # Newest first: each release comes on an earlier day, and with a
      # lower version, than the one above it.  The Debian changelog gives
      # each entry its release's day, and lintian refuses a newest entry
      # dated the same day as the one before it.
      if(DEFINED previous_date AND date STRGREATER previous_date)
        message(FATAL_ERROR "${file}: ${version} is dated ${date}, after "
          "the newer release ${previous_version} (${previous_date}); the "
          "releases must be listed newest first")
      endif()
      if(DEFINED previous_date AND date STREQUAL previous_date)
        message(FATAL_ERROR "${file}: ${version} is dated ${date}, the "
          "same day as the newer release ${previous_version}; each release "
          "must be dated before the one above it, since lintian refuses a "
          "Debian changelog entry without a new date "
          "(latest-changelog-entry-without-new-date)")
      endif()
      if(DEFINED previous_version)
        version_lower(${version} ${previous_version} lower)
        if(NOT lower)
          message(FATAL_ERROR "${file}: ${version} (${date}) is listed below "
            "the newer release ${previous_version} (${previous_date}), but "
            "is not a lower version; each release's version must be lower "
            "than that of the release above it")
        endif()
      endif()
      set(previous_date ${date})
      set(previous_version ${version})
      list(APPEND releases "${version}")
      set(date_${version} "${date}")
      set(items_${version} "")
    elseif(line MATCHES "^## \\[[0-9]")
      message(FATAL_ERROR "${file}: the heading \"${line}\" is not in the "
        "form \"## [VERSION] - YYYY-MM-DD\"")
    elseif(line MATCHES "^## \\[Unreleased\\]$")
      set(version Unreleased)
    elseif(line MATCHES "^## ")
      set(version "")
    elseif(line MATCHES "^- (.*)")
      set(item "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  +(.*)" AND NOT item STREQUAL "")
      string(APPEND item " ${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(record_demo_releases "${releases}" PARENT_SCOPE)
  set(record_demo_unreleased_items "${items_Unreleased}" PARENT_SCOPE)
  foreach(version IN LISTS releases)
    set(record_demo_${version}_date "${date_${version}}" PARENT_SCOPE)
    set(record_demo_${version}_items "${items_${version}}" PARENT_SCOPE)
  endforeach()
endfunction()

# Sets out to text without Markdown's code spans, since plain text has
# no code font: a span of several words, such as a message, is quoted; a
# single word is just the word.
function(plain_text text out)
  set(result "")
  while(text MATCHES "^([^`]*)`([^`]*)`(.*)$")
    set(span "${CMAKE_MATCH_2}")
    set(rest "${CMAKE_MATCH_3}")
    string(APPEND result "${CMAKE_MATCH_1}")
    if(span MATCHES " ")
      string(APPEND result "\"${span}\"")
    else()
      string(APPEND result "${span}")
    endif()
    set(text "${rest}")
  endwhile()
  set(${out} "${result}${text}" PARENT_SCOPE)
endfunction()

# Stops unless date is a real day written YYYY-MM-DD.
function(check_release_date file version date)
  if(NOT date MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "${file}: ${version} is dated ${date}, which is "
      "not YYYY-MM-DD")
  endif()
  math(EXPR y "${CMAKE_MATCH_1}")
  math(EXPR m "1${CMAKE_MATCH_2} - 100")
  math(EXPR d "1${CMAKE_MATCH_3} - 100")
  set(days 31 28 31 30 31 30 31 31 30 31 30 31)
  math(EXPR by4 "${y} % 4")
  math(EXPR by100 "${y} % 100")
  math(EXPR by400 "${y} % 400")
  if((by4 EQUAL 0 AND NOT by100 EQUAL 0) OR by400 EQUAL 0)
    list(REMOVE_AT days 1)
    list(INSERT days 1 29)
  endif()
  if(m GREATER_EQUAL 1 AND m LESS_EQUAL 12)
    math(EXPR index "${m} - 1")
    list(GET days ${index} last)
  endif()
  if(m LESS 1 OR m GREATER 12 OR d LESS 1 OR d GREATER last)
    message(FATAL_ERROR "${file}: ${version} is dated ${date}, which is "
      "no day of the calendar")
  endif()
endfunction()

# Stops unless version is MAJOR.MINOR.PATCH: three numbers without
# leading zeros, and nothing after them.
function(check_release_version file version)
  set(number "(0|[1-9][0-9]*)")
  if(version MATCHES "^${number}\\.${number}\\.${number}$")
    return()
  endif()
  # Semantic Versioning puts 1.0.0-rc.1 below 1.0.0, but the packages
  # cannot: rpm takes no "-" in a version, and dpkg reads what follows it
  # as a Debian revision, which sorts above 1.0.0.
  if(version MATCHES "^(${number}\\.${number}\\.${number})[-+]")
    message(FATAL_ERROR "${file}: version ${version} has a pre-release or "
      "build suffix after ${CMAKE_MATCH_1}, which the packages cannot order "
      "as Semantic Versioning does (dpkg sorts it above ${CMAKE_MATCH_1}, "
      "and rpm takes no \"-\" in a version); a release's version is "
      "MAJOR.MINOR.PATCH alone")
  endif()
  message(FATAL_ERROR "${file}: version ${version} is not MAJOR.MINOR.PATCH, "
    "three numbers without leading zeros")
endfunction()

# Sets out to TRUE if version is lower than other, else FALSE.  Both are
# MAJOR.MINOR.PATCH, compared part by part as numbers of any length:
# without leading zeros the longer number is the greater, and of two as
# long, the one that sorts after the other.
function(version_lower version other out)
  string(REPLACE "." ";" parts "${version}")
  string(REPLACE "." ";" other_parts "${other}")
  foreach(part other_part IN ZIP_LISTS parts other_parts)
    string(LENGTH "${part}" length)
    string(LENGTH "${other_part}" other_length)
    if(length LESS other_length OR
        (length EQUAL other_length AND part STRLESS other_part))
      set(${out} TRUE PARENT_SCOPE)
      return()
    elseif(NOT part STREQUAL other_part)
      set(${out} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Sets out to the time of midnight UTC of a YYYY-MM-DD date, in seconds
# since 1970-01-01.
function(date_epoch date out)
  string(REGEX MATCH "^([0-9]+)-0?([0-9]+)-0?([0-9]+)$" parts "${date}")
  set(y ${CMAKE_MATCH_1})
  set(m ${CMAKE_MATCH_2})
  set(d ${CMAKE_MATCH_3})
  # Days since 1970-01-01 in the proleptic Gregorian calendar, counting
  # years from March so that the leap day comes last.
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
    math(EXPR m "${m} + 9")
  else()
    math(EXPR m "${m} - 3")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  math(EXPR doy "(153 * ${m} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR epoch "(${era} * 146097 + ${doe} - 719468) * 86400")
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()

# Formats a time in seconds since 1970-01-01 in UTC with string(TIMESTAMP)'s
# format, which formats only the present or SOURCE_DATE_EPOCH.
function(format_epoch epoch format out)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(saved "$ENV{SOURCE_DATE_EPOCH}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  string(TIMESTAMP formatted "${format}" UTC)
  if(DEFINED saved)
    set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  else()
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  set(${out} "${formatted}" PARENT_SCOPE)
endfunction()

# Appends a paragraph, wrapped at 79 columns, to the variable named by
# out: the first line starts with first, the others with rest.
function(append_wrapped out first rest paragraph)
  string(REGEX REPLACE " +" ";" words "${paragraph}")
  set(result "${${out}}")
  set(line "${first}")
  set(fresh TRUE)
  foreach(word IN LISTS words)
    string(REPLACE "${record_demo_semicolon}" ";" word "${word}")
    string(LENGTH "${line} ${word}" width)
    if(NOT fresh AND width GREATER 79)
      string(APPEND result "${line}\n")
      set(line "${rest}${word}")
    elseif(fresh)
      string(APPEND line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
    set(fresh FALSE)
  endforeach()
  string(APPEND result "${line}\n")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# The packages' changelogs are written from entries, newest first: the
# list record_demo_entries, and for each entry record_demo_<entry>_items
# and record_demo_<entry>_epoch, when it was made (a release's is midnight
# of its day).

# The history in the form of debian/changelog.
function(write_debian_changelog file package maintainer)
  set(text "")
  foreach(version IN LISTS record_demo_entries)
    string(APPEND text "${package} (${version}) unstable; urgency=medium\n\n")
    foreach(item IN LISTS record_demo_${version}_items)
      append_wrapped(text "  * " "    " "${item}")
    endforeach()
    format_epoch(${record_demo_${version}_epoch}
      "%a, %d %b %Y %H:%M:%S +0000" stamp)
    string(APPEND text "\n -- ${maintainer}  ${stamp}\n\n")
  endforeach()
  string(REGEX REPLACE "\n\n$" "\n" text "${text}")
  file(WRITE "${file}" "${text}")
endfunction()

# The history in the form of an RPM package's %changelog section.
function(write_rpm_changelog file packager release)
  set(text "")
  foreach(version IN LISTS record_demo_entries)
    format_epoch(${record_demo_${version}_epoch} "%a %b %d %Y" stamp)
    string(APPEND text "* ${stamp} ${packager} - ${version}-${release}\n")
    foreach(item IN LISTS record_demo_${version}_items)
      append_wrapped(text "- " "  " "${item}")
    endforeach()
    string(APPEND text "\n")
  endforeach()
  string(REGEX REPLACE "\n\n$" "\n" text "${text}")
  file(WRITE "${file}" "${text}")
endfunction()
