// The image's fingerprint: SHA-256 against the published test vectors and the
// padding's edges, bytes fed in any pieces giving the digest of the whole, for
// every implementation this build has (the system's and the portable one).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "digest/sha256.h"
#include "digest/sha256_portable.h"
#include "fake_line.h"

namespace boardflash {
namespace {

using testing::bytes;

// One implementation: the digest of bytes fed to it in pieces of a size.
struct Implementation {
    std::string name;
    std::function<Sha256Digest(std::span<const std::uint8_t> bytes, std::size_t piece)> digest;
};

template <typename State, typename Update, typename Final>
Sha256Digest inPieces(std::span<const std::uint8_t> bytes, std::size_t piece, Update update, Final final) {
    State state;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        update(state, bytes.subspan(at, std::min(piece, bytes.size() - at)));
    }
    return final(state);
}

const Implementation implementations[] = {
    {std::string("built in: ") + sha256Implementation(),
     [](std::span<const std::uint8_t> bytes, std::size_t piece) {
         return inPieces<Sha256>(bytes, piece, sha256Update, sha256Final);
     }},
    {"portable",
     [](std::span<const std::uint8_t> bytes, std::size_t piece) {
         return inPieces<PortableSha256>(bytes, piece, portableSha256Update, portableSha256Final);
     }},
};

TEST(Sha256, MatchesTheKnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        // FIPS 180-2's examples: one block, two blocks, and the empty message.
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        // Around the padding's edges: the length still fits the last block
        // (55), just does not (56, 63), and a whole block or more (64, 65, 119, 120).
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(119, 'a'), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {std::string(120, 'a'), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    };
    for (const Implementation& implementation : implementations) {
        for (const Case& c : cases) {
            const Bytes input = bytes(c.input);
            EXPECT_EQ(digestText(implementation.digest(input, input.size() + 1)), c.digest)
                << implementation.name << ", " << c.input.size() << " bytes";
        }
    }
    EXPECT_EQ(digestText(sha256(bytes("abc"))), cases[0].digest);
}

// A million 'a', fed in pieces that straddle the 64-byte blocks every way,
// as the upload feeds 4096-byte frames and a short last one.
TEST(Sha256, PiecesOfAnySizeGiveTheDigestOfTheWhole) {
    const Bytes million(1000000, 'a');
    const char* expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
    for (const Implementation& implementation : implementations) {
        for (const std::size_t piece : {1u, 7u, 63u, 64u, 65u, 4096u, 99999u, 1000000u}) {
            EXPECT_EQ(digestText(implementation.digest(million, piece)), expected)
                << implementation.name << ", pieces of " << piece;
        }
    }
}

// Every length up to a few blocks, of bytes of every value: the
// implementations agree byte for byte.
TEST(Sha256, ImplementationsAgreeOnEveryLength) {
    std::mt19937 random(28);
    Bytes input;
    for (std::size_t length = 0; length <= 300; ++length) {
        EXPECT_EQ(implementations[0].digest(input, 13), implementations[1].digest(input, 64)) << length << " bytes";
        input.push_back(static_cast<std::uint8_t>(random()));
    }
}

// Reading the digest does not disturb the running state: it may be read midway.
TEST(Sha256, FinishingLeavesTheStateAsItWas) {
    Sha256 state;
    sha256Update(state, bytes("ab"));
    EXPECT_EQ(sha256Final(state), sha256(bytes("ab")));
    sha256Update(state, bytes("c"));
    EXPECT_EQ(digestText(sha256Final(state)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 moved = std::move(state);
    sha256Update(moved, bytes("d"));
    EXPECT_EQ(sha256Final(moved), sha256(bytes("abcd")));
}

}  // namespace
}  // namespace boardflash
