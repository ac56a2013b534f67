// Token lookups, the auth_status record, the credential stores and the token
// provider of the resolvers.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/env_lookup.h"
#include "events/auth_tokens.h"
#include "events/credential_store.h"
#include "events/event_json.h"
#include "events/redaction.h"
#include "events/secret_registry.h"
#include "events/token_provider.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using nlohmann::json;

// Checks how tokens are found in an environment snapshot or a credential store, how the
// auth_status record reports their source, and how the token provider trims, remembers and
// registers what it hands out. This helper puts one value in an in-memory backend under the
// service name the program uses, so that lookups reach it through the ordinary store. Lookups add
// to a registry of secrets that the tests compare as a whole, so those tests need it to be empty
// when they start.
std::unique_ptr<CredentialStore> store_with(std::string_view key, std::string_view value) {
  auto backend = std::make_unique<InMemoryCredentialBackend>();
  EXPECT_TRUE(backend->store(kCredentialServiceName, key, value).ok());
  return std::make_unique<ServiceCredentialStore>(std::move(backend));
}

// at() throws on an absent service, so a missing row fails the test instead of reading as null.
json status_of(const AuthStatusRecord& r, const char* service) { return r.services.at(service); }

TEST(AuthTokens, ParseAuthService) {
  EXPECT_EQ(parse_auth_service("github"), AuthService::github);
  // The trailing character is a no-break space, which is trimmed like a plain one; case is ignored
  // too.
  EXPECT_EQ(parse_auth_service("  HF\u00a0"), AuthService::hf);
  EXPECT_EQ(parse_auth_service("GitHub"), AuthService::github);
  for (const char* bad : {"gh", "huggingface", "", " "}) {
    EXPECT_EQ(parse_auth_service(bad), std::nullopt) << bad;
  }
}

TEST(AuthTokens, ShortFirstVariableFallsThroughToTheSecond) {
  EnvSnapshot env;
  env.set("GITHUB_TOKEN", "abc");
  env.set("GH_TOKEN", "gh-longer-token");
  UnavailableCredentialStore store;
  const std::optional<FoundToken> found = lookup_auth_token(AuthService::github, env, store);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->token, "gh-longer-token");
  EXPECT_EQ(found->source, TokenSource::environment);
  // The whole registry is compared, which also shows that the rejected "abc" was not registered on
  // the way to the second variable.
  EXPECT_EQ(registered_secrets_snapshot(), std::vector<std::string>{"gh-longer-token"});

  const AuthStatusRecord status = auth_status_record(env, store);
  EXPECT_EQ(status_of(status, "github")["source"], "env");
  EXPECT_EQ(status_of(status, "hf")["source"], "none");
}

TEST(AuthTokens, EnvironmentValueIsUsedUntrimmed) {
  EnvSnapshot env;
  // The spaces are part of the token here, whereas EnvTokenProvider below trims its values.
  env.set("HF_TOKEN", " hf_value ");
  ServiceCredentialStore store(std::make_unique<NoCredentialStore>());
  const std::optional<FoundToken> found = lookup_auth_token(AuthService::hf, env, store);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->token, " hf_value ");
}

TEST(AuthTokens, NothingConfigured) {
  UnavailableCredentialStore store;
  EXPECT_FALSE(lookup_auth_token(AuthService::hf, EnvSnapshot{}, store));
  const AuthStatusRecord status = auth_status_record(EnvSnapshot{}, store);
  // The services move into a record with a fixed timestamp so the line can be compared byte for
  // byte. The redactor gets no secrets and an empty environment.
  EXPECT_EQ(event_to_json_line(
                AuthStatusRecord{.timestamp = 1, .services = status.services},
                build_redactor({}, EnvSnapshot{})),
            R"({"event": "auth_status", "timestamp": 1.0, "services": {"github": {"configured": false, "label": "GitHub API", "service": "github", "source": "none"}, "hf": {"configured": false, "label": "Hugging Face Hub", "service": "hf", "source": "none"}}})"
            "\n");
  EXPECT_TRUE(registered_secrets_snapshot().empty());
}

TEST(AuthTokens, StoreTokens) {
  // A two-byte stored text is no token, yet the status names the store.
  auto short_store = store_with("hf", "ab");
  EXPECT_FALSE(lookup_auth_token(AuthService::hf, EnvSnapshot{}, *short_store));
  EXPECT_EQ(status_of(auth_status_record(EnvSnapshot{}, *short_store), "hf")["source"],
            "credential_manager");
  // So "configured" does not promise that a lookup yields a token.
  EXPECT_EQ(status_of(auth_status_record(EnvSnapshot{}, *short_store), "hf")["configured"], true);

  auto good_store = store_with("github", "stored-token");
  const std::optional<FoundToken> found =
      lookup_auth_token(AuthService::github, EnvSnapshot{}, *good_store);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, TokenSource::store);
  EXPECT_EQ(registered_secrets_snapshot(), std::vector<std::string>{"stored-token"});
}

TEST(AuthTokens, CredentialStores) {
  UnavailableCredentialStore unavailable;
  const auto got = unavailable.get(AuthService::hf, "hf");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "secret store not available on this platform");
  EXPECT_FALSE(unavailable.set(AuthService::hf, "hf", "v").ok());
  EXPECT_FALSE(unavailable.del(AuthService::hf, "hf").ok());

  ServiceCredentialStore none(std::make_unique<NoCredentialStore>());
  // This backend accepts the value and drops it: the get below succeeds but holds nothing. A
  // successful set is therefore no proof that a value was kept.
  EXPECT_TRUE(none.set(AuthService::github, "github", "value").ok());
  const auto nothing = none.get(AuthService::github, "github");
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing.value());

  ServiceCredentialStore memory(std::make_unique<InMemoryCredentialBackend>());
  EXPECT_TRUE(memory.set(AuthService::hf, "hf", "kept").ok());
  // The value was set for hf and is read here through github: the entry is addressed by the key,
  // and the service argument does not separate entries.
  EXPECT_EQ(memory.get(AuthService::github, "hf").value(), std::optional<std::string>("kept"));
  EXPECT_TRUE(memory.del(AuthService::hf, "hf").ok());
  EXPECT_FALSE(memory.get(AuthService::hf, "hf").value());
}

TEST(TokenProvider, TrimsBlankAndPaddedValues) {
  EnvSnapshot env;
  // A value of blanks counts as unset, so the second variable supplies the token.
  env.set("HF_TOKEN", "   ");
  env.set("HUGGING_FACE_HUB_TOKEN", "  hf_padded_value\t");
  EnvTokenProvider provider(env, nullptr);
  EXPECT_EQ(provider.lookup_token(TokenKind::hf), std::optional<std::string>("hf_padded_value"));
  EXPECT_EQ(provider.lookup_token(TokenKind::github), std::nullopt);
  // The repeated lookup gives the list below its meaning: two answers, one entry.
  EXPECT_EQ(provider.lookup_token(TokenKind::hf), std::optional<std::string>("hf_padded_value"));
  EXPECT_EQ(provider.handed_out(), std::vector<std::string>{"hf_padded_value"});
}

TEST(TokenProvider, HandedOutTokensAreMaskedInLaterLines) {
  // The padded variable is no exact match of the trimmed token, so only the
  // registration masks the token where it appears on its own.
  test::ScopedEnv token("GITHUB_TOKEN", std::string(" ghp_padded_token "));
  const std::shared_ptr<TokenProvider> provider = token_provider_from_env();
  const std::optional<std::string> found = provider->lookup_token(TokenKind::github);
  ASSERT_EQ(found, std::optional<std::string>("ghp_padded_token"));
  // The lookup has to come before this line is written, since it is what registers the token. The
  // query key "a" is not sensitive by name, so the mask comes from the value.
  const std::string line = event_to_json_line(
      ErrorRecord{.timestamp = 1, .message = "https://x/?a=ghp_padded_token"});
  EXPECT_EQ(line, R"({"event": "error", "timestamp": 1.0, "message": "https://x/?a=***REDACTED***"})" "\n");
}

TEST(TokenProvider, SnapshotIgnoresLaterEnvironmentChanges) {
  // Declared outside the block so that the provider outlives the variable it was built from.
  std::shared_ptr<TokenProvider> provider;
  {
    test::ScopedEnv token("GH_TOKEN", std::string("first-token"));
    provider = token_provider_from_env();
  }
  test::ScopedEnv later("GITHUB_TOKEN", std::string("second-token"));
  EXPECT_EQ(provider->lookup_token(TokenKind::github), std::optional<std::string>("first-token"));
}

TEST(TokenProvider, FallsBackToTheStoreUnderTheServiceName) {
  auto backend = std::make_shared<InMemoryCredentialBackend>();
  // The service name is spelled out instead of taken from the constant, so a changed constant
  // fails here rather than orphaning entries already stored.
  ASSERT_TRUE(backend->store("krv", "github", " stored ").ok());
  EnvTokenProvider provider(EnvSnapshot{}, backend);
  EXPECT_EQ(provider.lookup_token(TokenKind::github), std::optional<std::string>("stored"));
  EXPECT_EQ(provider.lookup_token(TokenKind::hf), std::nullopt);
}

TEST(TokenProvider, RememberTokenKeepsOneCopy) {
  EnvTokenProvider provider(EnvSnapshot{}, nullptr);
  provider.remember_token("a");
  // A second value between the two equal ones shows that the repeat neither adds an entry nor
  // moves the first one.
  provider.remember_token("b");
  provider.remember_token("a");
  EXPECT_EQ(provider.handed_out(), (std::vector<std::string>{"a", "b"}));
  // Remembering alone registers nothing.
  EXPECT_TRUE(registered_secrets_snapshot().empty());
}

}  // namespace
}  // namespace korvel
