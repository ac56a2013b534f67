// What every libcurl easy handle of korvel shares about TLS, so that a run pays
// the expensive parts of HTTPS once instead of once per connection:
//
// - The trusted certificates are those libcurl was built to trust: its CA
//   bundle file, read once per process when the first connection needs it,
//   and its CA directory, whose hashed files are read by subject when a
//   verification asks for one, both in one certificate store that every
//   connection's TLS context takes (platform/trust_store.h: certificates are
//   decoded only when a verification asks for them); libcurl itself then
//   reads no CA file or directory. Where the bundle cannot be read, or
//   libcurl is not built on OpenSSL, libcurl's own defaults stay.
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
