// Key pairs: checked with the real ssh-keygen and openssl, their files and
// modes, reuse of an existing pair, and temporary pairs that vanish.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "ssh/keys.hpp"
#include "test_support.hpp"
#include "utils/errors.hpp"

using namespace zandrel;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::TempDir;

namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(SshKeys, PermanentPairIsReadByTheRealTools) {
  TempDir tmp;
  const auto dir = tmp / "home/.ssh";
  {
    SshKeyFiles keys = generate_keys("id_ssh_0badcafe", true, dir);
    EXPECT_EQ(keys.private_key(), dir / "id_ssh_0badcafe");
    EXPECT_EQ(keys.public_key(), dir / "id_ssh_0badcafe.pub");
  }
  const auto priv = dir / "id_ssh_0badcafe", pub = dir / "id_ssh_0badcafe.pub";
  ASSERT_TRUE(std::filesystem::exists(priv)) << "a permanent pair stays";
  EXPECT_EQ(mode_of(priv), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  const std::string pem = read_file(priv);
  EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u) << "unencrypted PKCS#8";
  const std::string pub_text = read_file(pub);
  EXPECT_TRUE(std::regex_match(pub_text, std::regex("ssh-rsa AAAA[A-Za-z0-9+/=]+\n"))) << pub_text;

  auto derived = run_program({"ssh-keygen", "-y", "-f", priv.string()});
  ASSERT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, pub_text);
  auto fingerprint = run_program({"ssh-keygen", "-l", "-f", pub.string()});
  ASSERT_EQ(fingerprint.status, 0) << fingerprint.err;
  EXPECT_EQ(fingerprint.out.rfind("2048 SHA256:", 0), 0u) << fingerprint.out;
  EXPECT_NE(fingerprint.out.find("(RSA)"), std::string::npos);
  auto rsa = run_program({"openssl", "pkey", "-in", priv.string(), "-noout", "-text"});
  EXPECT_NE(rsa.out.find("publicExponent: 65537"), std::string::npos) << rsa.out;
}

TEST(SshKeys, AnExistingPairIsUsedAsItIs) {
  TempDir tmp;
  std::string first_pub;
  {
    auto keys = generate_keys("work", true, tmp.path());
    first_pub = keys.public_key_text();
  }
  auto again = generate_keys("work", true, tmp.path());
  EXPECT_EQ(again.public_key_text(), first_pub);
  // Only half a pair: a new pair is made.
  std::filesystem::remove(tmp / "work.pub");
  auto fresh = generate_keys("work", true, tmp.path());
  EXPECT_NE(fresh.public_key_text(), first_pub);
}

TEST(SshKeys, TemporaryPairIsRemovedWithItsDirectory) {
  std::filesystem::path dir;
  try {
    auto keys = generate_keys(generate_random_ssh_key_name());
    dir = keys.private_key().parent_path();
    ASSERT_TRUE(std::filesystem::exists(keys.private_key()));
    EXPECT_EQ(mode_of(keys.private_key()), 0600u);
    EXPECT_EQ(run_program({"ssh-keygen", "-y", "-f", keys.private_key().string()}).out,
              keys.public_key_text() + "\n");
    throw std::runtime_error("the command fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(dir.empty());
  EXPECT_FALSE(std::filesystem::exists(dir)) << "also after a failure";
}

TEST(SshKeys, RandomNames) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    auto name = generate_random_ssh_key_name();
    EXPECT_TRUE(std::regex_match(name, std::regex("id_ssh_[0-9a-f]{8}"))) << name;
    names.insert(name);
  }
  EXPECT_GT(names.size(), 15u);
  EXPECT_TRUE(std::regex_match(generate_random_ssh_key_name("deploy"), std::regex("deploy_[0-9a-f]{8}")));
}

TEST(SshKeys, NamesThatWouldLeaveTheDirectoryAreRefused) {
  TempDir tmp;
  for (const char* bad : {"", ".", "..", "../escape", "a/b", "/tmp/abs"}) {
    EXPECT_THROW(generate_keys(bad, true, tmp / "keys"), ValueError) << bad;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp / "escape"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "keys"));
}

}  // namespace
