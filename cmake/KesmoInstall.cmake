# Installs the plug-ins as one SuperCollider extension folder:
#
#   <prefix>/Kesmo/plugins/            the three plug-in modules
#   <prefix>/Kesmo/Classes/            the language classes of their units
#   <prefix>/Kesmo/HelpSource/Classes/ the help files of those classes
#
# The prefix is meant to be an Extensions folder, which both the server and
# the language search by default. Unless one is given at configure time
# (-DCMAKE_INSTALL_PREFIX) or at install time (cmake --install --prefix),
# it is the user's own Extensions folder.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  if(DEFINED ENV{XDG_DATA_HOME} AND NOT "$ENV{XDG_DATA_HOME}" STREQUAL "")
    set(kesmo_data_home "$ENV{XDG_DATA_HOME}")
  else()
    set(kesmo_data_home "$ENV{HOME}/.local/share")
  endif()
  set(CMAKE_INSTALL_PREFIX "${kesmo_data_home}/SuperCollider/Extensions" CACHE PATH
      "Install prefix: a SuperCollider Extensions folder" FORCE)
endif()

set(KESMO_EXTENSION_DIR Kesmo)
set(KESMO_LANGUAGE_DIR ${PROJECT_SOURCE_DIR}/plugins)

install(TARGETS KesmoTalmera KesmoSuvasta KesmoPellorin
  LIBRARY DESTINATION ${KESMO_EXTENSION_DIR}/plugins)
install(DIRECTORY ${KESMO_LANGUAGE_DIR}/Classes/
  DESTINATION ${KESMO_EXTENSION_DIR}/Classes
  FILES_MATCHING PATTERN "*.sc")
install(DIRECTORY ${KESMO_LANGUAGE_DIR}/HelpSource/
  DESTINATION ${KESMO_EXTENSION_DIR}/HelpSource
  FILES_MATCHING PATTERN "*.schelp")
