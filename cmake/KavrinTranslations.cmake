# kavrin_translations(<program>): the English translation of a desktop program, one line in its
# CMakeLists. The program's texts stay Russian in the sources; <folder>/translations/<program>_en.ts is
# kept in the tree (refresh it with `cmake --build build --target <program>_lupdate`, translate it in
# Qt Linguist), and the .qm built from it is embedded in the program under :/i18n/. The program calls
# kavrin::InstallTranslator(app, "<program>") from l10n/translator.h once its QApplication exists.
function(kavrin_translations target)
  find_package(Qt6 COMPONENTS Core LinguistTools QUIET)
  if(NOT Qt6LinguistTools_FOUND)
    message(WARNING "${target}: Qt Linguist tools not found, built without its English translation "
                    "(scripts/install-deps.sh installs qt6-l10n-tools and qt6-tools-dev)")
    return()
  endif()
  set(ts ${CMAKE_CURRENT_SOURCE_DIR}/translations/${target}_en.ts)
  if(NOT EXISTS ${ts})
    # A new program starts from an empty catalogue; lupdate fills it.
    file(WRITE ${ts} "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n"
                     "<TS version=\"2.1\" language=\"en_US\" sourcelanguage=\"ru_RU\">\n</TS>\n")
  endif()
  qt_add_translations(${target} TS_FILES ${ts} RESOURCE_PREFIX /i18n LUPDATE_OPTIONS -no-obsolete)
  target_link_libraries(${target} PRIVATE kavrin_l10n)
endfunction()
