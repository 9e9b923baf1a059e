// The choice among the packages a site's index lists (the web page's one
// press): the offer's own questions (the entry search's Id, the minimum-version
// rule) asked of what the index says, the newest that the controller would
// be offered and that is newer than what it holds; and the demo's signed
// package that the demo index lists.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/version_word.h"
#include "package/signature.h"
#include "protocol/memory_protocol.h"
#include "simulator/sim_backend.h"
#include "tests/support/temp_package.h"
#include "update/package_index.h"
#include "update/update_session.h"

namespace {

// Builds one index entry for the case tables. The ids are taken by value and moved in, so a row
// can pass a braced list; demo defaults to false, so a row passes true as the last argument where
// it means the demo's package.
ListedPackage Listed(const std::string& file, uint16_t version, uint16_t beta, bool memory, std::vector<uint32_t> ids,
                     bool demo = false)
{
    ListedPackage listed;
    listed.file = file;
    listed.version = version;
    listed.beta = beta;
    listed.memoryProtocol = memory;
    listed.ids = std::move(ids);
    listed.demo = demo;
    return listed;
}

constexpr uint32_t kVersion137 = 137;
// Packs a version word: version in the low 16 bits, beta in the high 16. Word(140, 1) is
// 0x0001008C, numerically above Word(140, 0) although the release counts as the newer, so plain
// comparison of two words does not give their age. The beta is widened before the shift so that it
// is shifted as an unsigned 32-bit value.
constexpr uint32_t Word(uint16_t version, uint16_t beta)
{
    return version | uint32_t{beta} << 16;
}

// One controller's state, the index offered to it and the expected choice. Rows are filled by
// position, so a field added or moved here must be added or moved in each row; the fields of the
// protocol that a row does not use stay 0 or false.
struct ChoiceCase {
    const char* name;
    bool memory;
    uint32_t productId; // memory protocol
    bool identified;    // packet protocol: its identification seen
    uint16_t productCode;
    uint8_t hardwareRevision;
    uint32_t current; // the controller's version word
    bool simulated;
    std::vector<ListedPackage> listed;
    // A name rather than an index, so the names within one row must differ for the check to tell
    // the packages apart.
    const char* chosen; // the file chosen, or "" for none
};

TEST(PackageIndexTest, TheNewestPackageTheOfferWouldTakeAndThatIsNewerIsChosen)
{
    // In the first row d.dat (160) is the highest but of the packet protocol, and b.dat (150)
    // names another product id. That leaves a.dat (140) and c.dat (145), and c.dat wins although
    // its matching id is the second in its list.
    const std::vector<ChoiceCase> cases = {
        {"memory: the newest with its product id",
         true,
         PRODUCT_ID_3009,
         false,
         0,
         0,
         kVersion137,
         false,
         {Listed("a.dat", 140, 0, true, {PRODUCT_ID_3009}),
          Listed("b.dat", 150, 0, true, {PRODUCT_ID_WITH_SECOND_IMAGE}),
          Listed("c.dat", 145, 0, true, {0x1111, PRODUCT_ID_3009}), Listed("d.dat", 160, 0, false, {PRODUCT_ID_3009})},
         "c.dat"},
        {"memory: nothing newer than what it holds",
         true,
         PRODUCT_ID_3009,
         false,
         0,
         0,
         Word(140, 0),
         false,
         {Listed("a.dat", 140, 0, true, {PRODUCT_ID_3009}), Listed("b.dat", 140, 3, true, {PRODUCT_ID_3009}),
          Listed("c.dat", 137, 0, true, {PRODUCT_ID_3009})},
         ""},
        {"a release comes after its betas",
         true,
         PRODUCT_ID_3009,
         false,
         0,
         0,
         Word(140, 1),
         false,
         {Listed("beta2.dat", 140, 2, true, {PRODUCT_ID_3009}), Listed("release.dat", 140, 0, true, {PRODUCT_ID_3009}),
          Listed("beta5.dat", 140, 5, true, {PRODUCT_ID_3009})},
         "release.dat"},
        {"a beta after the controller's beta",
         true,
         PRODUCT_ID_3009,
         false,
         0,
         0,
         Word(140, 1),
         false,
         {Listed("beta1.dat", 140, 1, true, {PRODUCT_ID_3009}), Listed("beta2.dat", 140, 2, true, {PRODUCT_ID_3009})},
         "beta2.dat"},
        {"a controller without firmware takes any",
         true,
         PRODUCT_ID_3009,
         false,
         0,
         0,
         VERSION_BLANK,
         false,
         {Listed("old.dat", 100, 0, true, {PRODUCT_ID_3009})},
         "old.dat"},
        {"no choice while the version is not known",
         true,
         PRODUCT_ID_3009,
         false,
         0,
         0,
         VERSION_PENDING,
         false,
         {Listed("a.dat", 140, 0, true, {PRODUCT_ID_3009})},
         ""},
        {"packet before its identification: any of its protocol",
         false,
         0,
         false,
         0,
         0,
         kVersion137,
         false,
         {Listed("m.dat", 900, 0, true, {0x0105}), Listed("p1.dat", 400, 0, false, {0x0999}),
          Listed("p2.dat", 300, 0, false, {0x0105})},
         "p1.dat"},
        {"packet identified: its product code",
         false,
         0,
         true,
         0x0105,
         3,
         kVersion137,
         false,
         {Listed("p1.dat", 400, 0, false, {0x0999}), Listed("p2.dat", 300, 0, false, {0x0105})},
         "p2.dat"},
        {"packet identified: the minimum version of its hardware revision",
         false,
         0,
         true,
         0x0105,
         2,
         kVersion137,
         false,
         {Listed("below.dat", 501, 0, false, {0x0105}), Listed("beta.dat", 502, 1, false, {0x0105}),
          Listed("other.dat", 600, 0, false, {0x0999})},
         ""},
        {"packet identified: at the minimum",
         false,
         0,
         true,
         0x0105,
         2,
         kVersion137,
         false,
         {Listed("below.dat", 501, 0, false, {0x0105}), Listed("minimum.dat", 502, 0, false, {0x0105})},
         "minimum.dat"},
        {"the demo package only for a simulated controller",
         true,
         PRODUCT_ID_3009,
         false,
         0,
         0,
         kVersion137,
         false,
         {Listed("demo.dat", 140, 0, true, {PRODUCT_ID_3009}, true)},
         ""},
        {"a simulated controller only the demo package",
         true,
         PRODUCT_ID_3009,
         false,
         0,
         0,
         kVersion137,
         true,
         {Listed("maker.dat", 150, 0, true, {PRODUCT_ID_3009}),
          Listed("demo.dat", 140, 0, true, {PRODUCT_ID_3009}, true)},
         "demo.dat"},
    };
    VirtualClock clock;
    sim::SimBackend backend(clock);
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each row, so that nothing set for one controller carries over to the
        // next. No controller is plugged into the backend; the state is written straight into the
        // session.
        UpdateSession session(backend);
        session.bMemoryProtocol = c.memory ? 1 : 0;
        session.deviceInfo.ProductId = c.productId;
        // While this is false the product code is not compared: p1.dat (400) is chosen although it
        // lists 0x0999 and the code is 0. m.dat (900) still drops out, being of the memory
        // protocol.
        session.deviceInfo.Identified = c.identified;
        session.deviceInfo.ProductCode = c.productCode;
        // Selects the minimum version. For code 0x0105 at revision 2, 501 and beta 1 of 502 are
        // refused and the release 502 is taken; at revision 3 even 300 is accepted.
        session.deviceInfo.HardwareRevision = c.hardwareRevision;
        session.dwDeviceVersion = c.current;
        // Whether the controller is simulated is an argument, not part of the session. With true,
        // demo.dat (140) is chosen over the newer maker.dat (150).
        const int at = ChooseListedPackage(session, c.listed, c.simulated);
        // A negative index means no choice and must be tested before the cast, which would turn it
        // into a huge subscript.
        EXPECT_EQ(at < 0 ? std::string() : c.listed[static_cast<size_t>(at)].file, c.chosen);
    }
}

// The package fetched for the one press: the image the offer takes from it for
// this controller (not the first image, nor any image) must be of the version
// the index listed, beta included.
TEST(PackageIndexTest, AFetchedPackageHoldsTheListedVersionOnlyInTheImageTheOfferTakes)
{
    const testpkg::TempDir dir;
    // Another controller's image first, of the version listed in some rows.
    const PackageScan scan =
        ScanPackage(dir.Write("pad.dat", {{401, 0, 0x08004000, 0x0999, testpkg::Pattern(40, 9)},
                                          {137, 2, 0x08008000, PRODUCT_ID_3009, testpkg::Pattern(300, 3)}}));
    // The rows that expect false would prove little on a package that did not scan whole, so the
    // test stops here.
    ASSERT_TRUE(scan.Sound());
    struct Case {
        const char* name;
        bool memory;
        // Serves both as the controller's id and as the id the index lists. The listing therefore
        // names the controller in every row, and a false result can come only from what the
        // package holds.
        uint32_t key; // product id (memory) or product code (packet)
        uint16_t version, beta;
        bool held;
        // The version word of the image taken for the controller, expected also where it differs
        // from the listed one; empty only where the package has no image for it.
        std::optional<uint32_t> word;
    };
    const Case cases[] = {
        {"as listed", true, PRODUCT_ID_3009, 137, 2, true, Word(137, 2)},
        {"another version", true, PRODUCT_ID_3009, 140, 2, false, Word(137, 2)},
        {"another beta", true, PRODUCT_ID_3009, 137, 0, false, Word(137, 2)},
        {"the version of another controller's image", true, PRODUCT_ID_3009, 401, 0, false, Word(137, 2)},
        {"no image for the controller", true, 0x1111, 137, 2, false, std::nullopt},
        {"a packet controller's product code", false, 0x0999, 401, 0, true, Word(401, 0)},
    };
    VirtualClock clock;
    sim::SimBackend backend(clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateSession session(backend);
        session.bMemoryProtocol = c.memory ? 1 : 0;
        session.deviceInfo.ProductId = c.memory ? c.key : 0;
        session.deviceInfo.Identified = !c.memory;
        session.deviceInfo.ProductCode = c.memory ? 0 : static_cast<uint16_t>(c.key);
        // Starts at a value no row expects, so a call that left it untouched would fail, including
        // in the row that expects it empty.
        std::optional<uint32_t> held = 12345;
        // With 401 listed for PRODUCT_ID_3009 the package does hold a 401 image, but under id
        // 0x0999. The controller's own image is 137 beta 2, so the answer is false and the word
        // reported is Word(137, 2).
        EXPECT_EQ(ListedVersionHeld(Listed("pad.dat", c.version, c.beta, c.memory, {c.key}), session, scan, &held),
                  c.held);
        EXPECT_EQ(held, c.word);
    }
}

} // namespace
