// The store over a CA bundle trusts what the bundle trusts and nothing else,
// and decodes only the certificates a verification asks for. Certificates
// are made here, in memory: a CA, a server certificate it signed, and others.
#include "platform/trust_store.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace korvel {
namespace {

struct Freer {
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  void operator()(X509_CRL* c) const { X509_CRL_free(c); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

// A key and the certificate made for it.
struct Identity {
  Owned<EVP_PKEY> key;
  Owned<X509> cert;
};

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate named `cn`, signed by `issuer` (itself when none): a CA's
// unless `ca` is false.
Identity make_identity(const std::string& cn, const Identity* issuer, bool ca) {
  static long serial = 1;
  Identity id{Owned<EVP_PKEY>(EVP_EC_gen("P-256")), Owned<X509>(X509_new())};
  X509* x = id.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(x, id.key.get());
  X509* signer_cert = issuer != nullptr ? issuer->cert.get() : x;
  add_extension(x, signer_cert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  add_extension(x, signer_cert, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) add_extension(x, signer_cert, NID_authority_key_identifier, "keyid:always");
  X509_sign(x, issuer != nullptr ? issuer->key.get() : id.key.get(), EVP_sha256());
  return id;
}

// What `write` puts into a memory BIO, as text.
template <class Write>
std::string written(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of(X509* cert) {
  return written([cert](BIO* bio) { PEM_write_bio_X509(bio, cert); });
}

std::string crl_pem(const Identity& ca) {
  Owned<X509_CRL> crl(X509_CRL_new());
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get()));
  Owned<X509> now(X509_new());
  X509_gmtime_adj(X509_getm_notBefore(now.get()), 0);
  X509_CRL_set1_lastUpdate(crl.get(), X509_get0_notBefore(now.get()));
  X509_CRL_sign(crl.get(), ca.key.get(), EVP_sha256());
  return written([&crl](BIO* bio) { PEM_write_bio_X509_CRL(bio, crl.get()); });
}

// Whether `leaf`, with `chain` sent beside it as a server does, verifies
// against `store`.
bool verifies(X509_STORE* store, X509* leaf, const std::vector<X509*>& chain = {}) {
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (X509* c : chain) sk_X509_push(untrusted, c);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, untrusted);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  return ok;
}

std::size_t decoded(X509_STORE* store) {
  return static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)));
}

class TrustStore : public ::testing::Test {
 protected:
  Identity root_ = make_identity("korvel test root", nullptr, true);
  Identity intermediate_ = make_identity("korvel test intermediate", &root_, true);
  Identity server_ = make_identity("127.0.0.1", &intermediate_, false);
  Identity direct_ = make_identity("direct.example", &root_, false);
  // Another CA under the root's very name, with its own key: an expired or
  // renewed root sits beside the current one in real bundles.
  Identity namesake_ = make_identity("korvel test root", nullptr, true);
  Identity other_a_ = make_identity("Other Root A", nullptr, true);
  Identity other_b_ = make_identity("Other Root B", nullptr, true);
};

TEST_F(TrustStore, TrustsWhatTheBundleTrustsAndNothingElse) {
  const std::string root = pem_of(root_.cert.get());
  const std::string others = pem_of(other_a_.cert.get()) + pem_of(other_b_.cert.get());
  struct Case {
    const char* what;
    std::string bundle;
    bool direct_verifies;  // a certificate the root signed
    bool chained_verifies; // one under the intermediate, sent with it
  };
  const std::vector<Case> cases = {
      {"the root among others", others + root, true, true},
      {"the root first", root + others, true, true},
      {"others only", others, false, false},
      {"the root after a namesake with another key", pem_of(namesake_.cert.get()) + root, true, true},
      {"the namesake alone", pem_of(namesake_.cert.get()), false, false},
      {"the intermediate alone (a partial chain, as libcurl allows)", others + pem_of(intermediate_.cert.get()),
       false, true},
      {"text around the blocks", "# Other Root A\n" + pem_of(other_a_.cert.get()) + "\n# korvel\n" + root + "\n",
       true, true},
      {"a CRL beside the certificates (loaded whole)", others + crl_pem(other_a_) + root, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Owned<X509_STORE> store(trust_store_from_bundle(c.bundle));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(verifies(store.get(), direct_.cert.get()), c.direct_verifies);
    EXPECT_EQ(verifies(store.get(), server_.cert.get(), {intermediate_.cert.get()}), c.chained_verifies);
    // Asked again, from what the store kept.
    EXPECT_EQ(verifies(store.get(), direct_.cert.get()), c.direct_verifies);
  }
}

TEST_F(TrustStore, DecodesOnlyTheCertificatesAVerificationAsksFor) {
  const std::string bundle =
      pem_of(other_a_.cert.get()) + pem_of(root_.cert.get()) + pem_of(other_b_.cert.get());
  Owned<X509_STORE> store(trust_store_from_bundle(bundle));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(decoded(store.get()), 0u);
  EXPECT_TRUE(verifies(store.get(), direct_.cert.get()));
  EXPECT_EQ(decoded(store.get()), 1u);
  EXPECT_TRUE(verifies(store.get(), direct_.cert.get()));
  EXPECT_EQ(decoded(store.get()), 1u);
}

// A CA directory in OpenSSL's hashed form: a CA found there by its
// subject's hash is trusted beside the bundle, read only when asked for; one
// in no file of its hash, or in no directory, is not.
TEST_F(TrustStore, TrustsTheHashedCaDirectoryBesideTheBundle) {
  const std::string hash = fmt::format("{:08x}", X509_subject_name_hash(root_.cert.get()));
  const std::string others = pem_of(other_a_.cert.get()) + pem_of(other_b_.cert.get());
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, contents
    std::string bundle;
    bool verifies;
  };
  const std::vector<Case> cases = {
      {"the root in its hashed file", {{hash + ".0", pem_of(root_.cert.get())}}, others, true},
      {"the root after a namesake of its hash",
       {{hash + ".0", pem_of(namesake_.cert.get())}, {hash + ".1", pem_of(root_.cert.get())}}, others, true},
      {"beside a bundle loaded whole", {{hash + ".0", pem_of(root_.cert.get())}}, others + crl_pem(other_a_), true},
      {"the root under another name", {{"root.pem", pem_of(root_.cert.get())}}, others, false},
      {"the namesake alone", {{hash + ".0", pem_of(namesake_.cert.get())}}, others, false},
      {"an empty directory", {}, others, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    for (const auto& [name, text] : c.files) test::write_file(dir / name, text);
    Owned<X509_STORE> store(trust_store_from_bundle(c.bundle, dir.path().c_str()));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(verifies(store.get(), direct_.cert.get()), c.verifies);
    EXPECT_EQ(verifies(store.get(), server_.cert.get(), {intermediate_.cert.get()}), c.verifies);
  }
  // Without the directory, the bundle alone.
  test::TempDir dir;
  test::write_file(dir / (hash + ".0"), pem_of(root_.cert.get()));
  Owned<X509_STORE> bundle_only(trust_store_from_bundle(others));
  EXPECT_FALSE(verifies(bundle_only.get(), direct_.cert.get()));
  // Read when asked for: nothing decoded before the verification.
  Owned<X509_STORE> store(trust_store_from_bundle(others, dir.path().c_str()));
  EXPECT_EQ(decoded(store.get()), 0u);
  EXPECT_TRUE(verifies(store.get(), direct_.cert.get()));
}

TEST_F(TrustStore, RefusesTextThatHoldsNoCertificate) {
  std::string root = pem_of(root_.cert.get());
  std::string cut = root.substr(0, root.size() / 2);
  std::string bad_base64 = root;
  bad_base64[root.find('\n') + 5] = '!';
  for (const std::string& text : {std::string(), std::string("no certificates here\n"), cut, bad_base64,
                                  crl_pem(root_)}) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(trust_store_from_bundle(text), nullptr);
  }
}

}  // namespace
}  // namespace korvel
