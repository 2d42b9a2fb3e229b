# The web frontend (frontend/): built with its own tooling (npm, Vite) while the program is
# built, and embedded as the frontend asset table. Its Node packages are installed by
# scripts/setup-packages.sh (`npm ci` from the committed lockfile).
#
# KESTRO_FRONTEND_PREBUILT_DIR embeds an already built folder instead (a machine without Node).
set(KESTRO_FRONTEND_PREBUILT_DIR "" CACHE PATH
  "Folder of an already built web frontend to embed instead of building frontend/")

set(KESTRO_FRONTEND_SOURCE_DIR "${PROJECT_SOURCE_DIR}/frontend")
find_program(KESTRO_NPM npm)
find_program(KESTRO_FLOCK flock)
if(KESTRO_FLOCK)
  set(kestro_frontend_lock "${KESTRO_FLOCK}" "${KESTRO_FRONTEND_SOURCE_DIR}/node_modules/.kestro-build.lock")
endif()

# kestro_frontend_asset_table(<target> FUNCTION <namespace::name>)
# A static library whose one function returns the asset table of the built frontend. The
# frontend is rebuilt (into the build tree, never into frontend/) when one of its sources,
# its configuration or its lockfile changes.
function(kestro_frontend_asset_table target)
  cmake_parse_arguments(ARG "" "FUNCTION" "" ${ARGN})
  if(KESTRO_FRONTEND_PREBUILT_DIR)
    kestro_asset_table(${target} INPUT "${KESTRO_FRONTEND_PREBUILT_DIR}" FUNCTION "${ARG_FUNCTION}")
    return()
  endif()
  if(NOT KESTRO_NPM)
    message(FATAL_ERROR "npm is needed to build the web frontend (or set KESTRO_FRONTEND_PREBUILT_DIR)")
  endif()
  set(src "${KESTRO_FRONTEND_SOURCE_DIR}")
  set(out "${CMAKE_BINARY_DIR}/frontend/build")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.cpp")
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${src}/src/*" "${src}/static/*")
  list(FILTER inputs EXCLUDE REGEX "\\.test\\.ts$")
  list(APPEND inputs "${src}/package.json" "${src}/package-lock.json" "${src}/vite.config.ts"
    "${src}/tsconfig.json")
  add_custom_command(OUTPUT "${output}" "${out}/index.html"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${out}"
    # SvelteKit keeps its generated files in frontend/.svelte-kit, shared by every build tree:
    # the lock keeps two trees from building the frontend at the same time.
    COMMAND ${kestro_frontend_lock} ${CMAKE_COMMAND} -E env "KESTRO_FRONTEND_OUT=${out}"
            "KESTRO_WEB_APP_URL=${KESTRO_WEB_APP_URL}" "${KESTRO_NPM}" run --silent build
    COMMAND ${CMAKE_COMMAND} -E env "ASAN_OPTIONS=detect_leaks=0" $<TARGET_FILE:asset_table_gen>
            --input "${out}" --output "${output}" --function "${ARG_FUNCTION}"
    WORKING_DIRECTORY "${src}"
    DEPENDS asset_table_gen ${inputs} "${src}/node_modules/.package-lock.json"
    COMMENT "Building the web frontend and its asset table"
    VERBATIM)
  add_library(${target} STATIC "${output}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${target} PRIVATE kestro_compile_settings)
endfunction()

if(NOT KESTRO_FRONTEND_PREBUILT_DIR AND NOT EXISTS "${KESTRO_FRONTEND_SOURCE_DIR}/node_modules/.package-lock.json")
  message(WARNING "frontend/node_modules is missing: run scripts/setup-packages.sh before building")
endif()
