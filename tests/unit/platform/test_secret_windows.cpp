// DPAPI sealing on Windows: what is sealed opens again for the same user, and a damaged or foreign value opens to
// nothing instead of garbage.
#include <gtest/gtest.h>

#include <string>

#include "platform/secret.h"

namespace zf::platform {
namespace {

TEST(DpapiBox, SealedValuesOpenToTheSameBytes) {
  auto box = make_secret_box();
  const std::string cases[] = {
      "golden-key-0123456789abcdef",
      "Пароль почты: пример",  // UTF-8 survives as bytes
      std::string("with\0nul\0bytes", 14),
      std::string(10000, 'x'),
      "",
  };
  for (const auto& plain : cases) {
    std::string sealed = box->seal(plain);
    EXPECT_TRUE(sealed.starts_with(DPAPI_PREFIX)) << sealed;
    EXPECT_TRUE(box->owns(sealed));
    if (plain.size() > 4) EXPECT_EQ(sealed.find(plain), std::string::npos) << "stored in the clear";
    EXPECT_EQ(box->open(sealed), plain) << plain.size() << " bytes";
  }
}

TEST(DpapiBox, DamagedOrForeignValuesOpenToNothing) {
  auto box = make_secret_box();
  std::string sealed = box->seal("secret value");
  std::string damaged = sealed;
  damaged[damaged.size() / 2 + 3] = damaged[damaged.size() / 2 + 3] == 'A' ? 'B' : 'A';
  EXPECT_EQ(box->open(damaged), "");
  EXPECT_EQ(box->open(std::string(DPAPI_PREFIX) + "not base64 at all!"), "");
  EXPECT_EQ(box->open(std::string(DPAPI_PREFIX)), "");
  EXPECT_FALSE(box->owns("zfk1:abcdef"));
  EXPECT_EQ(box->open("zfk1:abcdef"), "");
  EXPECT_FALSE(box->owns("plain text"));
}

}  // namespace
}  // namespace zf::platform
