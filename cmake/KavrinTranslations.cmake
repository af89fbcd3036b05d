# kavrin_translations(<program> [LIBRARY <target>]): the English translation of a desktop program, one
# line in its CMakeLists. The program's texts stay Russian in the sources; <folder>/translations/<program>_en.ts
# is kept in the tree (refresh it with `cmake --build build --target <program>_lupdate`, translate it in
# Qt Linguist), and the .qm built from it is embedded under :/i18n/<program>_en.qm. The program calls
# kavrin::InstallTranslator(app, "<program>") from l10n/translator.h once its QApplication exists.
#
# A program whose windows live in a library names it with LIBRARY: lupdate then scans the library's
# sources and the catalogue is embedded in the library, so the program, its tests and the screenshot
# tools that link the library all carry it.
#
# The catalogue keeps no source line numbers (-locations none): they changed with every edit of a
# translated file and made the .ts the place where parallel work collides.
function(kavrin_translations program)
  cmake_parse_arguments(ARG "" "LIBRARY" "" ${ARGN})
  set(target ${program})
  if(ARG_LIBRARY)
    set(target ${ARG_LIBRARY})
  endif()
  find_package(Qt6 COMPONENTS Core LinguistTools QUIET)
  if(NOT Qt6LinguistTools_FOUND)
    message(WARNING "${program}: Qt Linguist tools not found, built without its English translation "
                    "(scripts/install-deps.sh installs qt6-l10n-tools and qt6-tools-dev)")
    return()
  endif()
  set(ts ${CMAKE_CURRENT_SOURCE_DIR}/translations/${program}_en.ts)
  if(NOT EXISTS ${ts})
    # A new program starts from an empty catalogue; lupdate fills it.
    file(WRITE ${ts} "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n"
                     "<TS version=\"2.1\" language=\"en_US\" sourcelanguage=\"ru_RU\">\n</TS>\n")
  endif()
  qt_add_translations(${target} TS_FILES ${ts} RESOURCE_PREFIX /i18n
                      LUPDATE_OPTIONS -no-obsolete -locations none)
  if(NOT target STREQUAL program)
    # The refresh target is named after the program whatever holds the sources.
    add_custom_target(${program}_lupdate)
    add_dependencies(${program}_lupdate ${target}_lupdate)
    target_link_libraries(${target} PUBLIC kavrin_l10n)
  else()
    target_link_libraries(${target} PRIVATE kavrin_l10n)
  endif()
endfunction()
