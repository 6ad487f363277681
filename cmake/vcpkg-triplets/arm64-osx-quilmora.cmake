# The libraries of the macOS build: arm64, built for the oldest macOS the
# launcher runs on, and static, so the application carries them inside its
# executables and links nothing outside /usr/lib and /System.
set(VCPKG_TARGET_ARCHITECTURE arm64)
set(VCPKG_CRT_LINKAGE dynamic)
set(VCPKG_LIBRARY_LINKAGE static)
set(VCPKG_CMAKE_SYSTEM_NAME Darwin)
set(VCPKG_OSX_ARCHITECTURES arm64)
set(VCPKG_OSX_DEPLOYMENT_TARGET 11.0)
# Only release libraries: the launcher's own debug information is enough.
set(VCPKG_BUILD_TYPE release)

if(PORT STREQUAL "curl")
  # curl with OpenSSL reads the trusted roots from a file; the one macOS
  # keeps up to date with the system is /etc/ssl/cert.pem. Without it, a
  # static OpenSSL would look in the folder it was built in.
  list(APPEND VCPKG_CMAKE_CONFIGURE_OPTIONS "-DCURL_CA_BUNDLE=/etc/ssl/cert.pem"
       "-DCURL_CA_PATH=none")
endif()
