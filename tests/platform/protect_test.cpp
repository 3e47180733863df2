// Secrets sealed for the user come back whole; a blob that does not unseal is refused.
#include "platform/protect.h"

#include <gtest/gtest.h>

#include <string>

namespace dovan {
namespace {

TEST(Protect, RoundTripsAndRefusesWhatDoesNotUnseal) {
    const std::string secret = "32-byte channel key 中文 \x01\xff";
    const auto sealed = protect_secret(as_bytes(secret));
    ASSERT_TRUE(sealed.ok()) << sealed.error().text;
    const auto opened = unprotect_secret(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    EXPECT_EQ(std::string(opened->begin(), opened->end()), secret);

    EXPECT_FALSE(unprotect_secret({}).ok());
    EXPECT_FALSE(protect_secret({}).ok());

#ifdef _WIN32
    // Sealed, the secret is nowhere in the blob; a blob cut short or with its sealed part
    // changed does not open. (The description near its front is not what seals it.)
    EXPECT_EQ(std::string(sealed->begin(), sealed->end()).find("channel key"), std::string::npos);
    Bytes cut(sealed->begin(), sealed->end() - 1);
    EXPECT_FALSE(unprotect_secret(cut).ok());
    Bytes changed = *sealed;
    changed.back() ^= 0x5a;
    EXPECT_FALSE(unprotect_secret(changed).ok());
    EXPECT_FALSE(unprotect_secret(as_bytes(std::string("not a DPAPI blob at all"))).ok());
#else
    // Linux key files hold the key itself, as they always have.
    EXPECT_EQ(*sealed, Bytes(secret.begin(), secret.end()));
#endif
}

}  // namespace
}  // namespace dovan
