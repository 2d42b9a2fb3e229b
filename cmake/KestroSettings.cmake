# Build settings. Service endpoints and keys are cache variables here (never literals in the
# source); each can be overridden at run time by an environment variable of the same name.
option(KESTRO_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(KESTRO_APP_VERSION "${PROJECT_VERSION}" CACHE STRING "Version the application reports")
