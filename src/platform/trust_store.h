// The CA bundle file as an OpenSSL certificate store that decodes a
// certificate only when a verification asks for its subject.
//
// A system bundle holds some 140 certificates, and decoding all of them costs
// OpenSSL 3 tens of milliseconds, more than a whole small download over
// loopback; a verification needs one or two of them. The store indexes the
// bundle by subject name (decoding names only) and decodes a certificate the
// first time a chain asks for its subject, as OpenSSL's hashed-directory
// lookup does; what it decoded stays in the store for every later connection.
// Trust is the same as the whole bundle loaded: the same certificates, found
// by the same subject lookups.
//
// A bundle that holds other forms than plain certificates (CRLs, "TRUSTED
// CERTIFICATE" blocks) is loaded whole instead, every object in it, as
// OpenSSL reads a bundle file.
//
// Beside the bundle, a CA directory in OpenSSL's hashed form (a certificate
// of subject S in "{hash of S}.0", ".1", ...) is looked up by subject as well,
// through OpenSSL's own directory lookup: the bundle first, then the
// directory, as libcurl sets a CA file and a CA path.
//
// Error conventions: nullptr when the text holds no certificate or does not
// parse.
#pragma once

#include <openssl/x509_vfy.h>

#include <string_view>

namespace korvel {

// A new store over the bundle's certificates, and those of the hashed CA
// directory when `ca_dir` names one (nullptr: none), with the verification
// flags libcurl sets on the stores it builds (trusted certificates first,
// partial chains); the caller owns the reference. The store keeps its own
// copy of what it needs from `pem`; the directory is read when a
// verification asks for a subject the bundle does not hold.
X509_STORE* trust_store_from_bundle(std::string_view pem, const char* ca_dir = nullptr);

}  // namespace korvel
