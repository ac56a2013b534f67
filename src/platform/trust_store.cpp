#include "platform/trust_store.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvel {

namespace {

struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

// One certificate of the bundle: its subject, decoded, and its DER form.
struct Entry {
  std::unique_ptr<X509_NAME, NameFree> subject;
  std::string der;
};

using Index = std::vector<Entry>;

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kCertificate = "CERTIFICATE";

// The base64 body of a PEM block, decoded; none when it is not base64.
std::optional<std::string> decode_base64(std::string_view body) {
  std::string out(body.size() / 4 * 3 + 4, '\0');
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  EVP_DecodeInit(ctx);
  int n = 0;
  int tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const bool ok = EVP_DecodeUpdate(ctx, dst, &n, reinterpret_cast<const unsigned char*>(body.data()),
                                   static_cast<int>(body.size())) >= 0 &&
                  EVP_DecodeFinal(ctx, dst + n, &tail) == 1;
  EVP_ENCODE_CTX_free(ctx);
  if (!ok) return std::nullopt;
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Reads one DER header at `p` (within `end`); on success `p` is at the
// contents and `len` their length.
bool read_header(const unsigned char*& p, const unsigned char* end, long& len, int& tag, int& cls) {
  if (p >= end) return false;
  const int r = ASN1_get_object(&p, &len, &tag, &cls, end - p);
  return (r & 0x80) == 0 && r != 0x21 && len <= end - p;  // no error, definite length, fits
}

// The subject of a DER certificate: Certificate ::= SEQUENCE { tbsCertificate
// SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer, validity,
// subject, ... } ... }.
X509_NAME* subject_of(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  long len = 0;
  int tag = 0;
  int cls = 0;
  if (!read_header(p, end, len, tag, cls) || tag != V_ASN1_SEQUENCE) return nullptr;  // Certificate
  if (!read_header(p, end, len, tag, cls) || tag != V_ASN1_SEQUENCE) return nullptr;  // tbsCertificate
  end = p + len;
  const unsigned char* field = p;
  if (!read_header(p, end, len, tag, cls)) return nullptr;
  if (cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {  // the version: skip it
    field = p += len;
    if (!read_header(p, end, len, tag, cls)) return nullptr;
  }
  for (int skipped = 0; skipped < 4; ++skipped) {  // serial, signature, issuer, validity
    field = p += len;
    if (!read_header(p, end, len, tag, cls)) return nullptr;
  }
  if (tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL) return nullptr;
  const unsigned char* name = field;
  return d2i_X509_NAME(nullptr, &name, (p + len) - field);
}

// Every block of the bundle, indexed; none when one block is not a
// certificate or does not parse.
std::optional<Index> index_blocks(std::string_view pem) {
  const std::string end_line = std::string("-----END ").append(kCertificate).append(kDashes);
  Index index;
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const std::size_t label = at + kBegin.size();
    const std::size_t label_end = pem.find(kDashes, label);
    if (label_end == std::string_view::npos || pem.substr(label, label_end - label) != kCertificate)
      return std::nullopt;
    const std::size_t body = label_end + kDashes.size();
    const std::size_t stop = pem.find(end_line, body);
    if (stop == std::string_view::npos) return std::nullopt;
    auto der = decode_base64(pem.substr(body, stop - body));
    if (!der) return std::nullopt;
    X509_NAME* subject = subject_of(*der);
    if (subject == nullptr) return std::nullopt;
    index.push_back({std::unique_ptr<X509_NAME, NameFree>(subject), std::move(*der)});
    at = stop + end_line.size();
  }
  return index;
}

// The lookup OpenSSL calls for a subject it has not yet seen in the store:
// every bundle certificate of that subject goes into the store, and the
// store's first one of that subject is the answer. OpenSSL takes a lookup's
// answer as borrowed from the store and adds its own reference.
int by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  const auto* index = static_cast<const Index*>(X509_LOOKUP_get_method_data(lookup));
  if (type != X509_LU_X509 || index == nullptr) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool added = false;
  for (const Entry& e : *index) {
    if (X509_NAME_cmp(e.subject.get(), name) != 0) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(e.der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(e.der.size()));
    if (cert == nullptr) continue;
    added = X509_STORE_add_cert(store, cert) == 1 || added;
    X509_free(cert);
  }
  if (!added || X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* kept = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = kept != nullptr ? X509_OBJECT_get0_X509(kept) : nullptr;
  X509_STORE_unlock(store);
  if (cert == nullptr || X509_OBJECT_set1_X509(ret, cert) != 1) return 0;
  X509_free(cert);  // the store's references alone again: the answer is borrowed
  return 1;
}

// The lookup is freed with its store, and the index with it.
void free_index(X509_LOOKUP* lookup) { delete static_cast<Index*>(X509_LOOKUP_get_method_data(lookup)); }

X509_LOOKUP_METHOD* bundle_lookup_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("korvel CA bundle index");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, &by_subject);
      X509_LOOKUP_meth_set_free(m, &free_index);
    }
    return m;
  }();
  return method;
}

// The store over an index of the bundle's certificates; nullptr when the
// bundle is not certificates alone.
X509_STORE* indexed_store(std::string_view pem) {
  auto index = index_blocks(pem);
  if (!index || index->empty() || bundle_lookup_method() == nullptr) return nullptr;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, bundle_lookup_method());
  if (lookup == nullptr) {
    X509_STORE_free(store);
    return nullptr;
  }
  auto* owned = new Index(std::move(*index));
  if (X509_LOOKUP_set_method_data(lookup, owned) != 1) {
    delete owned;
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

// Every certificate and CRL of the bundle decoded into a new store; nullptr
// when it holds no certificate.
X509_STORE* loaded_store(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  STACK_OF(X509_INFO)* infos = bio != nullptr ? PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  X509_STORE* store = infos != nullptr ? X509_STORE_new() : nullptr;
  int certificates = 0;
  for (int i = 0; store != nullptr && i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr && X509_STORE_add_cert(store, info->x509) == 1) ++certificates;
    if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  if (certificates == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

}  // namespace

X509_STORE* trust_store_from_bundle(std::string_view pem, const char* ca_dir) {
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  X509_STORE* store = indexed_store(pem);
  if (store == nullptr) store = loaded_store(pem);
  if (store == nullptr) return nullptr;
  if (ca_dir != nullptr) {
    // After the bundle's lookup, so a subject the bundle holds is taken from it.
    X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (dir == nullptr || X509_LOOKUP_add_dir(dir, ca_dir, X509_FILETYPE_PEM) != 1) {
      X509_STORE_free(store);
      return nullptr;
    }
  }
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace korvel
