// What every libcurl easy handle of korvel shares about TLS, so that a run pays
// the expensive parts of HTTPS once instead of once per connection:
//
// - The trusted certificates are read from libcurl's CA bundle file alone, not
//   also from its CA directory: libcurl keeps the certificate store it built
//   from a bundle in its multi handle and hands it to every later connection,
//   but builds it afresh for each connection when a directory is configured
//   too. Where the bundle file is missing, the directory stays in use.
// - TLS sessions go into one process-wide cache (a libcurl share handle with
//   its own locks, so handles on any thread may use it), so that a new
//   connection to a host resumes the session of an earlier one, even one made
//   by another easy handle, when the server allows it.
//
// Error conventions: nothing here fails; a handle that cannot get the shared
// cache (out of memory) keeps its own.
#pragma once

#include <curl/curl.h>

namespace korvel {

// Applies both to a freshly made easy handle, before its first transfer.
void share_tls_state(CURL* easy);

}  // namespace korvel
