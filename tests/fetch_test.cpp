// The pure parts of fetching: addresses read against a base, manifests and
// header files parsed, a plan's sha256 column.
#include <gtest/gtest.h>

#include "fetch/address.h"
#include "fetch/credentials.h"
#include "fetch/fetch_error.h"
#include "fetch/manifest.h"
#include "station/plan.h"

namespace boardflash {
namespace {

TEST(Address, RelativeAddressesResolveAgainstTheBase) {
    // Resolution drops the base's query "?t=1" and its last segment "manifest.json". The host and
    // port are kept for relative and "/top.bin" references, but "//mirror/fw.bin" replaces the
    // whole authority. "../../../../x.bin" climbs past the root and stops at "/".
    const std::string base = "https://host:8443/releases/v2/manifest.json?t=1";
    const struct {
        std::string reference;
        std::string whole;
    } cases[] = {
        {"fw.bin", "https://host:8443/releases/v2/fw.bin"},
        {"../fw/b1.bin", "https://host:8443/releases/fw/b1.bin"},
        {"./a/../b.bin", "https://host:8443/releases/v2/b.bin"},
        {"../../../../x.bin", "https://host:8443/x.bin"},
        {"/top.bin?sig=abc", "https://host:8443/top.bin?sig=abc"},
        {"//mirror/fw.bin", "https://mirror/fw.bin"},
        {"http://other/fw.bin", "http://other/fw.bin"},
    };
    for (const auto& c : cases) {
        // Streaming the reference makes a failing case name itself.
        EXPECT_EQ(resolveAddress(base, c.reference), c.whole) << c.reference;
    }
}

TEST(Address, SchemesAndCredentialsAreToldApart) {
    // Schemes are compared without regard to case. "https:/" with one slash is not an address, and
    // neither is a scheme that appears later in the string.
    EXPECT_TRUE(isWebAddress("HTTPS://host/x"));
    EXPECT_TRUE(isPlainHttp("Http://host/x"));
    EXPECT_FALSE(isWebAddress("https:/host/x"));
    EXPECT_FALSE(isWebAddress("fw/https://x"));
    EXPECT_TRUE(hasUserInfo("https://user:pw@host/x"));
    // An @ after the host is part of the path, not a user.
    EXPECT_FALSE(hasUserInfo("https://host/releases/@latest/fw.bin"));
}

TEST(Manifest, EntriesAreReadAndRelativeUrlsPlaced) {
    // An uppercase digest, which is expected back in lowercase.
    const std::string digest(64, 'A');
    // The second argument is where the manifest lives. "fw/b1.bin" is joined to its folder
    // "/srv/release", while "/abs/b2.bin" is kept as given.
    const Manifest manifest = parseManifest(
        R"({"boards": {"Board1": {"url": "fw/b1.bin", "sha256": ")" + digest + R"(", "size": 10, "version": "2"},
                       "Board2": {"url": "/abs/b2.bin", "sha256": ")" + digest + R"("}}})",
        "/srv/release/manifest.json");
    const ManifestEntry& one = manifestEntry(manifest, "Board1");
    EXPECT_EQ(one.image, "/srv/release/fw/b1.bin");
    EXPECT_EQ(one.sha256, std::string(64, 'a'));
    EXPECT_EQ(one.size, 10u);
    // Board2 gives neither size nor version, so both are optional.
    EXPECT_EQ(manifestEntry(manifest, "Board2").image, "/abs/b2.bin");
    try {
        manifestEntry(manifest, "Board3");
        FAIL() << "a board the manifest does not name";
    } catch (const ManifestError& error) {
        // The error names the boards the manifest does have, as "Board1, Board2".
        EXPECT_NE(std::string(error.what()).find("Board1, Board2"), std::string::npos) << error.what();
    }
}

TEST(Manifest, MalformedManifestsAreRefusedSayingWhy) {
    // Each case's why is a fragment the error must contain. "abc" shows that a sha256 other than
    // 64 hex digits counts as no sha256.
    const std::string digest(64, 'a');
    const struct {
        std::string text;
        std::string why;
    } cases[] = {
        {"{", "not JSON"},
        {R"({"Board1": {}})", "no \"boards\""},
        {R"({"boards": {"B": "fw.bin"}})", "not an object"},
        {R"({"boards": {"B": {"sha256": ")" + digest + R"("}}})", "has no url"},
        {R"({"boards": {"B": {"url": "x", "sha256": "abc"}}})", "no sha256"},
        {R"({"boards": {"B": {"url": "x", "sha256": ")" + digest + R"(", "size": -1}}})", "size"},
    };
    for (const auto& c : cases) {
        try {
            parseManifest(c.text, "m.json");
            ADD_FAILURE() << c.text;
        } catch (const ManifestError& error) {
            EXPECT_NE(std::string(error.what()).find(c.why), std::string::npos) << error.what();
        }
    }
}

TEST(Credentials, HeaderLinesAreCheckedAndNeverQuoted) {
    // Comment lines and blank lines are skipped, a CRLF ending is trimmed, and a header with no
    // space after its colon is kept as written.
    EXPECT_EQ(parseHeaders("# token\n\nAuthorization: Bearer abc\r\nX-Key:1\n", "f"),
              (std::vector<std::string>{"Authorization: Bearer abc", "X-Key:1"}));
    // Every bad line holds "secret", so the check can show the error never echoes it. They cover a
    // missing colon, an empty name, a name with a space, and a control byte in the value.
    const std::string bad[] = {"Authorization Bearer secret", ": secret", "Bad Name: secret", "X: a\x01secret"};
    for (const std::string& line : bad) {
        try {
            parseHeaders("# first\n" + line + "\n", "the header file f");
            ADD_FAILURE() << line;
        } catch (const FetchError& error) {
            EXPECT_NE(std::string(error.what()).find("line 2"), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
        }
    }
}

TEST(PlanDigests, TheSha256ColumnAndImagesFromAManifest) {
    const std::string digest(64, 'F');
    const std::vector<PlannedBoard> boards =
        parsePlan("port,board,image,sha256\nCOM1,B,https://h/fw.bin," + digest + "\nCOM2,B,fw.bin,\n", "plans");
    EXPECT_EQ(boards[0].image, "https://h/fw.bin");  // an address is not joined to the plan's folder
    EXPECT_EQ(boards[0].sha256, std::string(64, 'f'));
    EXPECT_FALSE(boards[1].sha256);
    // A sha256 that is not 64 hex digits is refused.
    EXPECT_THROW(parsePlan("port,board,image,sha256\nCOM1,B,fw.bin,abc\n", ""), PlanError);
    // A plan without an image column is refused, unless the third argument is true; then each
    // image is left empty.
    EXPECT_THROW(parsePlan("port,board\nCOM1,B\n", ""), PlanError);
    EXPECT_EQ(parsePlan("port,board\nCOM1,B\n", "", true).at(0).image, "");
}

}  // namespace
}  // namespace boardflash
