#include "crypto/pinning.hpp"

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto_test_support.hpp"
#include "crypto/openssl_handles.hpp"
#include "support/captured_log.hpp"
#include "support/temp_dir.hpp"

namespace zyr::crypto {
namespace {

using testing_support::CryptoTest;
using testing_support::openssl_fingerprint;
using ::zyr::testing::write_file;

TEST(PinningConfigFromJsonTest, ReadsTheObjectAndArrayForms) {
  struct Case {
    std::string text;
    std::string primary;
    std::vector<std::string> backups;
  };
  const std::vector<Case> cases = {
      {R"({"primary_fingerprint":"AA:BB"})", "AA:BB", {}},
      {R"({"primary_fingerprint":"AA","backup_fingerprints":["BB","CC"]})", "AA", {"BB", "CC"}},
      {R"({"backup_fingerprints":[],"comment":{"x":[1]},"primary_fingerprint":" aa "})", " aa ", {}},
      {R"(["AA"])", "AA", {}},
      {R"(["AA",["BB"]])", "AA", {"BB"}},
      {" \n{ \"primary_fingerprint\" :\t\"AA\" }\n", "AA", {}},
  };
  for (const auto& test : cases) {
    auto config = pinning_config_from_json(test.text);
    ASSERT_TRUE(config) << test.text << ": " << config.error();
    EXPECT_EQ(config->primary_fingerprint, test.primary);
    EXPECT_EQ(config->backup_fingerprints, test.backups);
  }
}

TEST(PinningConfigFromJsonTest, FaultsUseTheReadersTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"backup_fingerprints":["BB"]})", "missing field `primary_fingerprint` at line 1 column 30"},
      {R"({"primary_fingerprint":"A","primary_fingerprint":"B"})",
       "duplicate field `primary_fingerprint` at line 1 column 48"},
      {R"([])", "invalid length 0, expected struct ServerPinningConfig with 2 elements at line 1 column 2"},
      {R"({"primary_fingerprint":"A","backup_fingerprints":"B"})",
       "invalid type: string \"B\", expected a sequence at line 1 column 52"},
      {R"({"primary_fingerprint":"A","backup_fingerprints":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 51"},
      {R"({"primary_fingerprint":null})", "invalid type: null, expected a string at line 1 column 27"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("AA")", "invalid type: string \"AA\", expected struct ServerPinningConfig at line 1 column 4"},
  };
  for (const auto& [text, error] : cases) {
    auto config = pinning_config_from_json(text);
    ASSERT_FALSE(config) << text;
    EXPECT_EQ(config.error(), error) << text;
  }
}

class PinningTest : public CryptoTest {};

TEST_F(PinningTest, PathCreatesTheFolderAndKeepsThePort) {
  ASSERT_FALSE(std::filesystem::exists(pinning_folder()));
  auto path = pinning_config_path("dashboard.example:8443");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, pinning_folder() / "dashboard.example:8443.json");
  EXPECT_TRUE(std::filesystem::is_directory(pinning_folder()));
  auto again = pinning_config_path("dashboard.example");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, pinning_folder() / "dashboard.example.json");
}

TEST_F(PinningTest, PathFailsWhenTheFolderCannotBeMade) {
  std::filesystem::create_directories(home_.path() / "zyr-agent");
  write_file(pinning_folder(), "a file where the folder goes");
  auto path = pinning_config_path("h");
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error(), "Failed to create pinning config directory: Not a directory (os error 20)");
}

TEST_F(PinningTest, LoadReportsEachFault) {
  ::zyr::testing::CapturedLog log;
  auto missing = load_pinning_config("h:1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No pinning config found for host: h:1");

  std::filesystem::create_directory(pinning_folder() / "folder.json");
  auto folder = load_pinning_config("folder");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "Failed to read pinning config: Is a directory (os error 21)");

  write_file(pinning_folder() / "bad.json", R"({"primary":"AA"})");
  auto bad = load_pinning_config("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "Failed to parse pinning config: missing field `primary_fingerprint` at line 1 column 16");
  EXPECT_TRUE(log.lines_of(kPinningLogTarget).empty());

  write_file(pinning_folder() / "good:8443.json",
             R"({"primary_fingerprint":"AA","backup_fingerprints":["BB"]})");
  auto good = load_pinning_config("good:8443");
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->primary_fingerprint, "AA");
  EXPECT_EQ(good->backup_fingerprints, std::vector<std::string>{"BB"});
  EXPECT_EQ(log.lines_of(kPinningLogTarget),
            std::vector<std::string>{"INFO Loaded pinning config for host: good:8443"});
}

TEST_F(PinningTest, FingerprintIsTheUpperCaseSha256OfTheDerForm) {
  for (const auto& file : {chain_.root, chain_.intermediate, chain_.server}) {
    auto certificate = parse_pem_certificate(read(file));
    ASSERT_TRUE(certificate) << certificate.error();
    auto fingerprint = certificate_fingerprint(**certificate);
    ASSERT_TRUE(fingerprint) << fingerprint.error();
    EXPECT_EQ(fingerprint->size(), 95u);
    EXPECT_EQ(*fingerprint, openssl_fingerprint(file));
  }
}

TEST_F(PinningTest, VerifyComparesByteForByte) {
  auto certificate = parse_pem_certificate(read(chain_.server));
  ASSERT_TRUE(certificate) << certificate.error();
  const std::string pin = openssl_fingerprint(chain_.server);
  std::string lower = pin;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string bare = pin;
  std::erase(bare, ':');
  const std::vector<std::pair<ServerPinningConfig, bool>> cases = {
      {{pin, {}}, true},        {{"AA", {"BB", pin}}, true},   {{lower, {}}, false}, {{bare, {}}, false},
      {{pin + " ", {}}, false}, {{" " + pin, {lower}}, false}, {{"", {}}, false},
  };
  for (const auto& [config, expected] : cases) {
    auto pinned = verify_pinned_certificate(**certificate, config);
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_EQ(*pinned, expected) << config.primary_fingerprint;
  }
}

}  // namespace
}  // namespace zyr::crypto
