#include "Platform/Crypto/P256PrivateKey.h"
#include "Platform/Crypto/Tests/TestCertificates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

Bytes message(const char* text) { return Bytes(text, text + std::char_traits<char>::length(text)); }

P256PrivateKey generated() {
    auto key = P256PrivateKey::generate();
    EXPECT_TRUE(key.has_value());
    return *key;
}

TEST(P256PrivateKey, SignsWhatItsPublicKeyVerifies) {
    const P256PrivateKey key = generated();
    const Bytes& point = key.publicKey().x963();
    ASSERT_EQ(point.size(), 65u);
    EXPECT_EQ(point[0], 0x04);

    const Bytes text = message("to be signed");
    auto signature = key.signSHA256(viewOf(text));
    ASSERT_TRUE(signature.has_value());
    EXPECT_EQ((*signature)[0], 0x30); // X9.62 DER
    EXPECT_TRUE(key.publicKey().verifySHA256(viewOf(text), viewOf(*signature)));
    EXPECT_FALSE(key.publicKey().verifySHA256(viewOf(message("to be signeD")), viewOf(*signature)));
    EXPECT_FALSE(generated().publicKey().verifySHA256(viewOf(text), viewOf(*signature)));
    EXPECT_FALSE(key.publicKey().verifySHA256(viewOf(text), ByteView()));
}

TEST(P256PrivateKey, ExportsPkcs8ThatImportsAsTheSameKey) {
    const P256PrivateKey key = generated();
    auto der = key.pkcs8DER();
    ASSERT_TRUE(der.has_value());
    auto imported = P256PrivateKey::fromDER(viewOf(*der));
    ASSERT_TRUE(imported.has_value()) << imported.error().description;
    EXPECT_EQ(imported->publicKey(), key.publicKey());
    const Bytes text = message("round trip");
    auto signature = imported->signSHA256(viewOf(text));
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(key.publicKey().verifySHA256(viewOf(text), viewOf(*signature)));

    auto pem = key.pkcs8PEM();
    ASSERT_TRUE(pem.has_value());
    EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
}

TEST(P256PrivateKey, ImportsKeysWrittenByOpenSSL) {
    testing::PKey openSSLKey = testing::ecKey("P-256");
    auto imported = P256PrivateKey::fromDER(viewOf(testing::pkcs8Of(openSSLKey.get())));
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(imported->publicKey().x963(), testing::encodedPublicKey(openSSLKey.get()));
}

TEST(P256PrivateKey, RefusesOtherKeysAndDamagedInput) {
    EXPECT_FALSE(P256PrivateKey::fromDER(viewOf(testing::pkcs8Of(testing::ecKey("P-384").get()))).has_value());
    EXPECT_FALSE(P256PrivateKey::fromDER(viewOf(testing::pkcs8Of(testing::rsaKey().get()))).has_value());
    Bytes der = *generated().pkcs8DER();
    Bytes longer = der;
    longer.push_back(0);
    EXPECT_FALSE(P256PrivateKey::fromDER(viewOf(longer)).has_value());
    EXPECT_FALSE(P256PrivateKey::fromDER(ByteView(der.data(), der.size() - 1)).has_value());
    EXPECT_FALSE(P256PrivateKey::fromDER(ByteView()).has_value());
}

TEST(P256PrivateKey, CompressedKeysStillGiveUncompressedPoints) {
    testing::PKey compressed = testing::compressedP256Key();
    auto imported = P256PrivateKey::fromDER(viewOf(testing::pkcs8Of(compressed.get())));
    ASSERT_TRUE(imported.has_value());
    EXPECT_EQ(imported->publicKey().x963().size(), 65u);
    EXPECT_EQ(imported->publicKey().x963()[0], 0x04);
}

TEST(P256PrivateKey, CopiesSignFromManyThreadsAtOnce) {
    const P256PrivateKey key = generated();
    const Bytes text = message("shared");
    std::atomic<int> verified{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([key, &text, &verified] {
            for (int i = 0; i < 25; ++i) {
                auto signature = key.signSHA256(viewOf(text));
                if (signature && key.publicKey().verifySHA256(viewOf(text), viewOf(*signature))) ++verified;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(verified.load(), 100);
}

TEST(P256PublicKey, RefusesPointsOffTheCurveOrOfAnotherForm) {
    const Bytes good = generated().publicKey().x963();
    EXPECT_TRUE(P256PublicKey::fromX963(viewOf(good)).has_value());
    Bytes offCurve(65, 0x01);
    offCurve[0] = 0x04;
    EXPECT_FALSE(P256PublicKey::fromX963(viewOf(offCurve)).has_value());
    Bytes moved = good;
    moved[64] ^= 0x01;
    EXPECT_FALSE(P256PublicKey::fromX963(viewOf(moved)).has_value());
    Bytes compressed(good.begin(), good.begin() + 33);
    compressed[0] = 0x02;
    EXPECT_FALSE(P256PublicKey::fromX963(viewOf(compressed)).has_value());
}

} // namespace
} // namespace quillmere
