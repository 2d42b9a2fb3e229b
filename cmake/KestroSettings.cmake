# Build settings. Service endpoints and keys are cache variables here (never literals in the
# source); each can be overridden at run time by an environment variable of the same name.
option(KESTRO_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

# Service endpoints and keys of this build. Each can be overridden at run time by the
# environment variable of the same name (src/config/settings.h reads and checks them).
set(KESTRO_API_BASE_URL "https://api.kestro.io/" CACHE STRING "API base URL of the service")
set(KESTRO_WEB_APP_URL "https://app.kestro.io/" CACHE STRING
  "Address of the service's web application (item pages, sign-in)")
set(KESTRO_WEB_DOMAIN "kestro.io" CACHE STRING
  "The service's domain; the frontend's HTTP bridge may reach it and its subdomains")
set(KESTRO_WEB_DEV_DOMAIN "kestro.dev" CACHE STRING
  "The service's development domain; the frontend's HTTP bridge may reach it and its subdomains")
set(KESTRO_UPDATE_MANIFEST_HOST "updates.kestro.io" CACHE STRING
  "Host (and optional port) serving the update manifests over HTTPS")
# Base64 of the minisign public-key file of the update-signing key; its secret half is kept
# outside the repository by whoever signs releases.
set(KESTRO_UPDATER_PUBKEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgN0IxMTc5OUJEMDIzRDJFMwpSV1RqMGlQUW0za1JlNmtsUHUxdnZBVXJ0cmNvUjY0bS9CQnpMUTc4VHREZ3NGZTFUMzltSVoyYQo="
  CACHE STRING "Public key that update archives must be signed with")

# Error reports (crash reports and the user's reports): the project key of the error-reporting
# service (32 hexadecimal characters; this placeholder is replaced by the release build's key),
# its notify endpoint, and the product web site named as the reports' sender.
set(KESTRO_BUGSNAG_API_KEY "00000000000000000000000000000000" CACHE STRING
  "Project API key of the error-reporting service")
set(KESTRO_BUGSNAG_NOTIFY_URL "https://notify.bugsnag.com/" CACHE STRING
  "Notify endpoint of the error-reporting service")
set(KESTRO_PRODUCT_URL "https://kestro.io" CACHE STRING
  "The product web site, named as the sender of error reports")
