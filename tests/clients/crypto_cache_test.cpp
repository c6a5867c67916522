// The payload cipher and the token cache file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "utils/errors.hpp"
#include "clients/encryptor.hpp"
#include "clients/iam_auth.hpp"
#include "test_support.hpp"

using namespace zandrel;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Runs fn and returns the message of the std::exception it throws, or an empty string when it
// returns normally, so a test can compare an exact error text in one expression.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(PayloadCipher, Rfc8439Vector) {
  // RFC 8439, section 2.8.2.
  std::string key, nonce = std::string("\x07\x00\x00\x00\x40\x41\x42\x43\x44\x45\x46\x47", 12);
  // The key is 32 bytes counting up from 0x80 by one; 32 is the only length the cipher accepts, as
  // the 31-byte case in the next test shows.
  for (int i = 0; i < 32; ++i) key += static_cast<char>(0x80 + i);
  std::string aad("\x50\x51\x52\x53\xc0\xc1\xc2\xc3\xc4\xc5\xc6\xc7", 12);
  std::string text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  // The output is the ciphertext followed by a 16-byte tag, so its size is the text size plus 16
  // and the tag is its last 16 bytes.
  std::string ct = encrypt_chacha20_poly1305(key, text, nonce, aad);
  ASSERT_EQ(ct.size(), text.size() + 16);
  // The tags are compared as base64 so that a failure message prints readable text instead of raw
  // bytes.
  EXPECT_EQ(base64_encode(ct.substr(ct.size() - 16)), base64_encode(std::string(
      "\x1a\xe1\x0b\x59\x4f\x09\xe2\x6a\x7e\x90\x2e\xcb\xd0\x60\x06\x91", 16)));
  // decrypt takes key, nonce, ciphertext and aad in that order, while encrypt takes the text
  // before the nonce.
  EXPECT_EQ(decrypt_chacha20_poly1305(key, nonce, ct, aad), text);
}

TEST(PayloadCipher, LengthChecksAndTampering) {
  // generate_key and generate_nonce give valid lengths, so only the cut key and the lengthened
  // nonce below fail the length checks.
  std::string key = generate_key(), nonce = generate_nonce();
  EXPECT_EQ(error_of([&] { encrypt_chacha20_poly1305(key.substr(0, 31), "x", nonce); }),
            "Invalid key length 31. Expected 32.");
  // The nonce length is checked before the tag: the 16-character ciphertext would otherwise fail
  // authentication, yet the message names the 13-byte nonce.
  EXPECT_EQ(error_of([&] { decrypt_chacha20_poly1305(key, nonce + "x", "0123456789abcdef"); }),
            "Invalid nonce length 13. Expected 12.");
  std::string ct = encrypt_chacha20_poly1305(key, "{\"a\":1}", nonce);
  std::string bad = ct;
  // Flipping one bit of the ciphertext breaks the tag, so decryption throws InvalidTag and returns
  // no altered text.
  bad[0] ^= 1;
  EXPECT_THROW(decrypt_chacha20_poly1305(key, nonce, bad), InvalidTag);
  EXPECT_THROW(decrypt_chacha20_poly1305(generate_key(), nonce, ct), InvalidTag);
  // Five bytes cannot hold a 16-byte tag; this is reported as InvalidTag, not as a length error.
  EXPECT_THROW(decrypt_chacha20_poly1305(key, nonce, "short"), InvalidTag);
}

TEST(PayloadCipher, EncryptorUsesAFreshNonceEachTime) {
  // The raw key and its base64 text come back together; the next line checks that they decode to
  // each other.
  auto [key, key_b64] = generate_key_base64();
  EXPECT_EQ(base64_decode(key_b64), key);
  // The node uuid is given in upper case; the second header carries it in lower case.
  Encryptor enc(key, "0F0F0F0F-0000-4000-8000-000000000001");
  Json body{{"b", 1}, {"a", "é"}};
  // The same body encrypted twice must give different bytes, because each call takes a new nonce,
  // carried in the third header.
  auto one = enc.encrypt(body), two = enc.encrypt(body);
  EXPECT_NE(one.body, two.body);
  ASSERT_EQ(one.headers.size(), 3u);
  EXPECT_EQ(one.headers[0], (std::pair<std::string, std::string>{"Content-Type", ENCRYPTED_JSON_CONTENT_TYPE}));
  EXPECT_EQ(one.headers[1].second, "0f0f0f0f-0000-4000-8000-000000000001");
  EXPECT_NE(one.headers[2].second, two.headers[2].second);
  // The plaintext keeps "b" before "a" as inserted and writes the non-ASCII character unescaped,
  // so key order and UTF-8 survive the round trip.
  for (const auto& e : {one, two})
    EXPECT_EQ(enc.decrypt(e.body, base64_decode(e.headers[2].second)), "{\"b\":1,\"a\":\"é\"}");
  // A null body is still encrypted; its plaintext is the four characters "null".
  auto null_body = enc.encrypt(nullptr);
  EXPECT_EQ(enc.decrypt(null_body.body, base64_decode(null_body.headers[2].second)), "null");
  // Three characters are not a whole group of four base64 characters, so decoding fails with
  // ValueError.
  EXPECT_THROW(base64_decode("abc"), ValueError);
}

TEST(TokenCacheFile, KeysPermissionsAndRemoval) {
  TempDir dir;
  TokenCache cache(dir.path().string());
  // The key puts the second argument first: key("u", "r", "") gives "r_u_", and an empty scope
  // leaves the trailing underscore.
  EXPECT_EQ(TokenCache::key("u", "r", ""), "r_u_");
  EXPECT_EQ(TokenCache::key("u", "r", project_scope("P")), "r_u_project:P");
  // Before any save there is no cache file, and loading gives an empty result.
  EXPECT_FALSE(cache.load_tokens("u", "r", ""));

  cache.save_tokens("u", "r", "", "A1", "R1");
  cache.save_tokens("u", "r", "project:P", "A2", "R2");
  struct stat st {};
  ASSERT_EQ(::stat(cache.path().c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits; what is left must be 0600, readable and writable
  // by the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = read_file(cache.path());
  // The file is JSON indented by two spaces, with one object per key holding access_token.
  EXPECT_NE(text.find("\n  \"r_u_\": {\n    \"access_token\": \"A1\""), std::string::npos) << text;
  auto t = cache.load_tokens("u", "r", "project:P");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->access_token, "A2");
  EXPECT_EQ(t->refresh_token, "R2");

  // Clearing one key leaves the other key's entry in place.
  cache.clear_tokens("u", "r", "");
  EXPECT_FALSE(cache.load_tokens("u", "r", ""));
  EXPECT_TRUE(cache.load_tokens("u", "r", "project:P"));
  cache.clear_tokens("u", "r", "project:P");
  // Clearing the last entry deletes the file instead of leaving an empty object.
  EXPECT_FALSE(std::filesystem::exists(cache.path()));
  cache.clear_tokens("u", "r", "");  // nothing there: no error
}

TEST(TokenCacheFile, DamagedContentIsEmptyAndReplaced) {
  TempDir dir;
  TokenCache cache(dir.path().string());
  // Each case damages the file in a different way: empty, cut short, null, an array, an entry that
  // is not an object, and a token that is not a string.
  for (std::string damaged : {"", "{", "null", "[]", R"({"r_u_": 5})", R"({"r_u_": {"access_token": 7}})"}) {
    write_file(cache.path(), damaged);
    auto t = cache.load_tokens("u", "r", "");
    if (t) {
      // A load may find an entry in the last case, but its access_token must then be empty.
      EXPECT_FALSE(t->access_token) << damaged;
    }
    // Saving over damaged content replaces it with a file whose new entry loads back.
    cache.save_tokens("v", "r", "", "A", "R");
    EXPECT_TRUE(cache.load_tokens("v", "r", "")) << damaged;
  }
  // An unwritable directory: saving is silently skipped.
  TokenCache nowhere("/proc/no/such/dir");
  EXPECT_NO_THROW(nowhere.save_tokens("u", "r", "", "A", "R"));
  // The save was skipped, so nothing can be loaded afterwards.
  EXPECT_FALSE(nowhere.load_tokens("u", "r", ""));
}

TEST(Authenticator, NeedsSomeCredentials) {
  TempDir dir;
  IamAuthParams p;
  p.cache_dir = dir.path().string();
  // A login alone is not enough; the constructor throws and its message lists the accepted sets of
  // credentials.
  p.login = "only-a-login";
  EXPECT_EQ(error_of([&] { CoreIamAuthenticator("http://h", p); }),
            "Insufficient authentication credentials. Provide 'access_token', 'refresh_token', or both 'username' and "
            "'password'.");
  p.refresh_token = "R";
  EXPECT_NO_THROW(CoreIamAuthenticator("http://h", p));
  IamAuthParams q;
  q.cache_dir = dir.path().string();
  q.username = "u";
  // A username with a password prompt and no password is accepted.
  q.password_prompt = std::make_shared<PasswordPrompt>();
  CoreIamAuthenticator a("http://h/", q);
  EXPECT_EQ(a.token_url(), "http://h/v1/iam/clients/default/actions/get_token/invoke");
}
