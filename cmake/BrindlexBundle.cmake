# The application bundle as users receive it:
#
#   <FOLDER>/Brindlex Desktop.app/Contents/
#     MacOS/brindlex-client         the shell with the core linked in statically
#     Helpers/<tool>                the tool stand-ins the application runs
#     Info.plist                    identity, version and build
#     Resources/client-build.json   the build record
#     Resources/icon.icns, icon.png the bundle icons
#     Resources/icons/hicolor/<N>x<N>/apps/<identifier>.png
#                                   the icons the desktop registration installs
#
#   brindlex_app_bundle(TARGET bundle FOLDER <folder> VERSION 1.0.2
#                       [STAMP_SOURCE <build_stamp.cc> STAMP_RECORD <build_stamp.json>
#                        [CONTEXT_CONFIG <brindlex.conf.json>]])
#
# makes the custom target TARGET (and the executable TARGET_executable). The
# executable is made of the very objects of brindlex-client and
# libbrindlex_core.so: it names no project library and no RPATH or RUNPATH,
# so a copy of the bundle runs in any folder with the build tree gone.
#
# Without the STAMP_* arguments the bundle carries the build's own stamp
# (core/versioninfo). With them it is a bundle of another build made of the
# same objects but three: the build stamp (STAMP_SOURCE, generated in the
# calling folder with its record STAMP_RECORD by
# core/versioninfo/build_stamp.cmake), the embedded front-end, whose build
# record is the stamp's, and the context tables, generated from CONTEXT_CONFIG
# (which names VERSION; the shell's configuration by default).
#
# With BRINDLEX_SIGNING_KEY, BRINDLEX_SIGNING_CERTIFICATE and
# BRINDLEX_SIGNING_CHAIN set, the bundle is sealed with the signing tool for
# the team BRINDLEX_SIGNING_TEAM; otherwise it is left unsigned (a test signs
# its copies with a signing authority it makes).
include_guard(GLOBAL)

set(BRINDLEX_SIGNING_KEY "" CACHE FILEPATH "Private key (PEM) a release bundle is signed with; empty: unsigned")
set(BRINDLEX_SIGNING_CERTIFICATE "" CACHE FILEPATH "Signing certificate (PEM) of BRINDLEX_SIGNING_KEY")
set(BRINDLEX_SIGNING_CHAIN "" CACHE FILEPATH "Intermediate certificates (PEM) between the signing certificate and its root")
set(BRINDLEX_SIGNING_TEAM "ZQ3RW8XM5P" CACHE STRING "Team (certificate subject OU) a release bundle is signed for")

function(brindlex_app_bundle)
  cmake_parse_arguments(B "" "TARGET;FOLDER;VERSION;STAMP_SOURCE;STAMP_RECORD;CONTEXT_CONFIG" "" ${ARGN})
  if(NOT B_TARGET OR NOT B_FOLDER OR NOT B_VERSION)
    message(FATAL_ERROR "brindlex_app_bundle needs TARGET, FOLDER and VERSION")
  endif()
  set(exe ${B_TARGET}_executable)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/bundle_assemble.cmake)
  get_property(core_modules GLOBAL PROPERTY BRINDLEX_CORE_MODULES)

  set(objects $<TARGET_OBJECTS:brindlex_core_startup>)
  set(record ${PROJECT_BINARY_DIR}/generated/core/versioninfo/build_stamp.json)
  set(stamp_depends brindlex_build_stamp)
  foreach(mod ${core_modules})
    if(B_STAMP_SOURCE AND mod STREQUAL "brindlex_versioninfo")
      list(APPEND objects "$<FILTER:$<TARGET_OBJECTS:${mod}>,EXCLUDE,/build_stamp\\.cc\\.o$>")
    else()
      list(APPEND objects $<TARGET_OBJECTS:${mod}>)
    endif()
  endforeach()
  set(sources ${PROJECT_SOURCE_DIR}/shell/main.cc ${PROJECT_SOURCE_DIR}/shell/bundle/bundled_tools.cc)
  if(B_STAMP_SOURCE)
    if(NOT B_STAMP_RECORD)
      message(FATAL_ERROR "brindlex_app_bundle: STAMP_SOURCE needs STAMP_RECORD")
    endif()
    set(record ${B_STAMP_RECORD})
    set(stamp_depends "")
    list(APPEND sources ${B_STAMP_SOURCE})
  endif()
  if(B_STAMP_SOURCE)
    # The shell's objects but the embedded front-end, whose build record is
    # the stamp, and the context tables, which name the version.
    list(APPEND objects
         "$<FILTER:$<TARGET_OBJECTS:brindlex_shell>,EXCLUDE,/(context_tables_data|embedded_frontend)\\.cc\\.o$>")
  endif()

  add_executable(${exe} ${sources} ${objects})
  if(B_STAMP_SOURCE)
    file(READ ${PROJECT_SOURCE_DIR}/shell/brindlex.conf.json conf)
    string(JSON frontend GET "${conf}" frontendDist)
    brindlex_asset_table(TARGET ${exe}
      FOLDER ${PROJECT_SOURCE_DIR}/shell/${frontend}
      OUTPUT bundles/${B_TARGET}/embedded_frontend
      NAMESPACE brindlex::shell
      FUNCTION EmbeddedFrontendAssets
      ADD /assets/build.json=${B_STAMP_RECORD})
  endif()
  if(B_STAMP_SOURCE)
    if(NOT B_CONTEXT_CONFIG)
      set(B_CONTEXT_CONFIG ${PROJECT_SOURCE_DIR}/shell/brindlex.conf.json)
    endif()
    file(GLOB capabilities ${PROJECT_SOURCE_DIR}/shell/context/*.json)
    brindlex_context_tables(TARGET ${exe}
      OUTPUT bundles/${B_TARGET}/context_tables_data
      CONFIG ${B_CONTEXT_CONFIG}
      MANIFESTS ${PROJECT_SOURCE_DIR}/tools/manifests/core.json ${PROJECT_SOURCE_DIR}/tools/manifests/native-platform.json
      CAPABILITIES ${capabilities})
  endif()
  # The archives come after the objects: they bring the outside libraries and
  # add nothing the objects define.
  target_link_libraries(${exe} PRIVATE brindlex_shell brindlex_native_platform ${core_modules})
  set_target_properties(${exe} PROPERTIES
    OUTPUT_NAME brindlex-client
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${B_TARGET}
    SKIP_BUILD_RPATH ON
    INSTALL_RPATH ""
    LINKER_LANGUAGE CXX)

  set(helpers brindlex_sw_vers brindlex_plutil brindlex_codesign brindlex_spctl brindlex_open brindlex_lsregister
              brindlex_scutil brindlex_route)
  set(helper_files "")
  foreach(h ${helpers})
    list(APPEND helper_files $<TARGET_FILE:${h}>)
  endforeach()
  string(REPLACE ";" "|" helper_list "${helper_files}")

  set(theme ${CMAKE_CURRENT_BINARY_DIR}/${B_TARGET}_icons)
  set(icon ${PROJECT_SOURCE_DIR}/h5/icons/icon.png)
  add_custom_command(
    OUTPUT ${theme}/512x512/apps/${BRINDLEX_BUNDLE_IDENTIFIER}.png
    COMMAND icon_gen --theme ${icon} ${theme} ${BRINDLEX_BUNDLE_IDENTIFIER}
    DEPENDS icon_gen ${icon}
    COMMENT "Scaling the theme icons of ${B_TARGET}"
    VERBATIM)

  set(app "${B_FOLDER}/Brindlex Desktop.app")
  set(sign_args "")
  if(BRINDLEX_SIGNING_KEY)
    set(sign_args -DSIGN_TOOL=$<TARGET_FILE:brindlex_sign_bundle> -DSIGN_KEY=${BRINDLEX_SIGNING_KEY}
                  -DSIGN_CERTIFICATE=${BRINDLEX_SIGNING_CERTIFICATE} -DSIGN_CHAIN=${BRINDLEX_SIGNING_CHAIN}
                  -DSIGN_TEAM=${BRINDLEX_SIGNING_TEAM})
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(arch arm64)
  else()
    set(arch x86_64)
  endif()
  # The bundle is made again whenever the executable, a tool, the icons or
  # the build record change; the record follows the stamp.
  set(done ${CMAKE_CURRENT_BINARY_DIR}/${B_TARGET}.assembled)
  add_custom_command(
    OUTPUT ${done}
    COMMAND ${CMAKE_COMMAND}
            "-DBUNDLE=${app}"
            -DEXECUTABLE=$<TARGET_FILE:${exe}>
            -DRECORD=${record}
            "-DHELPERS=${helper_list}"
            -DICON_DIR=${PROJECT_SOURCE_DIR}/h5/icons
            -DTHEME=${theme}
            -DVERSION=${B_VERSION}
            -DIDENTIFIER=${BRINDLEX_BUNDLE_IDENTIFIER}
            "-DPRODUCT=Brindlex Desktop"
            -DARCH=${arch}
            -DREADELF=${CMAKE_READELF}
            -DSTRIP=${CMAKE_STRIP}
            ${sign_args}
            -P ${script}
    COMMAND ${CMAKE_COMMAND} -E touch ${done}
    DEPENDS ${exe} ${helpers} ${record} ${theme}/512x512/apps/${BRINDLEX_BUNDLE_IDENTIFIER}.png
            ${PROJECT_SOURCE_DIR}/h5/icons/icon.icns ${script}
    COMMENT "Assembling ${app}"
    VERBATIM)
  add_custom_target(${B_TARGET} ALL DEPENDS ${done})
  if(stamp_depends)
    add_dependencies(${B_TARGET} ${stamp_depends})
  endif()
  if(BRINDLEX_SIGNING_KEY)
    add_dependencies(${B_TARGET} brindlex_sign_bundle)
  endif()
endfunction()
